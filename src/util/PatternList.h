#pragma once

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

// A comma-separated list of wildcard patterns built from one text: the items are trimmed and empty ones left
// out.
class PatternList {
public:
    PatternList() = default;
    explicit PatternList(const char* source);
    explicit PatternList(const String& source);
    PatternList(const PatternList& other) = default;
    PatternList& operator=(const PatternList& other) = default;
    ~PatternList() = default;

    // A copy of the first pattern, in list order, that matches the whole text ignoring case; empty when none.
    String findMatch(const String& text) const;
    bool matchesAny(const String& text) const;
    // The source text (asSource) or the list form "[ a, b ]".
    String toString(bool asSource) const;

    const String& getSource() const { return m_source; }
    const ArrayList<String>& getPatterns() const { return m_patterns; }

private:
    void parse();

    String m_source;
    ArrayList<String> m_patterns;
};

}  // namespace util
