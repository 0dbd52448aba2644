#include "technology/java/jvmpi/JvmpiError.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>

namespace technology {
namespace java {
namespace jvmpi {

namespace {

// The text, or null when it cannot be made.
__attribute__((format(printf, 1, 0))) std::shared_ptr<const std::string> formatText(const char* format,
                                                                                   va_list args) noexcept {
    try {
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0) {
            return nullptr;
        }
        std::string text(static_cast<size_t>(length) + 1, '\0');
        va_list write;
        va_copy(write, args);
        std::vsnprintf(&text[0], text.size(), format, write);
        va_end(write);
        text.resize(static_cast<size_t>(length));
        return std::make_shared<const std::string>(std::move(text));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

JvmpiError::JvmpiError(const char* literal) noexcept : m_text(literal != nullptr ? literal : "JVMPI error") {}

JvmpiError::JvmpiError(std::shared_ptr<const std::string> owned) noexcept
    : m_owned(std::move(owned)), m_text(m_owned->c_str()) {}

JvmpiError JvmpiError::format(const char* format, ...) {
    if (format == nullptr) {
        return JvmpiError(nullptr);
    }
    va_list args;
    va_start(args, format);
    std::shared_ptr<const std::string> text = formatText(format, args);
    va_end(args);
    return text != nullptr ? JvmpiError(std::move(text)) : JvmpiError(format);
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
