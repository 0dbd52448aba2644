#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// Splits a text into tokens at delimiter characters. Optionally a run of delimiters is a token of its own,
// and optionally quoted passages ("..." or '...') keep their delimiters; a backslash toggles an escape
// state in which quotes neither open nor close a passage. Quotes and backslashes stay in the tokens.
class StringTokenizer {
public:
    StringTokenizer(const String& text, const String& delimiters, bool returnDelimiters = false,
                    bool honourQuotes = false);
    StringTokenizer(const StringTokenizer& other) = default;
    StringTokenizer& operator=(const StringTokenizer& other) = default;

    // Whether another token follows the current position (its bounds are kept for nextToken).
    bool hasMoreTokens();
    // The next token; none left throws OutOfRangeException "Out of range".
    String nextToken();
    // The number of tokens of the whole text, independent of the position.
    int countTokens() const;

private:
    bool isDelimiter(char c) const;
    // Bounds of the token found from position; start == length when there is none.
    void findToken(int32_t position, int32_t& start, int32_t& end) const;

    String m_text;
    String m_delimiters;
    bool m_returnDelimiters;
    bool m_honourQuotes;
    int32_t m_position = 0;
    int32_t m_tokenStart = -1;
    int32_t m_tokenEnd = -1;
};

}  // namespace util
