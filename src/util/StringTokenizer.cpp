/*
 * Walks a copy of the text from a moving position and cuts out one token at a time. A single scan
 * finds the bounds for both iteration and counting. Looking ahead stores those bounds without
 * moving the position, and taking the token uses them up, so repeated look-ahead skips nothing.
 */
#include "util/StringTokenizer.h"

#include <cstring>

#include "util/Exceptions.h"

namespace util {

StringTokenizer::StringTokenizer(const String& text, const String& delimiters, bool returnDelimiters,
                                 bool honourQuotes)
    : m_text(text),
      m_delimiters(delimiters),
      m_returnDelimiters(returnDelimiters),
      m_honourQuotes(honourQuotes) {}

bool StringTokenizer::isDelimiter(char c) const {
    const char* d = m_delimiters.c_str();
    const int n = m_delimiters.length();
    // The search covers the stored length, so a NUL byte can be a delimiter; with no delimiters
    // the whole text is one token.
    return n > 0 && std::memchr(d, c, static_cast<size_t>(n)) != nullptr;
}

void StringTokenizer::findToken(int32_t position, int32_t& start, int32_t& end) const {
    const char* text = m_text.c_str();
    const int32_t length = m_text.length();
    int32_t p = position;
    // With "a,,b" and "," this branch yields ",," as one token between "a" and "b"; without it the
    // run is skipped.
    if (p < length && m_returnDelimiters && isDelimiter(text[p])) {
        start = p;
        while (p < length && isDelimiter(text[p])) {
            ++p;
        }
        end = p;
        return;
    }
    while (p < length && isDelimiter(text[p])) {
        ++p;
    }
    start = p;
    char quote = 0;
    bool escaped = false;
    while (p < length) {
        const char c = text[p];
        if (m_honourQuotes) {
            if (c == '\\') {
                // The state lasts until the next backslash, not for one character, and it does not
                // protect delimiters.
                escaped = !escaped;
            } else if (!escaped && (c == '"' || c == '\'')) {
                if (quote == 0) {
                    quote = c;
                } else if (quote == c) {
                    quote = 0;
                }
            }
        }
        // Delimiters inside an open quote do not end the token, so an unclosed quote runs to the
        // end of the text.
        if (quote == 0 && isDelimiter(c)) {
            break;
        }
        ++p;
    }
    end = p;
}

bool StringTokenizer::hasMoreTokens() {
    if (m_position >= m_text.length()) {
        return false;
    }
    if (m_tokenStart >= 0) {
        return true;
    }
    int32_t start;
    int32_t end;
    findToken(m_position, start, end);
    // Only delimiters were left, as after "a" in "a,".
    if (start >= m_text.length()) {
        return false;
    }
    m_tokenStart = start;
    m_tokenEnd = end;
    return true;
}

String StringTokenizer::nextToken() {
    if (m_position >= m_text.length()) {
        m_tokenStart = m_tokenEnd = -1;
        throw OutOfRangeException();
    }
    int32_t start = m_tokenStart;
    int32_t end = m_tokenEnd;
    m_tokenStart = m_tokenEnd = -1;
    if (start < 0) {
        findToken(m_position, start, end);
        if (start >= m_text.length()) {
            throw OutOfRangeException();
        }
    }
    // The delimiter at end stays unread, so the next scan can skip it or return it.
    m_position = end;
    return m_text.substring(start, end);
}

int StringTokenizer::countTokens() const {
    int count = 0;
    int32_t position = 0;
    const int32_t length = m_text.length();
    while (position < length) {
        int32_t start;
        int32_t end;
        findToken(position, start, end);
        if (start >= length) {
            break;
        }
        ++count;
        // A found token has at least one byte, so the position advances on every pass and the loop
        // ends.
        position = end;
    }
    return count;
}

}  // namespace util
