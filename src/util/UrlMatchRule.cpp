/*
 * Combines an on/off switch with text rules into one verdict. The constructors turn patterns and
 * kind codes into StringMatchRule members, and the matches overloads just read them.
 */
#include "util/UrlMatchRule.h"

namespace util {

UrlMatchRule::UrlMatchRule(bool enabled, const String& firstPattern, int32_t firstKind,
                           const String& secondPattern, int32_t secondKind, const String& thirdPattern,
                           int32_t thirdKind)
    : m_enabled(enabled),
      m_second(StringMatchRule::fromRecord(secondPattern, secondKind)),
      m_third(StringMatchRule::fromRecord(thirdPattern, thirdKind)),
      m_first(StringMatchRule::fromRecord(firstPattern, firstKind)) {}

// The record's pattern1 feeds the second rule and its pattern2 the third, so the numbers in the
// names are shifted by one.
UrlMatchRule::UrlMatchRule(const agent::SensorPatterns& patterns)
    : m_enabled(patterns.m_enabled),
      m_second(StringMatchRule::create(patterns.m_pattern1, patterns.m_matchKind1)),
      m_third(StringMatchRule::create(patterns.m_pattern2, patterns.m_matchKind2)),
      m_first() {}

// A rule that is off matches nothing, whatever its patterns are.
bool UrlMatchRule::matches(const String& second, const String& third) const {
    return m_enabled && m_second.matches(second) && m_third.matches(third);
}

bool UrlMatchRule::matches(const String& first, const String& second, const String& third) const {
    return m_enabled && m_first.matches(first) && m_second.matches(second) && m_third.matches(third);
}

}  // namespace util
