/*
 * Checks how a string is split into tokens under four settings: the text, the delimiter set,
 * whether delimiter runs come back as tokens, and whether quotes protect delimiters. A table of
 * cases drives one parameterized test, which reads each input through two separate tokenizers,
 * once with hasMoreTokens before each read and once without. Two further tests cover state: asking
 * for more must not consume a token, and copies must advance independently.
 */
#include "util/StringTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using util::String;
using util::StringTokenizer;

// The name becomes the suffix of the generated test name, so it must be unique in the table and
// hold only letters, digits and underscores. With returnDelimiters set, tokens must list the
// delimiter runs too, because countTokens is compared with its size.
struct TokenCase {
    const char* name;
    const char* text;
    const char* delimiters;
    bool returnDelimiters;
    bool honourQuotes;
    std::vector<std::string> tokens;
};

class StringTokenizerTableTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(StringTokenizerTableTest, SplitsAsExpected) {
    const TokenCase& c = GetParam();
    StringTokenizer tokenizer(c.text, c.delimiters, c.returnDelimiters, c.honourQuotes);
    EXPECT_EQ(tokenizer.countTokens(), static_cast<int>(c.tokens.size()));
    std::vector<std::string> got;
    while (tokenizer.hasMoreTokens()) {
        got.push_back(tokenizer.nextToken().c_str());
    }
    EXPECT_EQ(got, c.tokens);
    EXPECT_FALSE(tokenizer.hasMoreTokens());
    EXPECT_THROW(tokenizer.nextToken(), util::OutOfRangeException);
    EXPECT_EQ(tokenizer.countTokens(), static_cast<int>(c.tokens.size()));  // independent of the position

    // nextToken alone, without hasMoreTokens in front, yields the same tokens.
    StringTokenizer direct(c.text, c.delimiters, c.returnDelimiters, c.honourQuotes);
    for (const std::string& token : c.tokens) {
        EXPECT_STREQ(direct.nextToken().c_str(), token.c_str());
    }
    EXPECT_THROW(direct.nextToken(), util::OutOfRangeException);
}

// Cases are C++ literals, so escapes need unpacking. In escaped_quote_does_not_open the text is
// a\"b c: the backslash disarms the quote and the space splits. In double_backslash_ends_escape
// the text starts with \\", where the backslashes pair up, so the quote opens and its space stays
// inside the token. Quotes and backslashes remain in the tokens.
INSTANTIATE_TEST_SUITE_P(
    Table, StringTokenizerTableTest,
    ::testing::Values(
        TokenCase{"empty_runs_skipped", "a,,b", ",", false, false, {"a", "b"}},
        TokenCase{"delimiter_runs_returned", "a,,b", ",", true, false, {"a", ",,", "b"}},
        TokenCase{"several_delimiters", " a;b c ", " ;", false, false, {"a", "b", "c"}},
        TokenCase{"several_delimiters_returned", " a;b ", " ;", true, false, {" ", "a", ";", "b", " "}},
        TokenCase{"leading_and_trailing", ",a,", ",", false, false, {"a"}},
        TokenCase{"no_delimiter", "abc", ",", false, false, {"abc"}},
        TokenCase{"empty_text", "", ",", false, false, {}},
        TokenCase{"delimiters_only", ",,,", ",", false, false, {}},
        TokenCase{"delimiters_only_returned", ",,,", ",", true, false, {",,,"}},
        TokenCase{"double_quotes", "x=\"a b\" c", " ", false, true, {"x=\"a b\"", "c"}},
        TokenCase{"quotes_ignored", "x=\"a b\" c", " ", false, false, {"x=\"a", "b\"", "c"}},
        TokenCase{"single_quotes", "'a b' 'c'", " ", false, true, {"'a b'", "'c'"}},
        TokenCase{"other_quote_inside", "\"it's here\" x", " ", false, true, {"\"it's here\"", "x"}},
        TokenCase{"unclosed_quote_runs_to_end", "a \"b c d", " ", false, true, {"a", "\"b c d"}},
        TokenCase{"escaped_quote_does_not_open", "a\\\"b c", " ", false, true, {"a\\\"b", "c"}},
        TokenCase{"double_backslash_ends_escape", "\\\\\"b c\"", " ", false, true, {"\\\\\"b c\""}},
        TokenCase{"escape_inside_quotes", "\"a\\\" b\" c", " ", false, true, {"\"a\\\" b\" c"}},
        TokenCase{"quotes_with_returned_delimiters", "k='a,b',c", ",", true, true, {"k='a,b'", ",", "c"}}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(StringTokenizerTest, HasMoreTokensTwiceKeepsTheToken) {
    StringTokenizer tokenizer("one two", " ", false, false);
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    EXPECT_STREQ(tokenizer.nextToken().c_str(), "one");
    EXPECT_STREQ(tokenizer.nextToken().c_str(), "two");
    EXPECT_FALSE(tokenizer.hasMoreTokens());
}

TEST(StringTokenizerTest, CopiesKeepTheirOwnPosition) {
    StringTokenizer a("x y z", " ", false, false);
    a.nextToken();
    StringTokenizer b(a);
    EXPECT_STREQ(b.nextToken().c_str(), "y");
    EXPECT_STREQ(a.nextToken().c_str(), "y");
    StringTokenizer c("q", " ", false, false);
    // c must take over both text and position: b has already read "y", so "z" comes next and "q"
    // is gone.
    c = b;
    EXPECT_STREQ(c.nextToken().c_str(), "z");
    // The reference keeps compilers from warning about a plain c = c.
    const auto& cAlias = c;
    c = cAlias;  // self-assignment
    EXPECT_FALSE(c.hasMoreTokens());
}

}  // namespace
