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
    // What the user reads in a message: the description unless a kind says otherwise.
    virtual QString userMessage() const { return description(); }
    const char* what() const noexcept override;

private:
    mutable QByteArray _what;
};

// The text a user reads for any failure caught as a std::exception_ptr: our own errors give
// their description (Russian), anything else a plain Russian text.
QString describeError(std::exception_ptr error);

// The message a user reads for any failure: our own errors give their userMessage(),
// anything else the same plain Russian text as describeError.
QString userMessage(std::exception_ptr error);

}  // namespace vant
