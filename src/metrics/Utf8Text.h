#pragma once

#include <cstddef>

#include "util/String.h"

namespace util {

// Texts that the host metrics hand to the Collector's text cache must be valid UTF-8: one odd interface or
// mount name must not make a whole event fail. These helpers replace every byte that does not start or
// continue a well-formed character (overlong forms, surrogates and values above U+10FFFF included) by
// U+FFFD, and cut texts only between characters.

// Length of the well-formed character at text (1 to 4), or 0 when the bytes there do not form one. At most
// available bytes are looked at.
std::size_t utf8CharLength(const char* text, std::size_t available);

// True when the length bytes of text are well-formed UTF-8.
bool isValidUtf8(const char* text, std::size_t length);

// Copies the NUL-terminated text (null is empty) into out as valid UTF-8, cut at a character boundary so
// that it fits with its terminating NUL into size bytes (size > 0).
void copyUtf8Bounded(char* out, std::size_t size, const char* text);

// The text as valid UTF-8; shares text when it already is.
String toValidUtf8(const String& text);

// The length bytes at bytes as valid UTF-8 of at most maxBytes bytes, cut between characters. With
// dropCutTail the bytes are known to be cut from a longer text: a well-formed beginning of a character at
// their end is left out instead of being replaced.
String toValidUtf8(const char* bytes, std::size_t length, std::size_t maxBytes, bool dropCutTail);

}  // namespace util
