#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// One text condition: a pattern, a match kind and a case flag. Lists of rules are tested in order and the
// first rule that matches decides.
class StringMatchRule {
public:
    static constexpr int32_t kStarts = 1;
    static constexpr int32_t kEnds = 2;
    static constexpr int32_t kContains = 3;
    static constexpr int32_t kEquals = 4;

    // Empty pattern, starts, case-sensitive.
    StringMatchRule() = default;
    // Kind codes other than 2, 3 and 4 become 1 (starts); with ignoreCase the pattern is kept lowercased.
    StringMatchRule(const String& pattern, int kind, bool ignoreCase);
    StringMatchRule(const StringMatchRule& other) = default;
    StringMatchRule& operator=(const StringMatchRule& other) = default;

    // A case-sensitive rule.
    static StringMatchRule create(const String& pattern, int kind);
    // A rule from a configuration record {text, kind code}: always case-insensitive.
    static StringMatchRule fromRecord(const String& text, int kindCode);

    bool matches(const String& text) const;

    const String& getPattern() const { return m_pattern; }
    int32_t getKind() const { return m_kind; }
    bool isIgnoreCase() const { return m_ignoreCase; }

    // "starts", "ends", "contains" or "equals"; unknown codes are "starts".
    static const char* kindName(int kind);

private:
    static int32_t normalizeKind(int kind);

    String m_pattern;
    int32_t m_kind = kStarts;
    bool m_ignoreCase = false;
};

}  // namespace util
