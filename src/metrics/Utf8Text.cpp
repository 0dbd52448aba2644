#include "metrics/Utf8Text.h"

#include <cstdint>
#include <cstring>

namespace util {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kReplacementLength = 3;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the character a lead byte starts (0 for a byte that starts none) and the range its second byte
// must lie in.
std::size_t leadLength(unsigned char lead, unsigned char& low, unsigned char& high) {
    low = 0x80;
    high = 0xBF;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong three-byte forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) {
            low = 0x90;  // no overlong four-byte forms
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
        return 4;
    }
    return 0;
}

// Whether the first count bytes at b may begin a character whose second byte lies in [low, high].
bool wellFormedPrefix(const unsigned char* b, std::size_t count, unsigned char low, unsigned char high) {
    if (count >= 2 && (b[1] < low || b[1] > high)) {
        return false;
    }
    for (std::size_t i = 2; i < count; ++i) {
        if (!isContinuation(b[i])) {
            return false;
        }
    }
    return true;
}

// True when the available bytes at text are the well-formed beginning of a longer character.
bool isCutCharacter(const char* text, std::size_t available) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    unsigned char low;
    unsigned char high;
    const std::size_t length = available > 0 ? leadLength(b[0], low, high) : 0;
    return available < length && wellFormedPrefix(b, available, low, high);
}

// Hands the length bytes of text to sink(piece, pieceLength) as valid UTF-8: each well-formed character as it
// is, each other byte as U+FFFD. Stops before a piece that would take the output beyond maxBytes and, with
// dropCutTail, at a well-formed beginning of a character that the end of the bytes cut off. Returns the
// number of bytes handed over.
template <typename Sink>
std::size_t forEachValidPiece(const char* text, std::size_t length, std::size_t maxBytes, bool dropCutTail,
                              Sink sink) {
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < length) {
        std::size_t n = utf8CharLength(text + i, length - i);
        const char* piece = text + i;
        std::size_t pieceLength = n;
        if (n == 0) {
            if (dropCutTail && isCutCharacter(text + i, length - i)) {
                break;
            }
            piece = kReplacement;
            pieceLength = kReplacementLength;
            n = 1;
        }
        if (pieceLength > maxBytes - written) {
            break;
        }
        sink(piece, pieceLength);
        written += pieceLength;
        i += n;
    }
    return written;
}

}  // namespace

std::size_t utf8CharLength(const char* text, std::size_t available) {
    if (available == 0) {
        return 0;
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    unsigned char low;
    unsigned char high;
    const std::size_t length = leadLength(b[0], low, high);
    if (length == 0 || available < length || !wellFormedPrefix(b, length, low, high)) {
        return 0;
    }
    return length;
}

bool isValidUtf8(const char* text, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        const std::size_t n = utf8CharLength(text + i, length - i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

void copyUtf8Bounded(char* out, std::size_t size, const char* text) {
    if (size == 0) {
        return;
    }
    std::size_t written = 0;
    if (text != nullptr) {
        char* cursor = out;
        written = forEachValidPiece(text, std::strlen(text), size - 1, false,
                                    [&cursor](const char* piece, std::size_t pieceLength) {
                                        std::memcpy(cursor, piece, pieceLength);
                                        cursor += pieceLength;
                                    });
    }
    out[written] = '\0';
}

String toValidUtf8(const String& text) {
    const char* bytes = text.c_str();
    const std::size_t length = static_cast<std::size_t>(text.length());
    if (isValidUtf8(bytes, length)) {
        return text;
    }
    return toValidUtf8(bytes, length, SIZE_MAX, false);
}

String toValidUtf8(const char* bytes, std::size_t length, std::size_t maxBytes, bool dropCutTail) {
    if (length <= maxBytes && isValidUtf8(bytes, length)) {
        return String(bytes, static_cast<int>(length));
    }
    String result;
    forEachValidPiece(bytes, length, maxBytes, dropCutTail,
                      [&result](const char* piece, std::size_t pieceLength) {
                          result.append(piece, static_cast<int>(pieceLength));
                      });
    return result;
}

}  // namespace util
