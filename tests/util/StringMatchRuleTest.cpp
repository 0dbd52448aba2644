/*
 * Checks a rule that tests a text against a pattern in one of four ways: at the start, at the end,
 * anywhere, or as a whole, with or without regard to case. A table of rows drives the matching
 * itself, one test run per row. The remaining tests cover what a rule stores for each way of
 * building it, how unknown kind codes fall back to the start match, and that matching leaves the
 * caller's string unchanged.
 */
#include "util/StringMatchRule.h"

#include <gtest/gtest.h>

#include <string>

#include "util/String.h"

namespace {

using util::String;
using util::StringMatchRule;

// One row of the table: a rule's three settings, the text to test and the expected answer.
struct MatchCase {
    const char* pattern;
    int kind;
    bool ignoreCase;
    const char* text;
    bool expected;
};

class StringMatchRuleTableTest : public ::testing::TestWithParam<MatchCase> {};

// Runs once per table row. The message spells out the rule, so a failing row can be found without
// counting.
TEST_P(StringMatchRuleTableTest, Matches) {
    const MatchCase& c = GetParam();
    const StringMatchRule rule(c.pattern, c.kind, c.ignoreCase);
    EXPECT_EQ(rule.matches(c.text), c.expected)
        << StringMatchRule::kindName(c.kind) << " '" << c.pattern << "' "
        << (c.ignoreCase ? "(ignore case) " : "") << "on '" << c.text << "'";
}

// An empty pattern matches any text here as a start, end or contained part, but equals only the
// empty text. Codes 0 and 7 show the fallback to the start match: with code 7, "x" matches "xyz"
// and "y" does not.
INSTANTIATE_TEST_SUITE_P(Table, StringMatchRuleTableTest,
                         ::testing::Values(
                             // starts
                             MatchCase{"api.", 1, false, "api.shop.local", true},
                             MatchCase{"API.", 1, false, "api.shop.local", false},
                             MatchCase{"API.", 1, true, "api.shop.local", true},
                             MatchCase{"api.", 1, false, "ap", false}, MatchCase{"", 1, false, "", true},
                             MatchCase{"", 1, false, "anything", true},
                             MatchCase{"x", 7, false, "xyz", true},  // unknown codes start
                             MatchCase{"y", 7, false, "xyz", false}, MatchCase{"x", 0, false, "xyz", true},
                             // ends
                             MatchCase{"Shop.LOCAL", 2, true, "api.shop.local", true},
                             MatchCase{"Shop.LOCAL", 2, false, "api.shop.local", false},
                             MatchCase{"shop.local", 2, false, "api.shop.local", true},
                             MatchCase{"shop.local", 2, false, "local", false},
                             MatchCase{"", 2, false, "abc", true},
                             // contains
                             MatchCase{"shop", 3, false, "api.shop.local", true},
                             MatchCase{"SHOP", 3, false, "api.shop.local", false},
                             MatchCase{"SHOP", 3, true, "api.Shop.local", true},
                             MatchCase{"cart", 3, true, "api.shop.local", false},
                             MatchCase{"", 3, false, "", true}, MatchCase{"", 3, true, "abc", true},
                             // equals
                             MatchCase{"abc", 4, false, "abc", true},
                             MatchCase{"abc", 4, false, "ABC", false}, MatchCase{"abc", 4, true, "ABC", true},
                             MatchCase{"abc", 4, false, "abcd", false}, MatchCase{"", 4, false, "", true},
                             MatchCase{"", 4, false, "a", false}, MatchCase{"", 4, true, "a", false}));

TEST(StringMatchRuleTest, ConstructionForms) {
    const StringMatchRule byDefault;
    EXPECT_STREQ(byDefault.getPattern().c_str(), "");
    EXPECT_EQ(byDefault.getKind(), 1);
    EXPECT_FALSE(byDefault.isIgnoreCase());
    EXPECT_TRUE(byDefault.matches("anything"));

    // A rule that ignores case lowers its pattern when it is built, so getPattern() returns the
    // lowered text and not the one passed in.
    const StringMatchRule lowered("MiXeD", 3, true);
    EXPECT_STREQ(lowered.getPattern().c_str(), "mixed");

    for (int kind : {0, 1, 2, 3, 4, 5, -1, 7}) {
        // Codes outside 2 to 4 are stored as 1, so getKind() gives 1 for 5 as well as for -1.
        const int expected = (kind >= 2 && kind <= 4) ? kind : 1;
        const StringMatchRule created = StringMatchRule::create("Pat", kind);
        EXPECT_EQ(created.getKind(), expected) << kind;
        EXPECT_FALSE(created.isIgnoreCase());
        EXPECT_STREQ(created.getPattern().c_str(), "Pat");
        // Unlike create(), fromRecord() turns on ignoring case, which also lowers the stored
        // pattern.
        const StringMatchRule record = StringMatchRule::fromRecord("HOST.EXAMPLE", kind);
        EXPECT_EQ(record.getKind(), expected) << kind;
        EXPECT_TRUE(record.isIgnoreCase());
        EXPECT_STREQ(record.getPattern().c_str(), "host.example");
    }
    EXPECT_TRUE(StringMatchRule::fromRecord("HOST", 1).matches("Host.example"));

    StringMatchRule copy(lowered);
    EXPECT_EQ(copy.getKind(), 3);
    // Assignment must replace kind and pattern together; a leftover "mixed" would change what the
    // new kind matches.
    copy = byDefault;
    EXPECT_EQ(copy.getKind(), 1);
    EXPECT_STREQ(copy.getPattern().c_str(), "");
}

TEST(StringMatchRuleTest, KindNames) {
    EXPECT_STREQ(StringMatchRule::kindName(1), "starts");
    EXPECT_STREQ(StringMatchRule::kindName(2), "ends");
    EXPECT_STREQ(StringMatchRule::kindName(3), "contains");
    EXPECT_STREQ(StringMatchRule::kindName(4), "equals");
    EXPECT_STREQ(StringMatchRule::kindName(7), "starts");
}

TEST(StringMatchRuleTest, MatchingDoesNotChangeTheCallersText) {
    const String text("API.Shop");
    // Both strings share one buffer, so lowering the tested text in place would show through in
    // the first one.
    const String shared(text);
    EXPECT_TRUE(StringMatchRule("api", 1, true).matches(shared));
    EXPECT_STREQ(text.c_str(), "API.Shop");
}

}  // namespace
