pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Vant.Theme
import Vant.Widgets
import Vant.Screens.State

// The introduction: three slides in a swipeable pager, "SKIP" and a button that steps
// through the slides and ends on the last one.
VantBackdrop {
    id: root

    intensity: 1.0
    rings: true

    // Where the focus starts: the button that steps through the slides.
    readonly property Item entry: nextButton

    OnboardingScreenState {
        id: logic
        objectName: "onboardingState"
        controller: AppScope.controller
        router: AppScope.router
        page: pager.currentIndex
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 12
            Layout.topMargin: 12
            VantLogo {
                letterSize: 20
                letterSpacing: 4
                mark: true
                markSize: 22
            }
            Item { Layout.fillWidth: true }
            VantTextButton {
                objectName: "skipButton"
                text: "SKIP"
                spokenName: "Пропустить"
                onClicked: logic.finish()
            }
        }

        ListView {
            id: pager
            objectName: "pager"
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 300
            // No highlight is drawn: left at its default speed, its resize to the pager's width
            // would wake every frame for seconds after the screen appears.
            highlightResizeDuration: 0
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            // A slide is built when it comes into view, not ahead: the first screen of a first
            // start lays out only the slide it shows.
            cacheBuffer: 0
            model: logic.slides

            delegate: Item {
                id: slide
                required property var modelData
                // A slide in Russian is drawn in the Cyrillic face throughout.
                readonly property string words: modelData.title + modelData.subtitle + modelData.body
                width: pager.width
                height: pager.height

                Column {
                    x: 28
                    width: parent.width - 56
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 14

                    SectionTag { label: slide.modelData.tag }
                    Column {
                        width: parent.width
                        // The two lines of the title are read as one.
                        Accessible.role: Accessible.Heading
                        Accessible.name: slide.modelData.title + " " + slide.modelData.subtitle
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: slide.modelData.title
                            font: AppTheme.displayFontFor(slide.words, 32, 800, 0)
                            color: AppTheme.secondary
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: slide.modelData.subtitle
                            font: AppTheme.displayFontFor(slide.words, 32, 800, 0)
                            color: AppTheme.text
                        }
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: slide.modelData.body
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        font: AppTheme.displayFontFor(slide.words, 15, 500, 0)
                        color: AppTheme.dimText
                    }
                }
            }
        }

        VantButton {
            id: nextButton
            objectName: "nextButton"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            text: logic.buttonLabel
            onClicked: {
                const next = logic.advance()
                if (next >= 0)
                    pager.currentIndex = next
            }
        }
    }
}
