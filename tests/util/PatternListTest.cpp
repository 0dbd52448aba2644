/*
 * Checks how util::PatternList splits a comma-separated list of wildcard patterns, matches texts
 * against it and copies itself. toString(true) returns the text as it was given and
 * toString(false) the parsed items, so the two together show what parsing dropped.
 */
#include "util/PatternList.h"

#include <gtest/gtest.h>

using util::PatternList;
using util::String;

TEST(PatternList, ItemsAreTrimmedAndEmptyOnesDropped) {
    PatternList list(" com.example.* ,, *Servlet ,");
    // The commas make four parts, two of them empty, which leaves two patterns.
    EXPECT_EQ(2, list.getPatterns().size());
    EXPECT_STREQ("[ com.example.*, *Servlet ]", list.toString(false).c_str());
    EXPECT_STREQ(" com.example.* ,, *Servlet ,", list.toString(true).c_str());
    EXPECT_STREQ("[  ]", PatternList("").toString(false).c_str());
    // The cast selects the const char* constructor; a null text acts as an empty list.
    EXPECT_STREQ("[  ]", PatternList(static_cast<const char*>(nullptr)).toString(false).c_str());
}

TEST(PatternList, FindMatchIgnoresCaseAndTakesTheFirstInListOrder) {
    // "com.example.Foo" is listed literally, but the earlier "COM.EXAMPLE.*" wins and is returned
    // in the list's own spelling.
    PatternList list(String("org.*,COM.EXAMPLE.*,com.example.Foo,?x"));
    struct Case {
        const char* text;
        const char* match;
    };
    const Case cases[] = {
        {"com.example.Foo", "COM.EXAMPLE.*"},
        {"org.apache.Bar", "org.*"},
        {"ax", "?x"},
        {"axx", ""},
        {"net.other", ""},
        {"xcom.example.Foo", ""},  // whole text, not contains
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.match, list.findMatch(c.text).c_str()) << c.text;
        EXPECT_EQ(c.match[0] != '\0', list.matchesAny(c.text)) << c.text;
    }
}

TEST(PatternList, CopiesAreIndependent) {
    PatternList a("a*,b*");
    PatternList b(a);
    PatternList c("x");
    c = a;
    // Replaces the patterns after both copies were made; b and c must go on matching with the old
    // ones.
    a = PatternList("z");
    EXPECT_TRUE(b.matchesAny("apple"));
    EXPECT_TRUE(c.matchesAny("banana"));
    EXPECT_FALSE(a.matchesAny("apple"));
    EXPECT_STREQ("a*,b*", c.toString(true).c_str());
}
