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

}  // namespace

std::size_t utf8CharLength(const char* text, std::size_t available) {
    if (available == 0) {
        return 0;
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text);
    if (b[0] < 0x80) {
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b[0] >= 0xC2 && b[0] <= 0xDF) {
        length = 2;
    } else if (b[0] >= 0xE0 && b[0] <= 0xEF) {
        length = 3;
        if (b[0] == 0xE0) {
            low = 0xA0;  // no overlong three-byte forms
        } else if (b[0] == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (b[0] >= 0xF0 && b[0] <= 0xF4) {
        length = 4;
        if (b[0] == 0xF0) {
            low = 0x90;  // no overlong four-byte forms
        } else if (b[0] == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (available < length || b[1] < low || b[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(b[i])) {
            return 0;
        }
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
    const std::size_t limit = size - 1;
    std::size_t written = 0;
    if (text != nullptr) {
        const std::size_t length = std::strlen(text);
        std::size_t i = 0;
        while (i < length) {
            std::size_t n = utf8CharLength(text + i, length - i);
            const char* piece = text + i;
            std::size_t pieceLength = n;
            if (n == 0) {
                piece = kReplacement;
                pieceLength = kReplacementLength;
                n = 1;
            }
            if (written + pieceLength > limit) {
                break;
            }
            std::memcpy(out + written, piece, pieceLength);
            written += pieceLength;
            i += n;
        }
    }
    out[written] = '\0';
}

String toValidUtf8(const String& text) {
    const char* bytes = text.c_str();
    const std::size_t length = static_cast<std::size_t>(text.length());
    if (isValidUtf8(bytes, length)) {
        return text;
    }
    String result;
    std::size_t i = 0;
    while (i < length) {
        const std::size_t n = utf8CharLength(bytes + i, length - i);
        if (n == 0) {
            result.append(kReplacement, static_cast<int>(kReplacementLength));
            ++i;
        } else {
            result.append(bytes + i, static_cast<int>(n));
            i += n;
        }
    }
    return result;
}

}  // namespace util
