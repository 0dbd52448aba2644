/*
 * Checks the start request as the bytes a connection sends: once against a full table for a fixed
 * platform, once for the platform fields of the running build. The character conversion used for
 * the version digits is tested on its own.
 */
#include "launcher/ZBootstrapRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryConnection.h"

namespace {

using launcher::PlatformKinds;
using launcher::ZBootstrapRequest;

// The table has 81 bytes. Both lengths say 76: the first leaves out its own four bytes and the
// zero byte (81 - 5), the second counts from its own first byte to the end.
TEST(ZBootstrapRequestTest, RequestIsTheFixedMessageByteForByte) {
    const unsigned char expected[] = {
        0x00, 0x00, 0x00, 0x4C, 0x00,                          // length 76, zero byte
        0x00, 0x00, 0x00, 0x4C,                                // block length 76
        0x00, 0x01, 0x00, 0x00,                                // 1, 0
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // int64 0
        0x00, 0x34, 0x00, 0x02,                                // 52, 2
        0xF0, 0xF6, 0x4B, 0xF0, 0xF2, 0x4B, 0xF0, 0xF0,        // "06.02.00" in EBCDIC
        0x04, 0x01, 0x6F,                                      // 4, CCSID 367
        'B', 'O', 'O', 'T', 'B', 'O', 'O', 'T', 'S', 'T', 'R', 'P',
        'B', 'O', 'O', 'T', 'S', 'T', 'R', 'A', 'P', ' ', 'Z', 'R', 'E', 'M', 'O', 'T', 'E',
        'B', 'O', 'O', 'T',
        0xF7, 0xF2,                                            // "72" in EBCDIC
        0x00, 0x00, 0x00, 0x08, 0x00, 0x4B,                    // 0, 8, 75
        0x02, 0x01, 0x20, 0x04,                                // linux, x86, 32 bits, 4
    };
    ASSERT_EQ(static_cast<size_t>(ZBootstrapRequest::kLength), sizeof expected);
    testsupport::MemoryConnection connection;
    // A fixed platform keeps the table the same on every build; 32 bits appear as 0x20.
    ZBootstrapRequest::write(connection, PlatformKinds{2, 1, 32});
    connection.flush();
    // Compared with an explicit length, since the request starts with a zero byte that would end a
    // C string at once.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), sizeof expected), connection.sent());
}

TEST(ZBootstrapRequestTest, EndsWithThePlatformOfTheBuild) {
    const PlatformKinds platform = PlatformKinds::ofThisBuild();
    testsupport::MemoryConnection connection;
    ZBootstrapRequest::write(connection, platform);
    connection.flush();
    const std::string sent = connection.sent();
    ASSERT_EQ(static_cast<size_t>(ZBootstrapRequest::kLength), sent.size());
    // The last four of the 81 bytes are at 77 to 80, the platform in the first three. The cast
    // keeps values above 127 from turning negative where char is signed.
    EXPECT_EQ(platform.m_osType, static_cast<unsigned char>(sent[77]));
    EXPECT_EQ(platform.m_architecture, static_cast<unsigned char>(sent[78]));
    EXPECT_EQ(static_cast<int32_t>(sizeof(void*) * 8), static_cast<unsigned char>(sent[79]));
}

// Digits keep their order from 0xF0, so '7' gives 0xF7. A character outside digits and dot, here
// 'A', becomes 0x6F, the EBCDIC question mark, and not its own code 0xC1.
TEST(ZBootstrapRequestTest, EbcdicOfDigitsAndDot) {
    for (char c = '0'; c <= '9'; ++c) {
        EXPECT_EQ(0xF0 + (c - '0'), ZBootstrapRequest::toEbcdic(c));
    }
    EXPECT_EQ(0x4B, ZBootstrapRequest::toEbcdic('.'));
    EXPECT_EQ(0x6F, ZBootstrapRequest::toEbcdic('A'));
}

}  // namespace
