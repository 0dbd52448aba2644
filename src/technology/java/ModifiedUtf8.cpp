#include "technology/java/ModifiedUtf8.h"

#include <cstdint>
#include <cstring>

namespace technology {
namespace java {

namespace {

// Appends the modified UTF-8 of one code point.
void appendModified(std::string& out, uint32_t codePoint) {
    if (codePoint >= 0x10000) {
        const uint32_t v = codePoint - 0x10000;
        appendModified(out, 0xD800 + (v >> 10));
        appendModified(out, 0xDC00 + (v & 0x3FF));
    } else if (codePoint >= 0x800) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint >= 0x80 || codePoint == 0) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(codePoint));
    }
}

// The UTF-16 unit of a three-byte sequence at p (n bytes remain), or -1 when there is none.
int32_t threeByteUnit(const unsigned char* p, size_t n) {
    if (n < 3 || (p[0] & 0xF0) != 0xE0 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) {
        return -1;
    }
    return static_cast<int32_t>(((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
}

bool isHighSurrogate(int32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(int32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

size_t toStandardUtf8InPlace(char* text, size_t length) {
    if (text == nullptr) {
        return 0;
    }
    auto* p = reinterpret_cast<unsigned char*>(text);
    size_t in = 0;
    size_t out = 0;
    while (in < length) {
        const unsigned char lead = p[in];
        if (lead == 0xC0 && in + 1 < length && p[in + 1] == 0x80) {
            p[out++] = 0;
            in += 2;
            continue;
        }
        if (lead == 0xED) {
            const int32_t unit = threeByteUnit(p + in, length - in);
            if (isHighSurrogate(unit)) {
                const int32_t low = threeByteUnit(p + in + 3, length - in - 3);
                if (isLowSurrogate(low)) {
                    const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(unit - 0xD800) << 10) |
                                                   static_cast<uint32_t>(low - 0xDC00));
                    p[out++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
                    p[out++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                    p[out++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                    p[out++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                    in += 6;
                    continue;
                }
            }
            if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                // A half without its partner has no character in standard UTF-8.
                p[out++] = 0xEF;
                p[out++] = 0xBF;
                p[out++] = 0xBD;
                in += 3;
                continue;
            }
        }
        p[out++] = lead;
        ++in;
    }
    return out;
}

char* toStandardUtf8InPlace(char* text) {
    if (text != nullptr) {
        text[toStandardUtf8InPlace(text, std::strlen(text))] = '\0';
    }
    return text;
}

bool needsStandardUtf8(const char* text, size_t length) {
    if (text == nullptr) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length; ++i) {
        if (p[i] == 0xC0 && i + 1 < length && p[i + 1] == 0x80) {
            return true;
        }
        if (p[i] == 0xED) {
            const int32_t unit = threeByteUnit(p + i, length - i);
            if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
                return true;
            }
        }
    }
    return false;
}

std::string toStandardUtf8(const char* text, size_t length) {
    if (text == nullptr) {
        return std::string();
    }
    std::string out(text, length);
    out.resize(toStandardUtf8InPlace(&out[0], out.size()));
    return out;
}

std::string toStandardUtf8(const char* text) {
    return text == nullptr ? std::string() : toStandardUtf8(text, std::strlen(text));
}

std::string toModifiedUtf8(const char* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t length = std::strlen(text);
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // A sequence of UTF-8: its length, the smallest value it may carry, and its continuation bytes.
        size_t n = 0;
        uint32_t value = 0;
        uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            n = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            n = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            n = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        }
        bool valid = n != 0 && i + n <= length;
        for (size_t k = 1; valid && k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                valid = false;
            } else {
                value = (value << 6) | (p[i + k] & 0x3F);
            }
        }
        // The two-byte form of NUL is Java's own and passes; other overlong forms, surrogates and values past
        // the last code point do not.
        const bool javaNul = n == 2 && value == 0;
        if (valid && (value >= minimum || javaNul) && value <= 0x10FFFF &&
            (value < 0xD800 || value > 0xDFFF)) {
            appendModified(out, value);
            i += n;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

}  // namespace java
}  // namespace technology
