/*
 * Cuts a comma-separated text into patterns once, at construction, and answers wildcard queries
 * from the stored list. Both queries walk it front to back with the same matching options, so they
 * agree on what counts as a match.
 */
#include "util/PatternList.h"

#include "util/StringList.h"

namespace util {

PatternList::PatternList(const char* source) : m_source(source) {
    parse();
}

PatternList::PatternList(const String& source) : m_source(source) {
    parse();
}

void PatternList::parse() {
    StringList items;
    m_source.split(',', true, items);
    items.removeEmptyEntries();
    m_patterns = items;
}

String PatternList::findMatch(const String& text) const {
    for (const String& pattern : m_patterns) {
        if (text.matchesWildcard(pattern, true, false)) {
            return pattern;
        }
    }
    // Cannot be mistaken for a match, because parse keeps no empty pattern.
    return String();
}

bool PatternList::matchesAny(const String& text) const {
    for (const String& pattern : m_patterns) {
        if (text.matchesWildcard(pattern, true, false)) {
            return true;
        }
    }
    return false;
}

String PatternList::toString(bool asSource) const {
    return asSource ? m_source : m_patterns.toString();
}

}  // namespace util
