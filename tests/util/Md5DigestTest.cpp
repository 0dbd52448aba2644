/*
 * Checks util::Md5Digest against the published MD5 test values and against itself when the same
 * bytes arrive in different pieces. digestOf() runs the full sequence of init(), update() and
 * final(), and hex() turns the result into lower-case text that can be compared and read. The last
 * two tests use the class directly and call update() on a newly constructed object without init().
 */
#include "util/Md5Digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t digest[util::Md5Digest::kDigestSize]) {
    std::string text;
    // Two hex digits and the terminating zero that snprintf writes.
    char byte[3];
    for (int n = 0; n < util::Md5Digest::kDigestSize; ++n) {
        // The padding keeps two digits per byte: 10 gives "0a", not "a".
        std::snprintf(byte, sizeof byte, "%02x", digest[n]);
        text += byte;
    }
    return text;
}

// Digest of message fed in pieces of piece bytes (0: one update of the whole).
std::string digestOf(const std::string& message, size_t piece = 0) {
    util::Md5Digest md5;
    md5.init();
    if (piece == 0) {
        md5.update(message.data(), static_cast<int32_t>(message.size()));
    } else {
        // An empty message makes no update() call here, yet must give the same digest as one call
        // with length 0.
        for (size_t at = 0; at < message.size(); at += piece) {
            // The last piece may be shorter: 80 bytes in pieces of 63 are fed as 63 and 17.
            const size_t n = std::min(piece, message.size() - at);
            md5.update(message.data() + at, static_cast<int32_t>(n));
        }
    }
    uint8_t digest[util::Md5Digest::kDigestSize];
    md5.final(digest);
    return hex(digest);
}

struct Rfc1321Case {
    const char* message;
    const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Rfc1321Case kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5DigestTest, ReproducesRfc1321Suite) {
    for (const Rfc1321Case& c : kSuite) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.digest, digestOf(c.message));
    }
}

TEST(Md5DigestTest, PiecesGiveTheDigestOfTheWhole) {
    std::string long_message;
    for (int n = 0; n < 300; ++n) {
        long_message += static_cast<char>('a' + n % 26);
        // Mixes in bytes outside the printable range, including zero at n = 0 and n = 256, so the
        // data cannot be handled as a C string.
        long_message += static_cast<char>(n);
    }
    std::vector<std::string> messages = {long_message};
    for (const Rfc1321Case& c : kSuite) {
        messages.emplace_back(c.message);
    }
    for (const std::string& message : messages) {
        const std::string whole = digestOf(message);
        // MD5 works on blocks of 64 bytes, so these sizes fill a block byte by byte, stop just
        // short of it, match it and run just past it.
        for (size_t piece : {1u, 63u, 64u, 65u}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(whole, digestOf(message, piece));
        }
    }
}

TEST(Md5DigestTest, LengthsBelowOneAddNothing) {
    util::Md5Digest md5;
    // If either ignored call changed the buffered bytes or the message length, the result would
    // differ from the digest of "abc".
    md5.update("abc", 0);
    md5.update("abc", -5);
    md5.update("abc", 3);
    uint8_t digest[util::Md5Digest::kDigestSize];
    md5.final(digest);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(digest));
}

TEST(Md5DigestTest, InitStartsOver) {
    util::Md5Digest md5;
    md5.update("something else", 14);
    // Has to discard the 14 bytes already taken in as well as their length, which MD5 includes in
    // the final block.
    md5.init();
    md5.update("a", 1);
    uint8_t digest[util::Md5Digest::kDigestSize];
    md5.final(digest);
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", hex(digest));
}

}  // namespace
