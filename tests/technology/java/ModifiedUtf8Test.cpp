#include "technology/java/ModifiedUtf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(ModifiedUtf8Test, VmTextBecomesStandardUtf8) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
        {"zoo-\xed\xa0\xbd\xed\xb8\x80-\xc3\xa9", "zoo-\xf0\x9f\x98\x80-\xc3\xa9"},  // U+1F600
        {"\xed\xaf\xbf\xed\xbf\xbf", "\xf4\x8f\xbf\xbf"},                            // U+10FFFF
        {"a\xc0\x80"
         "b",
         std::string("a\0b", 3)},  // embedded NUL
        {"\xed\xa0\xbd"
         "x",
         "\xef\xbf\xbd"
         "x"},                                                     // lone high half
        {"\xed\xb8\x80", "\xef\xbf\xbd"},                          // lone low half
        {"\xed\xa0\xbd\xed\xa0\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},  // two high halves
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},                          // U+D7FF stays
        {"\xed\xa0", "\xed\xa0"},                                  // cut off: kept
        {"\xc0", "\xc0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, technology::java::toStandardUtf8(c.text.data(), c.text.size())) << c.text;
        EXPECT_EQ(c.expected != c.text, technology::java::needsStandardUtf8(c.text.data(), c.text.size()))
            << c.text;
        std::string inPlace = c.text;
        inPlace.resize(technology::java::toStandardUtf8InPlace(&inPlace[0], inPlace.size()));
        EXPECT_EQ(c.expected, inPlace) << c.text;
        // A terminated text is terminated again; a NUL inside ends it.
        std::vector<char> terminated(c.text.begin(), c.text.end());
        terminated.push_back('\0');
        EXPECT_EQ(terminated.data(), technology::java::toStandardUtf8InPlace(terminated.data()));
        EXPECT_EQ(std::string(c.expected.c_str()), std::string(terminated.data())) << c.text;
    }
    EXPECT_EQ(nullptr, technology::java::toStandardUtf8InPlace(static_cast<char*>(nullptr)));
    EXPECT_EQ("", technology::java::toStandardUtf8(nullptr));
    // Every text the other direction makes comes back as it was.
    for (const char* text : {"x\xf0\x9f\x98\x80y", "\xc3\xa4", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_EQ(text, technology::java::toStandardUtf8(technology::java::toModifiedUtf8(text).c_str()));
    }
}

}  // namespace
