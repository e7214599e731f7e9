#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace vant {

// Base of the client's own failures. `description()` is the text a caller gets when it
// turns the failure into text (what a message bar shows).
class Error : public std::exception {
public:
    virtual QString description() const = 0;
    const char* what() const noexcept override;

private:
    mutable QByteArray _what;
};

// The text form of any failure caught as a std::exception_ptr: our own errors give their
// description, other standard exceptions their what(), anything else a generic text.
QString describeError(std::exception_ptr error);

}  // namespace vant
