#pragma once

#include <cstdint>
#include <exception>

#include "util/Exceptions.h"

namespace technology {
namespace java {

// A JNI call or lookup failed: either a JNI return code (0 JNI_OK, -1 to -6 the JNI error codes) or a text
// of the agent's own ("Could not find Class.", code -1).
class JniError : public std::exception {
public:
    explicit JniError(int32_t code) noexcept : m_code(code), m_hasMessage(false) {}
    explicit JniError(const char* message) noexcept : m_code(-1), m_hasMessage(true), m_message(message) {}
    ~JniError() override = default;

    // The message when one was given, else the text of the code (codeText).
    const char* what() const noexcept override { return m_hasMessage ? m_message.get() : codeText(m_code); }
    int32_t getCode() const noexcept { return m_code; }

    // "success" (0), "thread detached from the VM" (-2), "JNI version error" (-3), "not enough memory" (-4),
    // "VM already created" (-5), "invalid arguments" (-6), "unknown error" (-1 and any other code).
    static const char* codeText(int32_t code) noexcept;

private:
    int32_t m_code;
    bool m_hasMessage;
    util::ExceptionText m_message;
};

}  // namespace java
}  // namespace technology
