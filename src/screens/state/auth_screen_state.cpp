/*
 * Runs the sign-in and registration form, from the typed text to the controller call. submit()
 * passes the current mode through submitTask() to the static coroutine _submit(), which validates,
 * awaits the controller, then goes to the home route or stores a failure text. The field messages
 * are rewritten only by _validate(), so they stay unchanged while the user types or switches mode.
 */
#include "screens/state/auth_screen_state.h"

#include "core/api/api_exception.h"
#include "providers/app_controller.h"
#include "utils/lifetime.h"

namespace vant {

namespace {
// Unicode White_Space, and the byte-order mark that pasted text sometimes carries.
bool isTrimmed(QChar c)
{
    switch (c.unicode()) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        // The remaining blanks form one run, U+2000 to U+200A, and are tested as a range.
        return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
    }
}

bool lengthOk(const QString& text)
{
    return text.size() >= AuthScreenState::minLength && text.size() <= AuthScreenState::maxLength;
}
}  // namespace

AuthScreenState::AuthScreenState(QObject* parent) : ScreenState(parent) {}

void AuthScreenState::setMode(Mode mode)
{
    // A number outside the enumeration falls back to signIn, so the labels and the call made by
    // submit() always agree.
    const Mode next = mode == Mode::registration ? Mode::registration : Mode::signIn;
    if (next == _mode)
        return;
    _mode = next;
    _error.clear();
    emit changed();
}

void AuthScreenState::setLogin(const QString& login)
{
    if (login == _login)
        return;
    _login = login;
    emit changed();
}

void AuthScreenState::setPassword(const QString& password)
{
    if (password == _password)
        return;
    _password = password;
    emit changed();
}

QString AuthScreenState::sectionLabel() const
{
    return _mode == Mode::registration ? QStringLiteral("Регистрация") : QStringLiteral("Вход");
}

QString AuthScreenState::buttonLabel() const
{
    return _mode == Mode::registration ? QStringLiteral("СОЗДАТЬ АККАУНТ") : QStringLiteral("ВОЙТИ");
}

QString AuthScreenState::trimLogin(const QString& login)
{
    qsizetype begin = 0;
    qsizetype end = login.size();
    while (begin < end && isTrimmed(login.at(begin)))
        ++begin;
    // The test against begin stops the scan on all-blank text, which gives an empty login. For "
    // ab " begin stops at 2 and end at 4, leaving "ab", which is then refused as shorter than 3.
    while (end > begin && isTrimmed(login.at(end - 1)))
        --end;
    return login.mid(begin, end - begin);
}

std::optional<QString> AuthScreenState::validateLogin(const QString& login)
{
    if (lengthOk(trimLogin(login)))
        return std::nullopt;
    return QStringLiteral("Логин: 3–32 символа");
}

std::optional<QString> AuthScreenState::validatePassword(const QString& password)
{
    // The password is measured and sent as typed: three spaces pass here, while the same text as a
    // login is trimmed to nothing and refused.
    if (lengthOk(password))
        return std::nullopt;
    return QStringLiteral("Пароль: 3–32 символа");
}

bool AuthScreenState::_validate()
{
    // Both fields are checked before the result is formed, so one submit can show both messages.
    // An empty string means the field passed.
    _loginError = validateLogin(_login).value_or(QString());
    _passwordError = validatePassword(_password).value_or(QString());
    emit changed();
    return _loginError.isEmpty() && _passwordError.isEmpty();
}

void AuthScreenState::submit()
{
    if (busy())
        return;
    submitTask(_mode == Mode::registration);
}

QCoro::Task<void> AuthScreenState::submitTask(bool registrationMode)
{
    // The coroutine gets a guarded pointer rather than using this, so that it can notice after the
    // await that the object was destroyed.
    return _submit(QPointer<AuthScreenState>(this), registrationMode);
}

QCoro::Task<void> AuthScreenState::_submit(QPointer<AuthScreenState> self, bool registrationMode)
{
    // Validation comes last because it rewrites the messages and notifies; without a controller
    // they stay untouched.
    if (!self || !self->controller() || !self->_validate())
        co_return;
    self->_error.clear();
    emit self->changed();

    AppController* controller = self->controller();
    // These copies live in the coroutine's frame, so editing the fields or destroying the screen
    // during the await cannot affect them.
    const QString login = trimLogin(self->_login);
    const QString password = self->_password;
    std::optional<QString> failure;
    try {
        if (registrationMode)
            co_await controller->registerAccount(login, password);
        else
            co_await controller->login(login, password);
    } catch (const ApiException& e) {
        failure = e.message();
    } catch (const OperationCancelled&) {
        co_return;
    } catch (...) {
        // No connection, a time-out, an unreadable answer: said in plain Russian.
        failure = userMessage(std::current_exception());
    }
    // The object may be gone by now, so nothing of self may be read before this check.
    if (!stillShown(self))
        co_return;
    if (failure) {
        self->_error = *failure;
        emit self->changed();
        co_return;
    }
    self->navigate(QStringLiteral("/home"));
}

}  // namespace vant
