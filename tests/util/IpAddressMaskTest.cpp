/*
 * Checks how address texts become a pair of 16-byte address and mask, and how addresses are
 * matched against such a pair. IPv4 and IPv6 share one form, so a single comparison serves both.
 * Tables drive the parsing and matching tests, with toString as the readable view of a parsed
 * pair. The remaining tests work on the raw bytes.
 */
#include "util/IpAddressMask.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using util::IpAddressMask;
using util::String;

struct ParseCase {
    const char* text;
    const char* expected;  // toString of the parsed pair; null: refused
};

TEST(IpAddressMaskTest, ParsesAndPrints) {
    const ParseCase cases[] = {
        {"10.0.0.0/8", "2002:a00:0:0:0:0:0:0/24"},
        {"192.168.1.7", "2002:c0a8:107:0:0:0:0:0/128"},
        {"192.168.1.7/32", "2002:c0a8:107:0:0:0:0:0/48"},
        {"0.0.0.0/0", "2002:0:0:0:0:0:0:0/16"},
        {"127.0.0.1/8", "0:0:0:0:0:0:0:1/128"},
        {"127.1.2.3", "0:0:0:0:0:0:0:1/128"},
        {"fe80::1/64", "fe80:0:0:0:0:0:0:1/64"},
        {"[2001:db8::1]", "2001:db8:0:0:0:0:0:1/128"},
        {"2001:db8::1", "2001:db8:0:0:0:0:0:1/128"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8/128"},
        {"::1", "0:0:0:0:0:0:0:1/128"},
        {"1::", "1:0:0:0:0:0:0:0/128"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0/128"},
        {"ABCD:ef01::/0", "abcd:ef01:0:0:0:0:0:0/0"},
        {"2001:db8::/33", "2001:db8:0:0:0:0:0:0/33"},
        {"::ffff/128", "0:0:0:0:0:0:0:ffff/128"},
        // refused
        {"::", nullptr},
        {"1::2::3", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4::5:6:7:8", nullptr},
        {"1:::2", nullptr},
        {":1:2:3:4:5:6:7:8", nullptr},
        {"1:2:3:4:5:6:7:8:", nullptr},
        {"12345::1", nullptr},
        {"0x12::1", nullptr},
        {"fe80::1/129", nullptr},
        {"fe80::1/", nullptr},
        {"fe80::1/-1", nullptr},
        {"fe80::1/64x", nullptr},
        {"fe80::g", nullptr},
        {"::ffff:1.2.3.4", nullptr},
        {"[fe80::1", nullptr},
        {"[fe80::1]/64", nullptr},
        {"10.1.2.300", nullptr},
        {"10.1.2", nullptr},
        {"10.1.2.3.4", nullptr},
        {"10.1..3", nullptr},
        {"10.1.2.3x", nullptr},
        {"10.1.2.3 ", nullptr},
        {" 10.1.2.3", nullptr},
        {"10.1.2.-3", nullptr},
        {"10.1.2.+3", nullptr},
        {"10.0.0.0/33", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/8/8", nullptr},
        {"10.0.0.0/8x", nullptr},
        {"127.0.0.1/99", nullptr},
        {".1.2.3", nullptr},
        {"1234", nullptr},
        {"", nullptr},
        {"/8", nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        IpAddressMask mask;
        const bool parsed = mask.parse(String(c.text));
        if (c.expected == nullptr) {
            EXPECT_FALSE(parsed);
            // A refused text leaves the pair all zero, with no half-parsed address in it.
            EXPECT_STREQ("0:0:0:0:0:0:0:0/0", mask.toString().c_str());
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_STREQ(c.expected, mask.toString().c_str());
        }
    }
}

struct MatchCase {
    const char* rule;
    const char* address;
    bool matches;
};

TEST(IpAddressMaskTest, MatchesAddressesInTheNetwork) {
    const MatchCase cases[] = {
        {"fe80::1/64", "fe80::abcd", true},
        {"fe80::1/64", "fe80:0:0:0:ffff::1", true},
        {"fe80::1/64", "fe81::1", false},
        {"fe80::1/64", "[fe80::2]", true},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "10.0.0.1/32", true},  // the address's own prefix is ignored
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"192.168.0.0/23", "192.168.1.255", true},
        {"192.168.0.0/23", "192.168.2.0", false},
        {"127.0.0.1/8", "::1", true},
        {"127.0.0.1/8", "127.0.0.2", true},
        {"::1", "127.0.0.1", true},
        {"2002::/16", "1.2.3.4", true},  // the 6to4 form holds every IPv4 address
        {"10.0.0.0/8", "not an address", false},
        {"10.0.0.0/8", "10.0.0.256", false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " ~ " + c.address);
        IpAddressMask rule;
        // Asserted, because a rule that failed to parse would make the matches below meaningless.
        ASSERT_TRUE(rule.parse(String(c.rule)));
        // The static and the member form must agree on each case.
        EXPECT_EQ(c.matches, IpAddressMask::matches(rule, String(c.address)));
        EXPECT_EQ(c.matches, rule.matches(String(c.address)));
    }
}

TEST(IpAddressMaskTest, PrefixToMask) {
    uint8_t mask[IpAddressMask::kSize];
    // 13 bits are one full byte and 5 bits of the next: 0xff, then 11111000, which is 0xf8. The
    // rest must be cleared, as the array starts uninitialised.
    IpAddressMask::prefixToMask(13, mask);
    EXPECT_EQ(0xff, mask[0]);
    EXPECT_EQ(0xf8, mask[1]);
    EXPECT_EQ(0, mask[2]);
    IpAddressMask::prefixToMask(128, mask);
    EXPECT_EQ(0xff, mask[15]);
    IpAddressMask::prefixToMask(0, mask);
    EXPECT_EQ(0, mask[0]);
    IpAddressMask::prefixToMask(500, mask);  // clamped, never beyond the 16 bytes
    EXPECT_EQ(0xff, mask[15]);
    // A negative prefix counts as 0 and clears the 0xff bytes left by the call before.
    IpAddressMask::prefixToMask(-3, mask);
    EXPECT_EQ(0, mask[0]);
}

TEST(IpAddressMaskTest, BytesRoundTrip) {
    uint8_t address[IpAddressMask::kSize];
    uint8_t mask[IpAddressMask::kSize];
    // The prefix becomes 16 + 16 = 32, but the address is not cut to it: the bytes 2 and 3 lie
    // beyond the mask and still print as 203.
    ASSERT_TRUE(IpAddressMask::parse(String("10.1.2.3/16"), address, mask));
    const IpAddressMask pair = IpAddressMask::create(address, mask);
    EXPECT_EQ(0, memcmp(address, pair.getAddress(), IpAddressMask::kSize));
    EXPECT_EQ(0, memcmp(mask, pair.getMask(), IpAddressMask::kSize));
    EXPECT_STREQ("2002:a01:203:0:0:0:0:0/32", pair.toString().c_str());
    IpAddressMask copy(pair);
    // Clearing resets address and mask alike, which gives the same text as a refused parse.
    copy.clear();
    EXPECT_STREQ("0:0:0:0:0:0:0:0/0", copy.toString().c_str());
}

}  // namespace
