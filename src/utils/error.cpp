#include "utils/error.h"

namespace vant {

const char* Error::what() const noexcept
{
    // Building the text may allocate, and what() must not throw: without memory, a fixed text.
    try {
        _what = description().toUtf8();
        return _what.constData();
    } catch (...) {
        return "vant::Error";
    }
}

namespace {
QString somethingWentWrong() { return QStringLiteral("Что-то пошло не так. Попробуйте еще раз."); }
}  // namespace

QString describeError(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (...) {
        // Not one of ours: a programming error or the library's own; the user reads a plain text.
        return somethingWentWrong();
    }
}

QString userMessage(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.userMessage();
    } catch (...) {
        return somethingWentWrong();
    }
}

}  // namespace vant
