#pragma once

#include <cstdint>

#include "agent/SensorPatterns.h"
#include "util/String.h"
#include "util/StringMatchRule.h"

namespace util {

// An on/off switch with three text conditions on the parts of a URL. The two-part test checks the second and
// third rules, the three-part test the first rule too (first, second, third: the first failure decides).
class UrlMatchRule {
public:
    // Disabled; three empty "starts" rules, case-sensitive.
    UrlMatchRule() = default;
    // The three rules case-insensitive (patterns kept lowercased); unknown kind codes mean "starts".
    UrlMatchRule(bool enabled, const String& firstPattern, int32_t firstKind, const String& secondPattern,
                 int32_t secondKind, const String& thirdPattern, int32_t thirdKind);
    // Enabled as the record says; second and third rules from its two patterns, case-sensitive; the first
    // rule is an empty "starts" rule that matches every text.
    explicit UrlMatchRule(const agent::SensorPatterns& patterns);
    UrlMatchRule(const UrlMatchRule& other) = default;
    UrlMatchRule& operator=(const UrlMatchRule& other) = default;

    bool matches(const String& second, const String& third) const;
    bool matches(const String& first, const String& second, const String& third) const;

    bool isEnabled() const { return m_enabled; }
    const String& getFirstPattern() const { return m_first.getPattern(); }
    int32_t getFirstKind() const { return m_first.getKind(); }
    const String& getSecondPattern() const { return m_second.getPattern(); }
    int32_t getSecondKind() const { return m_second.getKind(); }
    const String& getThirdPattern() const { return m_third.getPattern(); }
    int32_t getThirdKind() const { return m_third.getKind(); }

private:
    bool m_enabled = false;
    StringMatchRule m_second;
    StringMatchRule m_third;
    StringMatchRule m_first;
};

}  // namespace util
