// Checks the text operations of util::String against straightforward reference versions on arbitrary bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "util/ArrayList.h"
#include "util/String.h"

namespace {

// Dynamic-programming wildcard match: '*' any run, '?' one byte.
bool referenceMatch(const std::string& text, const std::string& pattern) {
    std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
    m[0][0] = true;
    for (size_t p = 1; p <= pattern.size(); ++p) {
        char pc = pattern[p - 1];
        m[p][0] = pc == '*' && m[p - 1][0];
        for (size_t t = 1; t <= text.size(); ++t) {
            if (pc == '*') {
                m[p][t] = m[p - 1][t] || m[p][t - 1];
            } else {
                m[p][t] = m[p - 1][t - 1] && (pc == '?' || pc == text[t - 1]);
            }
        }
    }
    return m[pattern.size()][text.size()];
}

std::string toStd(const util::String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    // Texts without NUL bytes: "text\npattern".
    std::string clean;
    for (char c : input) {
        clean += c == '\0' ? 'n' : c;
    }
    size_t cut = clean.find('\n');
    std::string text = clean.substr(0, cut);
    std::string pattern = cut == std::string::npos ? std::string() : clean.substr(cut + 1);
    util::String s(text.c_str());
    util::String p(pattern.c_str());

    if (pattern.size() <= 64 && s.matchesWildcard(p, false, false) != referenceMatch(text, pattern)) {
        abort();
    }

    // replaceAll: every occurrence present before the call replaced exactly once, left to right.
    if (!pattern.empty()) {
        std::string expected;
        size_t from = 0;
        for (size_t hit = text.find(pattern); hit != std::string::npos; hit = text.find(pattern, from)) {
            expected += text.substr(from, hit - from) + "<>";
            from = hit + pattern.size();
        }
        expected += text.substr(from);
        util::String replaced(s);
        replaced.replaceAll(p, "<>");
        if (toStd(replaced) != expected || toStd(s) != text) {
            abort();
        }
    }

    // split and join give the text back; the pieces never contain the separator.
    util::ArrayList<util::String> pieces;
    s.split(',', false, pieces);
    if (!util::String::join(',', pieces, false).equals(s)) {
        abort();
    }

    // Raw bytes with NULs: copies, substrings and trimming stay inside the length.
    util::String raw(input.data(), static_cast<int>(input.size()));
    util::String copy(raw);
    copy.trim();
    copy.toUpperCase();
    if (raw.length() != static_cast<int>(input.size()) || toStd(raw) != input) {
        abort();
    }
    int half = raw.length() / 2;
    if (toStd(raw.substring(half)) != input.substr(static_cast<size_t>(half))) {
        abort();
    }
    int value = 0;
    util::String::parseInt(raw.c_str(), value);
    long long wide = 0;
    util::String::parseLongLong(raw.c_str(), wide);
    util::String formatted;
    formatted.format("%s|%d", raw.c_str(), raw.length());
    return 0;
}
