/*
 * Checks how a rule of up to three text patterns is built and matched. A rule made from a sensor
 * record fills the second and third patterns and compares case-sensitively, while one made from
 * three pattern and kind pairs ignores case. A match needs an enabled rule and agreement of each
 * pattern compared. The call with two texts leaves the first pattern out of the comparison.
 */
#include "util/UrlMatchRule.h"

#include <gtest/gtest.h>

#include "agent/SensorPatterns.h"

namespace {

using util::String;
using util::UrlMatchRule;

TEST(UrlMatchRuleTest, FromSensorPatterns) {
    const agent::SensorPatterns record(true, String("/shop"), 1, String("id="), 3);
    const UrlMatchRule rule(record);
    EXPECT_TRUE(rule.isEnabled());
    EXPECT_STREQ("/shop", rule.getSecondPattern().c_str());
    EXPECT_EQ(1, rule.getSecondKind());
    EXPECT_STREQ("id=", rule.getThirdPattern().c_str());
    EXPECT_EQ(3, rule.getThirdKind());
    EXPECT_STREQ("", rule.getFirstPattern().c_str());

    EXPECT_TRUE(rule.matches(String("/shop/cart"), String("id=7")));
    EXPECT_TRUE(rule.matches(String("/shop/cart"), String("x=1&id=7")));
    EXPECT_FALSE(rule.matches(String("/Shop/cart"), String("id=7")));  // case-sensitive
    EXPECT_FALSE(rule.matches(String("/cart"), String("id=7")));
    EXPECT_FALSE(rule.matches(String("/shop/cart"), String("x=1")));
    // The record supplies no first pattern, and an empty pattern accepts whatever text stands in
    // its place.
    EXPECT_TRUE(rule.matches(String("anything"), String("/shop/cart"), String("id=7")));
    EXPECT_TRUE(rule.matches(String(), String("/shop"), String("id=")));

    agent::SensorPatterns disabledRecord = record;
    disabledRecord.m_enabled = false;
    const UrlMatchRule disabled(disabledRecord);
    EXPECT_FALSE(disabled.isEnabled());
    EXPECT_FALSE(disabled.matches(String("/shop/cart"), String("id=7")));
    EXPECT_FALSE(disabled.matches(String("x"), String("/shop/cart"), String("id=7")));
}

TEST(UrlMatchRuleTest, UnknownKindsMeanStarts) {
    // Kinds 0 and 9 are both stored as 1, the prefix test, so "/a" accepts "/a/b" but not "/b/a".
    const UrlMatchRule rule(agent::SensorPatterns(true, String("/a"), 0, String("q"), 9));
    EXPECT_EQ(1, rule.getSecondKind());
    EXPECT_EQ(1, rule.getThirdKind());
    EXPECT_TRUE(rule.matches(String("/a/b"), String("q=1")));
    EXPECT_FALSE(rule.matches(String("/b/a"), String("q=1")));
}

TEST(UrlMatchRuleTest, ThreePatternsIgnoreCase) {
    // Kind 4 wants the whole text, 2 its end and 3 a part of it: "webs" fails the first and
    // "Index.jspx" the second.
    const UrlMatchRule rule(true, String("Web"), 4, String(".JSP"), 2, String("Token"), 3);
    EXPECT_STREQ("web", rule.getFirstPattern().c_str());
    EXPECT_TRUE(rule.matches(String("WEB"), String("/x/Index.jsp"), String("a=1&TOKEN=2")));
    EXPECT_FALSE(rule.matches(String("webs"), String("/x/Index.jsp"), String("a=1&TOKEN=2")));
    EXPECT_FALSE(rule.matches(String("web"), String("/x/Index.jspx"), String("token")));
    // Succeeds although no text is given for the first pattern, "web".
    EXPECT_TRUE(rule.matches(String("/x/Index.jsp"), String("token")));
}

TEST(UrlMatchRuleTest, DefaultIsDisabledAndCopiesAreEqual) {
    UrlMatchRule rule;
    EXPECT_FALSE(rule.isEnabled());
    EXPECT_FALSE(rule.matches(String(), String()));
    const UrlMatchRule source(agent::SensorPatterns(true, String("/s"), 1, String(), 1));
    rule = source;
    const UrlMatchRule copy(rule);
    EXPECT_TRUE(copy.matches(String("/s/1"), String("anything")));
}

}  // namespace
