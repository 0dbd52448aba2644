#pragma once

#include <cstddef>
#include <string>

namespace technology {
namespace java {

// Texts the VM hands out (names, signatures, the characters of strings through the UTF functions) are
// modified UTF-8: NUL is written as C0 80 and a character outside the basic plane as its UTF-16 surrogate
// pair, each half a three-byte sequence. The Collector and the file system expect standard UTF-8.

// Rewrites the `length` bytes at `text` into standard UTF-8 in place and answers the new length (never more
// than `length`; the conversion only ever shrinks a text). C0 80 becomes a NUL byte, a well-formed surrogate
// pair its four-byte sequence, a lone surrogate U+FFFD; every other byte stays as it is. Writes no
// terminator. Allocates nothing, so it serves on an application's thread and inside VM callbacks.
size_t toStandardUtf8InPlace(char* text, size_t length);

// The same for a NUL-terminated text the caller owns (a VM text before it is given back), terminated again
// after the conversion; a C0 80 inside ends the text there. Answers text (null stays null).
char* toStandardUtf8InPlace(char* text);

// The same for a NUL-terminated text, into a new string (an empty one for null).
std::string toStandardUtf8(const char* text);
std::string toStandardUtf8(const char* text, size_t length);

// True when the text holds a sequence that toStandardUtf8 rewrites (C0 80 or a surrogate half), so that a
// caller can keep the text it has in the common case.
bool needsStandardUtf8(const char* text, size_t length);

// The text as modified UTF-8 (what NewStringUTF takes): valid one- to three-byte sequences are kept,
// four-byte sequences become their UTF-16 surrogate pair (two three-byte sequences), and every other byte
// becomes '?'.
std::string toModifiedUtf8(const char* text);

}  // namespace java
}  // namespace technology
