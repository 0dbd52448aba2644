/*
 * Pins exact results of the util hash functions, so that a change of byte order, multiplier or
 * folding fails here. Keys go in as raw bytes with a length passed by pointer, which the string
 * hash also writes back.
 */
#include "util/Hash.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

namespace {

TEST(HashTest, IntHashIsTheKeyItself) {
    for (int key : {17, 0, -1, 0x7fffffff}) {
        apr_ssize_t length = sizeof(key);
        EXPECT_EQ(static_cast<unsigned int>(key),
                  util::intHashFunc(reinterpret_cast<const char*>(&key), &length));
    }
    // Two bytes are too few for an int, so the result is 0 and not a hash of those bytes.
    apr_ssize_t shortLength = 2;
    int key = 17;
    EXPECT_EQ(0u, util::intHashFunc(reinterpret_cast<const char*>(&key), &shortLength));
}

TEST(HashTest, StringHash64) {
    struct Case {
        const char* text;
        apr_ssize_t length;
        uint64_t h;
    };
    // "abcdefgh" is one block (little-endian 0x6867666564636261) times 31; "a" is 0x61 shifted into the top
    // byte; "abcdefghi" is the block times 31 plus 'i' in the top byte.
    const uint64_t block = 0x6867666564636261ull;
    const Case cases[] = {
        {"", 0, 0},
        {"a", 1, 0x61ull << 56},
        {"ab", 2, 0x6261ull << 48},
        {"abcdefgh", 8, block * 31u},
        {"abcdefghi", 9, block * 31u + (0x69ull << 56)},
    };
    for (const Case& c : cases) {
        // This constant asks the function to measure the text itself; the second call passes the
        // real length and must give the same hash.
        apr_ssize_t length = APR_HASH_KEY_STRING;
        EXPECT_EQ(util::foldHash64(c.h), util::stringHash64Func(c.text, &length)) << c.text;
        EXPECT_EQ(c.length, length) << "length is stored back";
        apr_ssize_t given = c.length;
        EXPECT_EQ(util::foldHash64(c.h), util::stringHash64Func(c.text, &given)) << c.text;
    }
}

TEST(HashTest, LongLongHashFoldsWords) {
    // The words 0x12345678 and 0x00000001 fold to 0x12345679.
    uint64_t key = 0x1234567800000001ull;
    apr_ssize_t length = sizeof(key);
    EXPECT_EQ(0x12345679u, util::longLongHashFunc(reinterpret_cast<const char*>(&key), &length));
}

}  // namespace
