#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// An address and a mask in one 128-bit form (network byte order): an address lies in the network when it
// agrees with the address on every bit set in the mask. IPv4 addresses are held in the 6to4 form
// (2002:aabb:ccdd::/48 with the four bytes in place of aabb:ccdd), the IPv4 loopback network as ::1.
class IpAddressMask {
public:
    static constexpr int kSize = 16;
    static constexpr int kMaxIpv4Prefix = 32;
    static constexpr int kMaxIpv6Prefix = 128;

    // All 32 bytes 0.
    IpAddressMask() { clear(); }
    IpAddressMask(const uint8_t address[kSize], const uint8_t mask[kSize]);

    // The pair of the given bytes, by value.
    static IpAddressMask create(const uint8_t address[kSize], const uint8_t mask[kSize]);

    void clear();

    // Zeroes mask, sets its first prefix / 8 bytes to 255 and the top prefix % 8 bits of the next one.
    // A prefix outside 0..128 is clamped to that range.
    static void prefixToMask(int prefix, uint8_t mask[kSize]);

    // Parses an IPv4 text ("a.b.c.d" with an optional "/prefix" of 0..32) or an IPv6 text (groups of one to
    // four hex digits, at most one "::", an optional "/prefix" of 0..128, optionally inside "[...]"). Any
    // trailing or malformed text is refused (false, outputs unspecified).
    static bool parse(const String& text, uint8_t address[kSize], uint8_t mask[kSize]);
    // Parses text into this pair; on failure the pair is cleared and false returned.
    bool parse(const String& text);

    // True when text parses (its own mask is ignored) and agrees with the rule's address on every bit set
    // in the rule's mask.
    static bool matches(const IpAddressMask& rule, const String& text);
    bool matches(const String& text) const { return matches(*this, text); }

    const uint8_t* getAddress() const { return m_address; }
    const uint8_t* getMask() const { return m_mask; }

    // The eight 16-bit groups in lower-case hex ("%x", no "::" compression), "/" and the number of mask
    // bits: 2002:a00:0:0:0:0:0:0/24.
    String toString() const;

private:
    static bool parseIpv4(const String& text, uint8_t address[kSize], uint8_t mask[kSize]);
    static bool parseIpv6(const String& text, uint8_t address[kSize], uint8_t mask[kSize]);

    uint8_t m_address[kSize];
    uint8_t m_mask[kSize];
};

}  // namespace util
