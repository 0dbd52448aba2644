#pragma once

#include <cstdint>
#include <exception>

namespace util {

// A failure on a Collector connection: a status code (an errno value, an APR status or one of the channel
// codes such as 88 "no socket") and a text of at most kTextSize - 1 characters. Channels keep a copy as their
// last error.
class ConnectionError : public std::exception {
public:
    static constexpr int kTextSize = 2048;
    // The code of an error made from a text alone (APR's "internal error"): nonzero, so it stays a failure
    // when a catcher turns it into a status.
    static constexpr int32_t kUnspecifiedCode = 20014;

    ConnectionError(const char* text, int32_t code) noexcept;
    // The text formatted printf-style (cut at kTextSize - 1 characters).
    ConnectionError(int32_t code, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));
    explicit ConnectionError(const char* text) noexcept;
    ConnectionError(const ConnectionError& other) noexcept;
    ConnectionError& operator=(const ConnectionError& other) noexcept;
    ~ConnectionError() override = default;

    const char* what() const noexcept override { return m_text; }
    int32_t getCode() const noexcept { return m_code; }

private:
    void setText(const char* text) noexcept;

    int32_t m_code;
    char m_text[kTextSize];
};

}  // namespace util
