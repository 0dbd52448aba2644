#pragma once

#include <exception>
#include <memory>
#include <string>

namespace technology {
namespace java {
namespace jvmpi {

// A failure of the JVMPI layer. Its text is a literal that lives as long as the program (kept as a pointer,
// not copied), or, for a text made at run time (format), a copy the error and its copies share, so that the
// text stays valid as long as any copy of the error exists. Copying never throws.
class JvmpiError : public std::exception {
public:
    // literal must outlive every copy of the error (a string literal); null reads as "JVMPI error".
    explicit JvmpiError(const char* literal) noexcept;
    // An error whose text is formatted now (printf-style); when the text cannot be made, the format itself.
    static JvmpiError format(const char* format, ...) __attribute__((format(printf, 1, 2)));

    const char* what() const noexcept override { return m_text; }

private:
    explicit JvmpiError(std::shared_ptr<const std::string> owned) noexcept;

    std::shared_ptr<const std::string> m_owned;
    const char* m_text;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
