/*
 * Turns APR status values into exceptions and text. A failed status is thrown either bare, with
 * its text looked up at the first what(), or with a message formatted at the throw; both end in
 * the exception's own fixed buffer, so no heap memory is needed for the message.
 */
#include "util/AprException.h"

#include <apr_errno.h>

#include <cstdio>

namespace util {

namespace {

constexpr int kErrorTextSize = 1024;

}  // namespace

AprException::AprException(int32_t status) noexcept : m_status(status), m_formatted(false) {
    m_message[0] = '\0';
}

AprException AprException::withFormat(const char* fmt, int32_t status) noexcept {
    AprException e(status);
    char text[kErrorTextSize];
    apr_strerror(status, text, sizeof(text));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The error text is the single argument, so fmt may hold one %s and no other conversion. A
    // null fmt gives the plain error text.
    int n = std::snprintf(e.m_message, sizeof(e.m_message), fmt != nullptr ? fmt : "%s", text);
#pragma GCC diagnostic pop
    if (n < 0) {
        // The precision of 511 leaves room for the terminator.
        std::snprintf(e.m_message, sizeof(e.m_message), "%.*s", kMessageSize - 1, text);
    }
    // Keeps what() from overwriting the message with the plain error text.
    e.m_formatted = true;
    return e;
}

const char* AprException::what() const noexcept {
    if (!m_formatted) {
        apr_strerror(m_status, m_message, sizeof(m_message));
        m_formatted = true;
    }
    return m_message;
}

int32_t checkAprStatus(int32_t status) {
    if (status != APR_SUCCESS) {
        throw AprException(status);
    }
    return 0;
}

void checkAprStatus(const char* fmt, int32_t status) {
    if (status != APR_SUCCESS) {
        throw AprException::withFormat(fmt, status);
    }
}

String getAprErrorText(int32_t status) {
    char text[kErrorTextSize];
    apr_strerror(status, text, sizeof(text));
    return String(text);
}

String describeAprStatus(int32_t status) {
    char text[kErrorTextSize];
    apr_strerror(status, text, sizeof(text));
    String result;
    result.format("%s (%i)", text, static_cast<int>(status));
    return result;
}

}  // namespace util
