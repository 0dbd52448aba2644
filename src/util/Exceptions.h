#pragma once

#include <cstddef>
#include <exception>

namespace util {

// The message of an exception. Texts are copied into a fixed inline buffer (cut when longer), so that
// building, copying and throwing an exception never allocates and never throws, and `what` stays valid
// after the thrower's locals are gone.
class ExceptionText {
public:
    static constexpr std::size_t kCapacity = 512;

    ExceptionText() noexcept { m_text[0] = '\0'; }
    explicit ExceptionText(const char* text) noexcept { set(text); }

    // Copies text (null gives the empty text), cutting it at kCapacity - 1 bytes.
    void set(const char* text) noexcept;
    // Formats printf-style into the buffer (cut at kCapacity - 1 bytes); a format error gives the format.
    void format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

    const char* get() const noexcept { return m_text; }

private:
    char m_text[kCapacity];
};

// An index outside a container or a text: "Out of range" from every index check of the library.
class OutOfRangeException : public std::exception {
public:
    static constexpr const char* kDefaultText = "Out of range";

    OutOfRangeException() noexcept : m_text(kDefaultText) {}
    explicit OutOfRangeException(const char* text) noexcept : m_text(text) {}
    ~OutOfRangeException() override = default;

    // An exception whose text is formatted printf-style at the throw site.
    static OutOfRangeException formatted(const char* format, ...) noexcept
        __attribute__((format(printf, 1, 2)));

    const char* what() const noexcept override { return m_text.get(); }

private:
    ExceptionText m_text;
};

// A failure described only by its text.
class GenericError : public std::exception {
public:
    explicit GenericError(const char* text) noexcept : m_text(text) {}
    ~GenericError() override = default;

    const char* what() const noexcept override { return m_text.get(); }

private:
    ExceptionText m_text;
};

// A pointer that must be set was null, e.g. "callStaticMethodV: env is NULL!".
class NullPointerException : public GenericError {
public:
    explicit NullPointerException(const char* text) noexcept : GenericError(text) {}
    ~NullPointerException() override = default;
};

// The virtual machine is too old for the agent, e.g. "Java versions below 1.4 are not supported!".
class UnsupportedVMVersionError : public GenericError {
public:
    explicit UnsupportedVMVersionError(const char* text) noexcept : GenericError(text) {}
    ~UnsupportedVMVersionError() override = default;
};

// A broken invariant, e.g. "GetEnv returned an error"; "Illegal state" when no text is given.
class IllegalStateException : public std::exception {
public:
    static constexpr const char* kDefaultText = "Illegal state";

    IllegalStateException() noexcept : m_text(kDefaultText) {}
    explicit IllegalStateException(const char* text) noexcept : m_text(text) {}
    ~IllegalStateException() override = default;

    const char* what() const noexcept override { return m_text.get(); }

private:
    ExceptionText m_text;
};

}  // namespace util
