#pragma once

#include <cstdint>
#include <exception>

#include "util/Exceptions.h"

namespace util {

// A failure of an HTTP(S) client transfer set-up, described by its text.
class TransportException : public std::exception {
public:
    explicit TransportException(const char* text) noexcept : m_text(text) {}
    ~TransportException() override = default;

    const char* what() const noexcept override { return m_text.get(); }

protected:
    TransportException() noexcept = default;
    ExceptionText m_text;
};

// A transport failure that carries the client library's result code.
class HttpTransportException : public TransportException {
public:
    HttpTransportException(const char* text, int32_t code) noexcept
        : TransportException(text), m_code(code) {}
    ~HttpTransportException() override = default;

    int32_t getCode() const noexcept { return m_code; }

protected:
    explicit HttpTransportException(int32_t code) noexcept : m_code(code) {}

private:
    int32_t m_code;
};

}  // namespace util
