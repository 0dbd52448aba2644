/*
 * Fills, copies and cuts the code and text of a connection failure. The text lives in an array
 * inside the object, so a copy shares nothing with its source and needs no heap memory, which
 * suits errors raised when memory has run out.
 */
#include "util/ConnectionError.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace util {

ConnectionError::ConnectionError(const char* text, int32_t code) noexcept : m_code(code) {
    setText(text);
}

ConnectionError::ConnectionError(int32_t code, const char* format, ...) noexcept : m_code(code) {
    m_text[0] = '\0';
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(m_text, sizeof m_text, format, args);
    va_end(args);
    // A negative result means that formatting failed, so the raw format string is kept as the
    // text.
    if (n < 0) {
        setText(format);
    }
}

ConnectionError::ConnectionError(const char* text) noexcept : m_code(kUnspecifiedCode) {
    setText(text);
}

ConnectionError::ConnectionError(const ConnectionError& other) noexcept
    : std::exception(other), m_code(other.m_code) {
    std::memcpy(m_text, other.m_text, sizeof m_text);
}

ConnectionError& ConnectionError::operator=(const ConnectionError& other) noexcept {
    if (this != &other) {
        m_code = other.m_code;
        std::memcpy(m_text, other.m_text, sizeof m_text);
    }
    return *this;
}

void ConnectionError::setText(const char* text) noexcept {
    if (text == nullptr) {
        m_text[0] = '\0';
        return;
    }
    size_t n = std::strlen(text);
    // One byte is reserved for the terminator, so at most 2047 characters are kept.
    if (n > sizeof m_text - 1) {
        n = sizeof m_text - 1;
    }
    std::memcpy(m_text, text, n);
    m_text[n] = '\0';
}

}  // namespace util
