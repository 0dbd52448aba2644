/*
 * Checks a string map with typed getters: integers, booleans and strings, each with a default for
 * an absent entry. The getters parse the stored text on request, so the tables put one text after
 * another under the same key and read it back. The rest covers writing integers as text, the
 * printed form and copying one map into another.
 */
#include "util/Properties.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(const util::String& s) {
    // Uses the stored length, so a comparison covers the whole string even if it contains a NUL.
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

TEST(PropertiesTest, GetIntTable) {
    struct Case {
        const char* value;
        int expected;
    };
    const int kDefault = -99;
    // The prefix selects the base, as in C: "0x10" is 16 and "010" is 8. Leading blanks are
    // accepted, but anything left after the number gives the default, and so does a value outside
    // the range of int.
    const Case cases[] = {
        {"42", 42},
        {"0x10", 16},
        {"010", 8},
        {" 7", 7},
        {"-12", -12},
        {"7 ", kDefault},
        {"", 0},  // strtol consumes nothing and nothing is left over
        {" ", kDefault},
        {"abc", kDefault},
        {"12abc", kDefault},
        {"-", kDefault},
        {"99999999999999999999999", kDefault},  // beyond long: ERANGE
        {"3000000000", kDefault},               // fits a 64-bit long but not an int
        {"-2147483648", -2147483647 - 1},
        {"2147483647", 2147483647},
        {"2147483648", kDefault},
    };
    util::Properties properties;
    for (const Case& c : cases) {
        properties.put("key", c.value);
        EXPECT_EQ(c.expected, properties.getInt("key", kDefault)) << '"' << c.value << '"';
    }
    EXPECT_EQ(kDefault, properties.getInt("absent", kDefault));
}

TEST(PropertiesTest, GetBoolAndString) {
    util::Properties properties(false);
    struct Case {
        const char* value;
        bool defaultValue;
        bool expected;
    };
    // Only "true" and "false" are recognised, in either case. For other text the default decides,
    // which is why "yes" appears with both defaults.
    const Case cases[] = {
        {"TRUE", false, true}, {"true", false, true}, {"False", true, false},
        {"yes", true, true},   {"yes", false, false}, {"", true, true},
    };
    for (const Case& c : cases) {
        properties.put("flag", c.value);
        EXPECT_EQ(c.expected, properties.getBool("flag", c.defaultValue)) << c.value;
    }
    EXPECT_TRUE(properties.getBool("absent", true));

    properties.put("name", "agent");
    EXPECT_EQ("agent", str(properties.getString("name", "x")));
    EXPECT_EQ("x", str(properties.getString("absent", "x")));
    // A null default yields an empty string.
    EXPECT_EQ("", str(properties.getString("absent", nullptr)));
    // The copy handed out survives replacement of the entry.
    util::String held = properties.getString("name", nullptr);
    properties.put("name", "other");
    properties.remove("name");
    EXPECT_EQ("agent", str(held));
}

TEST(PropertiesTest, PutIntTextAndCopy) {
    util::Properties properties;
    EXPECT_TRUE(properties.isSynchronised());
    EXPECT_EQ("", str(properties.toString()));
    properties.put("a", "1");
    EXPECT_EQ(" a=1", str(properties.toString()));
    properties.putInt("n", -5);
    EXPECT_EQ("-5", str(properties.getString("n", nullptr)));
    EXPECT_EQ(-5, properties.getInt("n", 0));
    EXPECT_EQ("Property_Properties", str(util::String(util::Properties::kPoolName)));

    util::Properties copy(false);
    // The old value shows that putAll overwrites an entry that exists: the copy ends with two
    // entries, and a is 1.
    copy.put("a", "old");
    copy.putAll(properties);
    EXPECT_EQ(2u, copy.size());
    EXPECT_EQ("1", str(copy.getString("a", nullptr)));
    std::string text = str(copy.toString());
    // The map promises no order, so both are accepted. Each entry is written with a blank in
    // front.
    EXPECT_TRUE(text == " a=1 n=-5" || text == " n=-5 a=1") << text;
}

}  // namespace
