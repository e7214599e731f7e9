#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace vant {

// The client's palette, by role. Every colour a screen or decoration uses is one of these.
namespace palette {
inline constexpr QRgb background = 0xFF06080C;
inline constexpr QRgb surface = 0xFF0C0F16;
inline constexpr QRgb raisedSurface = 0xFF111520;
inline constexpr QRgb accent = 0xFF00FFB2;
inline constexpr QRgb accent50 = 0x8000FFB2;
inline constexpr QRgb accent25 = 0x4000FFB2;
inline constexpr QRgb accent12 = 0x1F00FFB2;
inline constexpr QRgb secondary = 0xFF00E5FF;
inline constexpr QRgb violet = 0xFF9B5CFF;
inline constexpr QRgb error = 0xFFFF4D6A;
inline constexpr QRgb text = 0xFFF0F4FF;
inline constexpr QRgb dimText = 0x66F0F4FF;
inline constexpr QRgb hairline = 0x26F0F4FF;
}  // namespace palette

// A text style: the font (family, size, weight, letter spacing) and the colour.
class TextStyle {
    Q_GADGET
    QML_VALUE_TYPE(textStyle)
    Q_PROPERTY(QFont font MEMBER font)
    Q_PROPERTY(QColor color MEMBER color)
public:
    QFont font;
    QColor color;
    bool operator==(const TextStyle&) const = default;
};

// The optional named parameters of the two style functions.
struct TextStyleOptions {
    std::optional<QColor> color = std::nullopt;
    std::optional<qreal> letterSpacing = std::nullopt;
    std::optional<int> weight = std::nullopt;
};

// The one look of the client: the palette, the two type families and the text roles.
// QML reaches it as the singleton `AppTheme`; C++ uses the static functions.
class AppTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor raisedSurface READ raisedSurface CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor accent50 READ accent50 CONSTANT)
    Q_PROPERTY(QColor accent25 READ accent25 CONSTANT)
    Q_PROPERTY(QColor accent12 READ accent12 CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor violet READ violet CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor dimText READ dimText CONSTANT)
    Q_PROPERTY(QColor hairline READ hairline CONSTANT)
    Q_PROPERTY(QString displayFamily READ displayFamily CONSTANT)
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
    Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)
    // The platform's full blink cycle of a text cursor, in ms (0: it does not blink).
    Q_PROPERTY(int cursorFlashTime READ cursorFlashTime CONSTANT)

public:
    explicit AppTheme(QObject* parent = nullptr);

    static constexpr const char* displayFamilyName = "Syne";
    // Syne has no Cyrillic letters: Russian text in the display styles is drawn in Manrope,
    // a geometric face of similar proportions, at the same size and weight.
    static constexpr const char* displayCyrillicFamilyName = "Manrope";
    static constexpr const char* monoFamilyName = "JetBrains Mono";

    // Text in the display family; defaults: colour Text, letter spacing 0, weight 700.
    static TextStyle display(qreal size, const TextStyleOptions& options = {});
    // Text in the monospace family; defaults: colour Accent, letter spacing 1.5, weight 500.
    static TextStyle mono(qreal size, const TextStyleOptions& options = {});

    // Registers the bundled font files with the application's font database.
    // Answers false when one of them could not be loaded.
    static bool loadFonts();

    // QML: AppTheme.display(13, {weight: 500, color: AppTheme.dimText}).font / .color
    Q_INVOKABLE vant::TextStyle display(qreal size, const QVariantMap& options) const;
    Q_INVOKABLE vant::TextStyle mono(qreal size, const QVariantMap& options) const;
    Q_INVOKABLE QFont displayFont(qreal size, int weight = 700, qreal letterSpacing = 0) const;
    Q_INVOKABLE QFont monoFont(qreal size, int weight = 500, qreal letterSpacing = 1.5) const;
    // The display font for a line or block of `text`: Russian text is drawn in the Cyrillic face
    // throughout, its Latin words and digits included, so that one line never mixes two faces.
    Q_INVOKABLE QFont displayFontFor(const QString& text, qreal size, int weight = 700, qreal letterSpacing = 0) const;
    // Full Unicode upper-casing, for captions in capitals.
    Q_INVOKABLE QString upper(const QString& text) const { return text.toUpper(); }

    static QColor background() { return QColor::fromRgba(palette::background); }
    static QColor surface() { return QColor::fromRgba(palette::surface); }
    static QColor raisedSurface() { return QColor::fromRgba(palette::raisedSurface); }
    static QColor accent() { return QColor::fromRgba(palette::accent); }
    static QColor accent50() { return QColor::fromRgba(palette::accent50); }
    static QColor accent25() { return QColor::fromRgba(palette::accent25); }
    static QColor accent12() { return QColor::fromRgba(palette::accent12); }
    static QColor secondary() { return QColor::fromRgba(palette::secondary); }
    static QColor violet() { return QColor::fromRgba(palette::violet); }
    static QColor error() { return QColor::fromRgba(palette::error); }
    static QColor text() { return QColor::fromRgba(palette::text); }
    static QColor dimText() { return QColor::fromRgba(palette::dimText); }
    static QColor hairline() { return QColor::fromRgba(palette::hairline); }
    static QString displayFamily() { return QString::fromLatin1(displayFamilyName); }
    static QString monoFamily() { return QString::fromLatin1(monoFamilyName); }
    static int themeAnimationMs() { return 200; }
    static int cursorFlashTime();

private:
    static TextStyleOptions _optionsFrom(const QVariantMap& options);
};

}  // namespace vant
