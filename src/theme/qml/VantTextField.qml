import QtQuick
import QtQuick.Templates as T
import Vant.Theme

// A filled text field with a rounded outline and a floating label: the label rests inside the
// field while it is empty and unfocused, and floats to the top when it has focus or text.
// `leading` is an optional component (an icon) shown before the text; `errorText`, when set,
// stands under the field in the Error colour.
FocusScope {
    id: root

    property string label
    // What a screen reader calls the field (the label unless given).
    property string spokenLabel: label
    property string hint
    property string errorText
    property Component leading: null
    property alias text: field.text
    property alias echoMode: field.echoMode
    property alias input: field
    readonly property bool floating: field.activeFocus || field.length > 0 || field.preeditText.length > 0

    signal accepted()

    implicitWidth: 280
    implicitHeight: box.height + (error.visible ? error.implicitHeight + 6 : 0)

    Rectangle {
        id: box
        width: parent.width
        height: 56
        radius: 14
        color: AppTheme.surface
        border.width: field.activeFocus ? 1.5 : 1
        border.color: !root.enabled ? Qt.rgba(AppTheme.text.r, AppTheme.text.g, AppTheme.text.b, 0.12)
                      : root.errorText.length > 0 ? AppTheme.error
                      : field.activeFocus ? AppTheme.accent : AppTheme.accent25

        Loader {
            id: leadingLoader
            active: root.leading !== null
            sourceComponent: root.leading
            x: 14
            anchors.verticalCenter: parent.verticalCenter
        }

        T.TextField {
            id: field
            focus: true
            anchors.fill: parent
            leftPadding: leadingLoader.active ? leadingLoader.x + leadingLoader.width + 12 : 16
            rightPadding: 16
            topPadding: 22
            bottomPadding: 8
            leftInset: 0
            rightInset: 0
            topInset: 0
            bottomInset: 0
            font: AppTheme.displayFont(14, 500, 0)
            color: AppTheme.text
            selectionColor: AppTheme.accent50
            selectedTextColor: AppTheme.text
            placeholderText: root.floating ? root.hint : ""
            placeholderTextColor: AppTheme.dimText
            verticalAlignment: TextInput.AlignVCenter
            background: null

            // The hint, while the field is empty.
            Text {
                x: field.leftPadding
                y: field.topPadding
                width: field.width - (field.leftPadding + field.rightPadding)
                height: field.height - (field.topPadding + field.bottomPadding)
                text: field.placeholderText
                font: field.font
                color: field.placeholderTextColor
                verticalAlignment: field.verticalAlignment
                elide: Text.ElideRight
                renderType: field.renderType
                visible: !field.length && !field.preeditText
                         && (!field.activeFocus || field.horizontalAlignment !== Qt.AlignHCenter)
                Accessible.ignored: true
            }

            cursorDelegate: FieldCursor {}
            onAccepted: root.accepted()
            Accessible.name: root.spokenLabel
            // Read by the accessibility layer for a password field, whose name Qt hides.
            property string accessibleName: root.spokenLabel
            Accessible.description: root.errorText
        }

        Text {
            id: floatingLabel
            text: root.label
            x: field.leftPadding
            y: root.floating ? 8 : (box.height - height) / 2
            font: AppTheme.monoFont(root.floating ? 9 : 11, 500, 1.5)
            color: field.activeFocus ? AppTheme.accent : AppTheme.dimText
            Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
        }
    }

    Text {
        id: error
        Accessible.ignored: true
        anchors.top: box.bottom
        anchors.topMargin: 6
        x: 16
        width: parent.width - 32
        visible: root.errorText.length > 0
        text: root.errorText
        wrapMode: Text.Wrap
        font: AppTheme.monoFont(11, 500, 1.5)
        color: AppTheme.error
    }
}
