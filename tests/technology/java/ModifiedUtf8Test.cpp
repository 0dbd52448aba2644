#include "technology/java/ModifiedUtf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "metrics/Utf8Text.h"
#include "support/Utf8Forms.h"

namespace {

using technology::java::needsModifiedUtf8;
using technology::java::needsStandardUtf8;
using technology::java::StandardUtf8Text;
using technology::java::toModifiedUtf8;
using technology::java::toStandardUtf8;
using testsupport::isVmText;
using testsupport::isWireText;

const std::string kFffd = "\xef\xbf\xbd";

TEST(ModifiedUtf8Test, VmTextBecomesStandardUtf8ThatNothingCuts) {
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"two and three bytes", "\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
        {"U+1F600 as its pair", "zoo-\xed\xa0\xbd\xed\xb8\x80-\xc3\xa9", "zoo-\xf0\x9f\x98\x80-\xc3\xa9"},
        {"U+10FFFF as its pair", "\xed\xaf\xbf\xed\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"a four-byte sequence stays", "\xf0\x9d\x92\x9c", "\xf0\x9d\x92\x9c"},
        {"NUL as C0 80", "nul\xc0\x80name", "nul" + kFffd + "name"},
        {"NUL at the end", "x\xc0\x80", "x" + kFffd},
        {"a 00 byte inside a counted text", std::string("a\0b", 3), "a" + kFffd + "b"},
        {"lone high half", "\xed\xa0\xbdx", kFffd + "x"},
        {"lone low half", "\xed\xb8\x80", kFffd},
        {"two high halves", "\xed\xa0\xbd\xed\xa0\xbd", kFffd + kFffd},
        {"U+D7FF stays", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"overlong '/' (C0 AF)", "a\xc0\xaf", "a" + kFffd + kFffd},
        {"overlong C1", "\xc1\xbf", kFffd + kFffd},
        {"overlong three bytes", "\xe0\x80\xaf", kFffd + kFffd + kFffd},
        {"overlong four bytes", "\xf0\x80\x80\xaf", kFffd + kFffd + kFffd + kFffd},
        {"three bytes cut off", "\xe2\x82", kFffd + kFffd},
        {"a half cut off", "\xed\xa0", kFffd + kFffd},
        {"C0 at the end", "\xc0", kFffd},
        {"stray continuation", "a\x80z", "a" + kFffd + "z"},
        {"bytes that lead nothing", "\xfe\xff", kFffd + kFffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"cut before ASCII", "\xe2\x82x", kFffd + kFffd + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, toStandardUtf8(c.text.data(), c.text.size()));
        EXPECT_EQ(c.expected != c.text, needsStandardUtf8(c.text.data(), c.text.size()));
        EXPECT_TRUE(isWireText(c.expected));
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(c.expected, toStandardUtf8(c.text.c_str()));
            // The VM's own text stays where it lies unless it must change.
            const StandardUtf8Text held(c.text.c_str());
            EXPECT_EQ(c.expected, std::string(held.get()));
            EXPECT_EQ(c.expected == c.text, held.get() == c.text.c_str());
        }
    }
    EXPECT_EQ("", toStandardUtf8(nullptr));
    EXPECT_EQ("", toStandardUtf8(nullptr, 3));
    EXPECT_FALSE(needsStandardUtf8(nullptr, 3));
    EXPECT_EQ(nullptr, StandardUtf8Text(nullptr).get());
}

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
        EXPECT_EQ(c.expected, toModifiedUtf8(c.text, std::strlen(c.text))) << c.text;
        EXPECT_EQ(c.expected != c.text, needsModifiedUtf8(c.text, std::strlen(c.text))) << c.text;
        EXPECT_TRUE(isVmText(c.expected)) << c.text;
    }
    EXPECT_EQ("", technology::java::toModifiedUtf8(nullptr));
    // A class name outside the basic plane, and a 00 byte inside a counted text.
    EXPECT_EQ("Glyphs$\xed\xa0\xb5\xed\xb2\x9cHolder", toModifiedUtf8("Glyphs$\xf0\x9d\x92\x9cHolder"));
    EXPECT_EQ("\xed\xaf\xbf\xed\xbf\xbf", toModifiedUtf8("\xf4\x8f\xbf\xbf"));  // U+10FFFF
    EXPECT_EQ(
        "a\xc0\x80"
        "b",
        toModifiedUtf8("a\0b", 3));
    // Every text this direction makes comes back as it was.
    for (const char* text : {"x\xf0\x9f\x98\x80y", "\xc3\xa4", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_EQ(text, toStandardUtf8(toModifiedUtf8(text).c_str()));
    }
}

// Over random texts, valid or not: the text towards the Collector is always well-formed UTF-8 without a NUL
// (none of them is cut: each step writes at least one character for the bytes it takes), the text towards the
// VM always well-formed modified UTF-8, and a well-formed NUL-free text comes back from the VM as it went.
TEST(ModifiedUtf8Test, EveryTextConvertsIntoItsFormAndValidTextsRoundTrip) {
    std::mt19937 random(78);
    // Bytes that make every kind of sequence likely: ASCII, NUL, leads of every length, continuations, the
    // surrogate lead, the overlong leads and bytes that lead nothing.
    const unsigned char kBytes[] = {'a',  0x00, 0x7f, 0x80, 0x8f, 0x9f, 0xa0, 0xb5, 0xbf, 0xc0, 0xc1,
                                    0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xfe, 0xff};
    int invalidInputs = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 16, '\0');
        for (char& byte : text) {
            byte = static_cast<char>(kBytes[random() % sizeof kBytes]);
        }
        const std::string standard = toStandardUtf8(text.data(), text.size());
        ASSERT_TRUE(isWireText(standard)) << testing::PrintToString(text);
        ASSERT_TRUE(standard.size() >= text.size() / 2) << testing::PrintToString(text);
        const std::string modified = toModifiedUtf8(text.data(), text.size());
        ASSERT_TRUE(isVmText(modified)) << testing::PrintToString(text);
        if (!isWireText(text)) {
            ++invalidInputs;
        } else {
            ASSERT_EQ(text, toStandardUtf8(modified.data(), modified.size())) << testing::PrintToString(text);
            ASSERT_FALSE(needsStandardUtf8(text.data(), text.size())) << testing::PrintToString(text);
        }
        // The VM's own texts come through whole: their standard form goes back to them.
        ASSERT_EQ(standard, toStandardUtf8(toModifiedUtf8(standard.c_str()).c_str()))
            << testing::PrintToString(text);
    }
    EXPECT_GT(invalidInputs, 10000);
}

}  // namespace
