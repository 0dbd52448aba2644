#pragma once

#include <stdint.h>

#include "util/String.h"

namespace util {

// A text with a kind (0, 1 or 2); users turn the kind into the bit mask (1 << kind) - 1. A plain record.
class TaggedString {
public:
    TaggedString() : m_text(), m_kind(0) {}
    TaggedString(const String& text, int32_t kind) : m_text(text), m_kind(kind) {}
    TaggedString(const TaggedString& other) = default;
    TaggedString& operator=(const TaggedString& other) {
        if (this != &other) {
            m_text = other.m_text;
            m_kind = other.m_kind;
        }
        return *this;
    }

    // Takes text over always and code as the kind only when it is 0, 1 or 2; tells whether the code was
    // valid.
    bool setFrom(int32_t code, const String& text) {
        m_text = text;
        if (code < 0 || code > 2) {
            return false;
        }
        m_kind = code;
        return true;
    }

    const String& getText() const { return m_text; }
    int32_t getKind() const { return m_kind; }

private:
    String m_text;
    int32_t m_kind;
};

}  // namespace util
