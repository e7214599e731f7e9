/*
 * Builds fonts and colours for the two type families and registers the bundled font files. Both
 * families go through makeStyle, which fills each option the caller left out with that family's
 * default. Calls from QML arrive as maps or plain numbers, are turned into TextStyleOptions and
 * then take the same static functions as C++. loadFonts has to run before text is drawn for the
 * bundled faces to be found by their family names.
 */
#include "theme/app_theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QStyleHints>

#include <algorithm>

namespace vant {

namespace {

// `families` must hold at least one name, since first() is taken unchecked.
TextStyle makeStyle(const QStringList& families, qreal size, const TextStyleOptions& options,
                    QRgb defaultColor, qreal defaultSpacing, int defaultWeight)
{
    TextStyle style;
    style.font = QFont(families.first());
    // The families after the first are tried, in order, for characters the first one lacks.
    style.font.setFamilies(families);
    // Text sizes are logical pixels; QFont keeps pixel sizes as integers.
    style.font.setPixelSize(qMax(1, qRound(size)));
    style.font.setWeight(QFont::Weight(options.weight.value_or(defaultWeight)));
    style.font.setLetterSpacing(QFont::AbsoluteSpacing, options.letterSpacing.value_or(defaultSpacing));
    style.color = options.color.value_or(QColor::fromRgba(defaultColor));
    return style;
}

}  // namespace

AppTheme::AppTheme(QObject* parent) : QObject(parent) {}

int AppTheme::cursorFlashTime()
{
    return QGuiApplication::styleHints()->cursorFlashTime();
}

TextStyle AppTheme::display(qreal size, const TextStyleOptions& options)
{
    return makeStyle({displayFamily(), QString::fromLatin1(displayCyrillicFamilyName)}, size, options,
                     palette::text, 0, 700);
}

TextStyle AppTheme::mono(qreal size, const TextStyleOptions& options)
{
    return makeStyle({monoFamily()}, size, options, palette::accent, 1.5, 500);
}

bool AppTheme::loadFonts()
{
    static const char* const files[] = {
        ":/fonts/Syne_500Medium.ttf",         ":/fonts/Syne_600SemiBold.ttf",
        ":/fonts/Syne_700Bold.ttf",           ":/fonts/Syne_800ExtraBold.ttf",
        ":/fonts/Manrope_500Medium.ttf",      ":/fonts/Manrope_600SemiBold.ttf",
        ":/fonts/Manrope_700Bold.ttf",        ":/fonts/Manrope_800ExtraBold.ttf",
        ":/fonts/JetBrainsMono_500Medium.ttf", ":/fonts/JetBrainsMono_700Bold.ttf",
    };
    bool all = true;
    // The font is added before `all` is looked at, so one failed file does not keep the later ones
    // from being registered.
    for (const char* file : files)
        all = QFontDatabase::addApplicationFont(QString::fromLatin1(file)) >= 0 && all;
    return all;
}

TextStyleOptions AppTheme::_optionsFrom(const QVariantMap& options)
{
    // A key that is absent leaves its option empty, and makeStyle then applies the default; a key
    // that is present counts even when its value is 0.
    TextStyleOptions result;
    if (const auto it = options.constFind(QStringLiteral("color")); it != options.cend())
        result.color = it->value<QColor>();
    if (const auto it = options.constFind(QStringLiteral("letterSpacing")); it != options.cend())
        result.letterSpacing = it->toReal();
    if (const auto it = options.constFind(QStringLiteral("weight")); it != options.cend())
        result.weight = it->toInt();
    return result;
}

TextStyle AppTheme::display(qreal size, const QVariantMap& options) const
{
    // The argument is now a TextStyleOptions, which selects the static overload, so this does not
    // call itself.
    return display(size, _optionsFrom(options));
}

TextStyle AppTheme::mono(qreal size, const QVariantMap& options) const
{
    return mono(size, _optionsFrom(options));
}

QFont AppTheme::displayFont(qreal size, int weight, qreal letterSpacing) const
{
    return display(size, TextStyleOptions{{}, letterSpacing, weight}).font;
}

QFont AppTheme::displayFontFor(const QString& text, qreal size, int weight, qreal letterSpacing) const
{
    QFont font = displayFont(size, weight, letterSpacing);
    // One Cyrillic letter is enough to switch the whole text; empty text keeps the display family
    // first.
    const bool russian = std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; });
    if (russian)
        font.setFamilies({QString::fromLatin1(displayCyrillicFamilyName), displayFamily()});
    return font;
}

QFont AppTheme::monoFont(qreal size, int weight, qreal letterSpacing) const
{
    return mono(size, TextStyleOptions{{}, letterSpacing, weight}).font;
}

}  // namespace vant
