/*
 * Tests a text against one pattern as prefix, suffix, substring or whole text. Case is handled by
 * lowercasing both sides: the pattern once at construction, the text on every match. The
 * comparisons themselves are therefore exact ones.
 */
#include "util/StringMatchRule.h"

namespace util {

int32_t StringMatchRule::normalizeKind(int kind) {
    return (kind == kEnds || kind == kContains || kind == kEquals) ? kind : kStarts;
}

StringMatchRule::StringMatchRule(const String& pattern, int kind, bool ignoreCase)
    : m_pattern(pattern), m_kind(normalizeKind(kind)), m_ignoreCase(ignoreCase) {
    // Only the rule's own copy changes, so getPattern returns "abc" for a rule built from "ABC".
    if (m_ignoreCase) {
        m_pattern.toLowerCase();
    }
}

StringMatchRule StringMatchRule::create(const String& pattern, int kind) {
    return StringMatchRule(pattern, kind, false);
}

StringMatchRule StringMatchRule::fromRecord(const String& text, int kindCode) {
    return StringMatchRule(text, kindCode, true);
}

bool StringMatchRule::matches(const String& text) const {
    String lowered;
    if (m_ignoreCase) {
        lowered = text;
        lowered.toLowerCase();
    }
    const String& subject = m_ignoreCase ? lowered : text;
    switch (m_kind) {
        case kContains:
            // The length test is needed because indexOf gives -1 on an empty text, and an empty
            // pattern has to match there too.
            return m_pattern.length() == 0 || subject.indexOf(m_pattern) >= 0;
        case kEquals:
            return subject.equals(m_pattern);
        case kEnds:
            return subject.endsWith(m_pattern);
        default:
            return subject.startsWith(m_pattern);
    }
}

const char* StringMatchRule::kindName(int kind) {
    switch (kind) {
        case kContains:
            return "contains";
        case kEquals:
            return "equals";
        case kEnds:
            return "ends";
        default:
            return "starts";
    }
}

}  // namespace util
