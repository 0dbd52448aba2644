#pragma once

#include <exception>

#include "util/String.h"

namespace util {

// A POSIX call failed: "<function> failed: <error number>".
class ErrnoException : public std::exception {
public:
    explicit ErrnoException(const String& message) : m_message(message), m_error(0) {}
    // "<function> failed: <error>".
    ErrnoException(const char* function, int error);
    ~ErrnoException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }
    // The error number (0 when the exception was made from a message only).
    int getError() const { return m_error; }

private:
    String m_message;
    int m_error;
};

}  // namespace util
