#pragma once

#include "screens/state/screen_state.h"

#include <QCoro/QCoroTask>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace vant {

// The sign-in screen's state: the mode of the tab bar, the two fields as typed, the field
// messages of the last submit and the inline failure text.
class AuthScreenState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    // QML reaches the modes through the enumeration's name (AuthScreenState.Mode.signIn).
    Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")
    Q_PROPERTY(vant::AuthScreenState::Mode mode READ mode WRITE setMode NOTIFY changed)
    Q_PROPERTY(QString login READ login WRITE setLogin NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString loginError READ loginError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString sectionLabel READ sectionLabel NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)

public:
    enum class Mode { signIn, registration };
    Q_ENUM(Mode)
    static constexpr int minLength = 3;
    static constexpr int maxLength = 32;

    explicit AuthScreenState(QObject* parent = nullptr);

    Mode mode() const { return _mode; }
    // Every change of the mode clears the inline failure text.
    void setMode(Mode mode);
    QString login() const { return _login; }
    void setLogin(const QString& login);
    QString password() const { return _password; }
    void setPassword(const QString& password);
    QString loginError() const { return _loginError; }
    QString passwordError() const { return _passwordError; }
    QString error() const { return _error; }
    QString sectionLabel() const;
    QString buttonLabel() const;

    // The login without leading and trailing Unicode White_Space and U+FEFF.
    static QString trimLogin(const QString& login);
    // The field messages, or none when the value passes (lengths in UTF-16 code units).
    static std::optional<QString> validateLogin(const QString& login);
    static std::optional<QString> validatePassword(const QString& password);

    // The button and Enter in the password field: nothing while the controller is busy.
    Q_INVOKABLE void submit();
    // One submit in the given mode; completes when its outcome is shown: the home route, or
    // the failure's text under the fields (the backend's refusal in its own words, anything
    // else in plain Russian). A cancelled submit ends without a word.
    QCoro::Task<void> submitTask(bool registrationMode);

private:
    static QCoro::Task<void> _submit(QPointer<AuthScreenState> self, bool registrationMode);
    bool _validate();

    Mode _mode = Mode::signIn;
    QString _login;
    QString _password;
    QString _loginError;
    QString _passwordError;
    QString _error;
};

}  // namespace vant
