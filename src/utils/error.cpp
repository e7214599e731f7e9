#include "utils/error.h"

namespace vant {

const char* Error::what() const noexcept
{
    _what = description().toUtf8();
    return _what.constData();
}

QString describeError(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace vant
