#include "technology/java/AgentNatives.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ModifiedUtf8Test, TextBecomesWhatNewStringUtfTakes) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xed\xa0\xbd\xed\xb8\x80"},  // U+1F600 as its surrogate pair
        {"a\xff"
         "b",
         "a?b"},
        {"\xc0\xaf", "??"},            // overlong '/'
        {"\xc0\x80", "\xc0\x80"},      // Java's own NUL
        {"\xed\xa0\x80", "???"},       // a lone surrogate in UTF-8
        {"\xe2\x82", "??"},            // cut off
        {"\xf4\x90\x80\x80", "????"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, technology::java::toModifiedUtf8(c.text)) << c.text;
    }
    EXPECT_EQ("", technology::java::toModifiedUtf8(nullptr));
}

}  // namespace
