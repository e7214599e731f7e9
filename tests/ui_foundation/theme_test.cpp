// The two style functions, the bundled type families and the theme's QML face.
#include "qml_harness.h"

#include "theme/app_theme.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QQmlContext>
#include <QQmlProperty>
#include <QTest>

using namespace vant;

// Test rows store their values by meta type, so the options need one before they can be a column
// in styleFunctions_data() and be fetched again.
Q_DECLARE_METATYPE(vant::TextStyleOptions)

class ThemeTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots. The font tests below that create no harness
    // depend on it; the harnesses made later call the same function, which then returns at once.
    void initTestCase() { test::prepareUi(); }

    void bundledFamiliesAreLoaded()
    {
        const QStringList families = QFontDatabase::families();
        QVERIFY(families.contains(QStringLiteral("Syne")));
        QVERIFY(families.contains(QStringLiteral("JetBrains Mono")));
        // Asking by family gets the bundled files, not a fallback.
        QCOMPARE(QFontInfo(AppTheme::display(10).font).family(), QStringLiteral("Syne"));
        QCOMPARE(QFontInfo(AppTheme::mono(10).font).family(), QStringLiteral("JetBrains Mono"));
        // QFontInfo describes the face that was matched, where QFont would only repeat the
        // request, so this shows that weight 800 really resolves to a face of that weight.
        QCOMPARE(QFontInfo(AppTheme::display(28, {.weight = 800}).font).weight(), 800);
    }

    // Syne has no Cyrillic letters: in the display styles Russian text is drawn in the bundled
    // Cyrillic face at the same weight, Latin text stays in Syne.
    void displayDrawsCyrillicInItsOwnFace_data()
    {
        QTest::addColumn<int>("weight");
        for (int weight : {500, 600, 700, 800})
            QTest::addRow("weight %d", weight) << weight;
    }

    // Shapes a mixed Latin and Cyrillic string and collects the family and weight of each glyph
    // run. The whole map is compared, so a third family, a missing one or a wrong weight fails:
    // for the row 600 it must be exactly Syne 600 and Manrope 600.
    void displayDrawsCyrillicInItsOwnFace()
    {
        QFETCH(int, weight);
        QTextLayout layout(QStringLiteral("VANT Без компромиссов"), AppTheme::display(16, {.weight = weight}).font);
        layout.beginLayout();
        // Glyph runs are taken from the layout's lines; without a line the map would stay empty.
        layout.createLine();
        layout.endLayout();
        QMap<QString, int> familyWeights;
        for (const QGlyphRun& run : layout.glyphRuns())
            familyWeights.insert(run.rawFont().familyName(), run.rawFont().weight());
        QCOMPARE(familyWeights, (QMap<QString, int>{{QStringLiteral("Syne"), weight}, {QStringLiteral("Manrope"), weight}}));
    }

    // Each row names the function to call, the options to pass and the four values expected back.
    // The defaults differ by function: mono gives weight 500, spacing 1.5 and the accent colour,
    // display gives 700, 0 and the text colour. The rows with one option set check that the others
    // keep these defaults.
    void styleFunctions_data()
    {
        QTest::addColumn<bool>("mono");
        QTest::addColumn<TextStyleOptions>("options");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("weight");
        QTest::addColumn<qreal>("spacing");
        QTest::addColumn<QRgb>("colour");

        const QColor violet = QColor::fromRgba(palette::violet);
        QTest::newRow("mono defaults") << true << TextStyleOptions{} << "JetBrains Mono" << 500 << 1.5 << palette::accent;
        QTest::newRow("display defaults") << false << TextStyleOptions{} << "Syne" << 700 << 0.0 << palette::text;
        QTest::newRow("mono, colour only") << true << TextStyleOptions{.color = violet} << "JetBrains Mono" << 500
                                           << 1.5 << palette::violet;
        QTest::newRow("display, colour only") << false << TextStyleOptions{.color = violet} << "Syne" << 700 << 0.0
                                              << palette::violet;
        // The options are given by position here, in the order colour, letter spacing, weight, so
        // reordering the struct's fields would break this row.
        QTest::newRow("mono, all given") << true << TextStyleOptions{QColor::fromRgba(palette::dimText), 3.0, 700}
                                         << "JetBrains Mono" << 700 << 3.0 << palette::dimText;
        QTest::newRow("display, weight only") << false << TextStyleOptions{.weight = 800} << "Syne" << 800 << 0.0
                                              << palette::text;
    }

    void styleFunctions()
    {
        QFETCH(bool, mono);
        QFETCH(TextStyleOptions, options);
        QFETCH(QString, family);
        QFETCH(int, weight);
        QFETCH(qreal, spacing);
        QFETCH(QRgb, colour);
        const TextStyle style = mono ? AppTheme::mono(10, options) : AppTheme::display(10, options);
        QCOMPARE(style.font.family(), family);
        QCOMPARE(style.font.pixelSize(), 10);
        // QFont returns its weight as an enum, while QCOMPARE wants both sides of one type.
        QCOMPARE(int(style.font.weight()), weight);
        QCOMPARE(style.font.letterSpacing(), spacing);
        // The spacing number means pixels only with this type; as a percentage, 1.5 would squeeze
        // the letters together.
        QCOMPARE(style.font.letterSpacingType(), QFont::AbsoluteSpacing);
        QCOMPARE(style.color.rgba(), colour);
    }

    // QML asks the same functions, with the options as an object.
    void qmlStyleFunctions()
    {
        test::QmlHarness harness;
        QQuickItem* root = harness.load(QStringLiteral(R"(
            Item {
                property var plainMono: AppTheme.mono(10, {})
                property var tinted: AppTheme.display(14, {color: AppTheme.dimText})
                property font label: AppTheme.monoFont(12, 700, 2)
                property string caps: AppTheme.upper("Подписка straße")
            })"));
        QVERIFY(root);
        // The property holds the C++ struct itself, so it can be compared whole; an empty options
        // object must give the same style as leaving the options out.
        const auto plain = root->property("plainMono").value<TextStyle>();
        QCOMPARE(plain, AppTheme::mono(10));
        const auto tinted = root->property("tinted").value<TextStyle>();
        QCOMPARE(tinted.color.rgba(), palette::dimText);
        // The QML object set only the colour, so the weight is still the display default.
        QCOMPARE(int(tinted.font.weight()), 700);
        const auto label = root->property("label").value<QFont>();
        QCOMPARE(label.family(), QStringLiteral("JetBrains Mono"));
        QCOMPARE(int(label.weight()), 700);
        QCOMPARE(label.letterSpacing(), 2.0);
        // Full upper-casing may lengthen the text: "ß" becomes "SS", turning the 15 characters
        // into 16.
        QCOMPARE(root->property("caps").toString(), QStringLiteral("ПОДПИСКА STRASSE"));
    }

    // The controls take their look from the theme.
    void controlsFollowTheTheme_data()
    {
        // Each row holds the QML of one control, a dotted property path on it and the value
        // expected there. The path may lead into parts of the control, such as its background or
        // content item.
        QTest::addColumn<QString>("qml");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("filled label") << "VantButton { text: 'GO' }" << "font.letterSpacing" << QVariant(2.0);
        QTest::newRow("filled padding") << "VantButton { text: 'GO' }" << "leftPadding" << QVariant(28.0);
        QTest::newRow("filled disabled") << "VantButton { text: 'GO'; enabled: false }"
                                         << "background.color" << QVariant(QColor::fromRgba(palette::raisedSurface));
        QTest::newRow("filled enabled") << "VantButton { text: 'GO' }" << "background.color"
                                        << QVariant(QColor::fromRgba(palette::accent));
        // Busy (and so disabled): the dark progress ring needs a light fill to be seen on.
        QTest::newRow("filled busy") << "VantButton { text: 'GO'; busy: true; enabled: false }" << "background.color"
                                     << QVariant(QColor::fromRgba(palette::accent50));
        QTest::newRow("outlined outline") << "VantOutlinedButton { text: 'GO' }" << "background.border.color"
                                          << QVariant(QColor::fromRgba(palette::accent50));
        QTest::newRow("outlined width") << "VantOutlinedButton { text: 'GO' }" << "background.border.width"
                                        << QVariant(1.5);
        QTest::newRow("text button colour") << "VantTextButton { text: 'SKIP' }" << "contentItem.color"
                                            << QVariant(QColor::fromRgba(palette::dimText));
        QTest::newRow("text button size") << "VantTextButton { text: 'SKIP' }" << "font.pixelSize" << QVariant(12);
    }

    void controlsFollowTheTheme()
    {
        QFETCH(QString, qml);
        QFETCH(QString, property);
        QFETCH(QVariant, expected);
        test::QmlHarness harness;
        // The replacement gives the control an id for the alias to point at: "VantButton { text:
        // 'GO' }" becomes "VantButton { id: c; text: 'GO' }". It changes every opening brace, so a
        // row's QML may contain only one.
        QQuickItem* root = harness.load(QStringLiteral("Item { property alias control: c\n") + qml.replace("{", "{ id: c;") + "}");
        QVERIFY(root);
        QObject* control = root->property("control").value<QObject*>();
        QVERIFY(control);
        // QQmlProperty follows dotted paths such as "background.border.color", which
        // QObject::property() does not.
        const QQmlProperty path(control, property, qmlContext(control));
        // A mistyped path would otherwise read as an empty value; the message names the path that
        // failed.
        QVERIFY2(path.isValid(), qPrintable(property));
        const QVariant value = path.read();
        // Numbers are compared as doubles because the property's own type may be an integer or a
        // real, as with the expected 12 and 1.5. Colours have no such conversion and are compared
        // as colours.
        if (expected.typeId() == QMetaType::QColor)
            QCOMPARE(value.value<QColor>(), expected.value<QColor>());
        else
            QCOMPARE(value.toDouble(), expected.toDouble());
    }
};

// The test class is declared in this source file, so the moc output for its Q_OBJECT has to be
// included after it.
QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
