#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

// How the JavaScript agent is injected into a page: a kind and, for the insert kinds, the text the agent is
// inserted before or after. A plain value.
class InjectionBehavior {
public:
    static constexpr int32_t kNoInjection = 0;
    static constexpr int32_t kAutomatic = 1;
    static constexpr int32_t kBefore = 2;
    static constexpr int32_t kAfter = 3;
    static constexpr int32_t kBlock = 4;

    // No injection, empty text.
    InjectionBehavior() = default;
    InjectionBehavior(int32_t kind, const util::String& text) : m_kind(kind), m_text(text) {}

    // True for automatic, before and after.
    bool isInjecting() const { return m_kind == kAutomatic || m_kind == kBefore || m_kind == kAfter; }
    // "noop", "auto", "before '<text>'", "after '<text>'", "block", or "(faulty InjectionBehavior)".
    util::String toString() const;

    int32_t getKind() const { return m_kind; }
    const util::String& getText() const { return m_text; }

    int32_t m_kind = kNoInjection;
    util::String m_text;
};

}  // namespace agent
