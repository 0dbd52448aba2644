#pragma once

#include <string>

#include "metrics/Utf8Text.h"

namespace testsupport {

// Well-formed standard UTF-8 without a NUL byte: what every text towards the Collector must be.
inline bool isWireText(const std::string& text) {
    return util::isValidUtf8(text.data(), text.size()) && text.find('\0') == std::string::npos;
}

// Well-formed modified UTF-8: no 00 byte and no four-byte sequence; C0 80 and surrogate halves as three-byte
// sequences are its own.
inline bool isVmText(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        if (p[i] == 0xC0 && i + 1 < text.size() && p[i + 1] == 0x80) {
            i += 2;
            continue;
        }
        if (p[i] == 0xED && i + 2 < text.size() && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF &&
            (p[i + 2] & 0xC0) == 0x80) {
            i += 3;
            continue;
        }
        const size_t n = util::utf8CharLength(text.data() + i, text.size() - i);
        if (n == 0 || n == 4 || p[i] == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace testsupport
