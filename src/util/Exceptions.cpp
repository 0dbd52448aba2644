/*
 * Fills the fixed message buffers of exceptions by copying or formatting, without allocating.
 */
#include "util/Exceptions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace util {

void ExceptionText::set(const char* text) noexcept {
    if (text == nullptr) {
        m_text[0] = '\0';
        return;
    }
    // Stops at 511 bytes, so a text of 600 is cut there and the last byte is left for the
    // terminator.
    std::size_t length = ::strnlen(text, kCapacity - 1);
    std::memcpy(m_text, text, length);
    m_text[length] = '\0';
}

void ExceptionText::format(const char* format, ...) noexcept {
    if (format == nullptr) {
        m_text[0] = '\0';
        return;
    }
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(m_text, kCapacity, format, args);
    va_end(args);
    // A result of kCapacity or more only means the text was cut; a negative one is a failure.
    if (written < 0) {
        set(format);
    }
}

OutOfRangeException OutOfRangeException::formatted(const char* format, ...) noexcept {
    OutOfRangeException result;
    // A null format keeps the default text.
    if (format == nullptr) {
        return result;
    }
    char buffer[ExceptionText::kCapacity];
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    result.m_text.set(written < 0 ? format : buffer);
    return result;
}

}  // namespace util
