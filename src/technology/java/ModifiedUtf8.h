#pragma once

#include <cstddef>
#include <string>

#include "util/String.h"

namespace technology {
namespace java {

// Texts the VM hands out and takes (names, signatures, the characters of strings through the UTF functions,
// the names JNI and JVMTI are given) are modified UTF-8: NUL is written C0 80 and a character outside the
// basic plane as its UTF-16 surrogate pair, each half a three-byte sequence. The Collector sends and expects
// standard UTF-8, and so does the file system. Every text crosses between the two forms here, in both
// directions, and names are compared in the VM's form.
//
// Towards the Collector (toStandardUtf8) the result is always well-formed UTF-8 and holds no NUL byte: a
// surrogate pair becomes its four-byte sequence (a four-byte sequence stays), and U+FFFD takes the place of
// a lone surrogate half (its three bytes) and of every byte that starts no well-formed character (an overlong
// form, a sequence cut short, a stray continuation byte, a byte that leads nothing). NUL (C0 80, or a 00 byte
// inside a counted text) becomes U+FFFD as well: the agent writes its texts to the Collector from
// NUL-terminated strings (the frame's length is counted as they are written), so a NUL kept would cut the
// text there.
//
// Towards the VM (toModifiedUtf8) a well-formed character of one to three bytes stays, a four-byte one
// becomes its surrogate pair, a 00 byte inside a counted text becomes C0 80 (and C0 80, Java's own NUL,
// stays), and every other byte that starts no well-formed character of standard UTF-8 (an encoded surrogate
// half included) becomes '?', as the Java side has always been given it.

// True when toStandardUtf8 would change the text, so that a caller can keep the VM's text in the common case.
bool needsStandardUtf8(const char* text, size_t length);

// The text in standard UTF-8 (see above); an empty string for null.
std::string toStandardUtf8(const char* text, size_t length);
std::string toStandardUtf8(const char* text);

// A VM text (NUL-terminated, may be null) in standard UTF-8: the text itself when it already is (no copy,
// nothing allocated: the common case, fit for an application's thread), else a converted copy it keeps.
// Valid while the VM's text is.
class StandardUtf8Text {
public:
    explicit StandardUtf8Text(const char* text);
    StandardUtf8Text(const StandardUtf8Text&) = delete;
    StandardUtf8Text& operator=(const StandardUtf8Text&) = delete;

    // Null for a null text.
    const char* get() const { return m_converted ? m_copy.c_str() : m_text; }

private:
    const char* m_text;
    std::string m_copy;
    bool m_converted;
};

// True when toModifiedUtf8 would change the text.
bool needsModifiedUtf8(const char* text, size_t length);

// The text as the VM takes it (see above); an empty string for null.
std::string toModifiedUtf8(const char* text, size_t length);
std::string toModifiedUtf8(const char* text);
// The same for a counted text (a name from the Collector); the text itself, shared, when nothing changes.
util::String toModifiedUtf8(const util::String& text);

}  // namespace java
}  // namespace technology
