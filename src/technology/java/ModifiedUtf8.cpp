#include "technology/java/ModifiedUtf8.h"

#include <cstdint>
#include <cstring>

#include "metrics/Utf8Text.h"

namespace technology {
namespace java {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kReplacementLength = 3;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The UTF-16 unit of the three-byte sequence at p (n bytes remain) when it encodes a surrogate half, else -1.
int32_t surrogateAt(const unsigned char* p, size_t n) {
    if (n < 3 || p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || !isContinuation(p[2])) {
        return -1;
    }
    return static_cast<int32_t>(0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
}

// Writes the four-byte sequence of a code point above U+FFFF into out.
void encodeFour(uint32_t codePoint, char out[4]) {
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
}

// Writes the surrogate pair of a code point above U+FFFF, each half a three-byte sequence, into out.
void encodePair(uint32_t codePoint, char out[6]) {
    const uint32_t v = codePoint - 0x10000;
    const uint32_t units[2] = {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)};
    for (int k = 0; k < 2; ++k) {
        out[3 * k] = static_cast<char>(0xE0 | (units[k] >> 12));
        out[3 * k + 1] = static_cast<char>(0x80 | ((units[k] >> 6) & 0x3F));
        out[3 * k + 2] = static_cast<char>(0x80 | (units[k] & 0x3F));
    }
}

// The code point of the well-formed four-byte sequence at p.
uint32_t decodeFour(const unsigned char* p) {
    return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
}

// One step of a conversion at position i: how many input bytes it takes, and what it writes in their place
// (kept: the input bytes themselves).
struct Step {
    size_t taken = 0;
    bool kept = true;
    const char* bytes = nullptr;
    size_t length = 0;
    char buffer[6] = {};
};

// Modified UTF-8 towards standard UTF-8.
void standardStep(const unsigned char* p, size_t remaining, Step& step) {
    const unsigned char lead = p[0];
    if (lead == 0 || (lead == 0xC0 && remaining >= 2 && p[1] == 0x80)) {
        step = Step{lead == 0 ? size_t{1} : size_t{2}, false, kReplacement, kReplacementLength, {}};
        return;
    }
    const int32_t unit = surrogateAt(p, remaining);
    if (unit >= 0) {
        const int32_t low = unit <= 0xDBFF ? surrogateAt(p + 3, remaining - 3) : -1;
        if (low >= 0xDC00) {
            step.taken = 6;
            step.kept = false;
            encodeFour(0x10000 + ((static_cast<uint32_t>(unit - 0xD800) << 10) |
                                  static_cast<uint32_t>(low - 0xDC00)),
                       step.buffer);
            step.bytes = step.buffer;
            step.length = 4;
        } else {
            // A half without its partner has no character in standard UTF-8.
            step = Step{3, false, kReplacement, kReplacementLength, {}};
        }
        return;
    }
    const size_t n = util::utf8CharLength(reinterpret_cast<const char*>(p), remaining);
    if (n > 0) {
        step = Step{n, true, nullptr, 0, {}};
    } else {
        step = Step{1, false, kReplacement, kReplacementLength, {}};
    }
}

// Standard UTF-8 towards modified UTF-8.
void modifiedStep(const unsigned char* p, size_t remaining, Step& step) {
    if (p[0] == 0) {
        step = Step{1, false, "\xC0\x80", 2, {}};
        return;
    }
    if (p[0] == 0xC0 && remaining >= 2 && p[1] == 0x80) {
        // Java's own NUL passes.
        step = Step{2, true, nullptr, 0, {}};
        return;
    }
    const size_t n = util::utf8CharLength(reinterpret_cast<const char*>(p), remaining);
    if (n == 4) {
        step.taken = 4;
        step.kept = false;
        encodePair(decodeFour(p), step.buffer);
        step.bytes = step.buffer;
        step.length = 6;
    } else if (n > 0) {
        step = Step{n, true, nullptr, 0, {}};
    } else {
        step = Step{1, false, "?", 1, {}};
    }
}

// Walks the text with one kind of step and hands the result to sink(bytes, length) in runs (unchanged input
// in one piece). Answers whether anything changed; with stopAtChange the walk ends at the first change.
template <typename StepFunction, typename Sink>
bool convert(const char* text, size_t length, StepFunction stepAt, bool stopAtChange, Sink sink) {
    if (text == nullptr) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    bool changed = false;
    size_t run = 0;
    size_t i = 0;
    Step step;
    while (i < length) {
        if (p[i] >= 0x01 && p[i] < 0x80) {
            ++i;
            continue;
        }
        stepAt(p + i, length - i, step);
        if (!step.kept) {
            if (stopAtChange) {
                return true;
            }
            changed = true;
            if (i > run) {
                sink(text + run, i - run);
            }
            sink(step.bytes, step.length);
            run = i + step.taken;
        }
        i += step.taken;
    }
    if (length > run) {
        sink(text + run, length - run);
    }
    return changed;
}

void ignore(const char*, size_t) {}

template <typename StepFunction>
std::string converted(const char* text, size_t length, StepFunction stepAt) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    out.reserve(length);
    convert(text, length, stepAt, false, [&out](const char* bytes, size_t n) { out.append(bytes, n); });
    return out;
}

}  // namespace

bool needsStandardUtf8(const char* text, size_t length) {
    return convert(text, length, standardStep, true, ignore);
}

std::string toStandardUtf8(const char* text, size_t length) {
    return converted(text, length, standardStep);
}

std::string toStandardUtf8(const char* text) {
    return text == nullptr ? std::string() : toStandardUtf8(text, std::strlen(text));
}

StandardUtf8Text::StandardUtf8Text(const char* text) : m_text(text), m_converted(false) {
    if (text != nullptr) {
        const size_t length = std::strlen(text);
        if (needsStandardUtf8(text, length)) {
            m_copy = toStandardUtf8(text, length);
            m_converted = true;
        }
    }
}

bool needsModifiedUtf8(const char* text, size_t length) {
    return convert(text, length, modifiedStep, true, ignore);
}

std::string toModifiedUtf8(const char* text, size_t length) {
    return converted(text, length, modifiedStep);
}

std::string toModifiedUtf8(const char* text) {
    return text == nullptr ? std::string() : toModifiedUtf8(text, std::strlen(text));
}

util::String toModifiedUtf8(const util::String& text) {
    const size_t length = static_cast<size_t>(text.length());
    if (!needsModifiedUtf8(text.c_str(), length)) {
        return text;
    }
    const std::string converted = toModifiedUtf8(text.c_str(), length);
    return util::String(converted.data(), static_cast<int>(converted.size()));
}

}  // namespace java
}  // namespace technology
