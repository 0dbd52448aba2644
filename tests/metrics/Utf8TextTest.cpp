#include "metrics/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

template <std::size_t N>
std::string bytesOf(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

}  // namespace

// Bytes cut from a longer text into valid UTF-8 of a bounded size: whole characters only, invalid bytes
// replaced, a character that the cut split left out.
TEST(Utf8TextTest, BoundedTextsAreCutBetweenCharacters) {
    const struct {
        std::string bytes;
        std::size_t maxBytes;
        bool dropCutTail;
        std::string text;
    } cases[] = {
        {"plain", 100, false, "plain"},
        {"plain", 3, false, "pla"},
        {"", 10, false, ""},
        {bytesOf("a\0b"), 10, false, bytesOf("a\0b")},
        {"caf\xc3\xa9", 4, false, "caf"},  // the two-byte character does not fit
        {"caf\xc3\xa9", 5, false, "caf\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, false, "\xe2\x82\xac"},
        {"ab\xff", 4, false, "ab"},  // the replacement takes three bytes
        {"ab\xff", 5, false, "ab" + kReplacement},
        {"x\xf0\x9f\x98", 10, true, "x"},  // a four-byte character cut after three
        {"x\xf0\x9f\x98", 10, false, "x" + kReplacement + kReplacement + kReplacement},
        {"x\xf0\x28", 10, true, "x" + kReplacement + "("},           // not the beginning of a character
        {"x\xc0\xaf", 10, true, "x" + kReplacement + kReplacement},  // overlong form
        {"\xed\xa0\x80", 10, false, kReplacement + kReplacement + kReplacement},  // surrogate
    };
    for (const auto& c : cases) {
        const util::String text =
            util::toValidUtf8(c.bytes.data(), c.bytes.size(), c.maxBytes, c.dropCutTail);
        EXPECT_EQ(c.text, std::string(text.c_str(), static_cast<std::size_t>(text.length())))
            << c.bytes << " max " << c.maxBytes;
        EXPECT_LE(static_cast<std::size_t>(text.length()), c.maxBytes);
    }
}
