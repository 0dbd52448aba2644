/*
 * Turns IPv4 and IPv6 texts into 16 address bytes plus 16 mask bytes and compares such pairs bit
 * by bit. The static parse() chooses the family; each family parser cuts off the prefix with
 * splitPrefix(), reads the parts and then fills the mask. As both families end in one layout,
 * matches() needs a single loop. The parsers write straight into the caller's arrays and may stop
 * halfway, so the arrays count only after a true result.
 */
#include "util/IpAddressMask.h"

#include <cstring>

#include "util/Bitset.h"
#include "util/String.h"
#include "util/StringTokenizer.h"

namespace util {

namespace {

// Reads 1..maxDigits decimal digits forming the whole of [begin, end) with a value of at most maxValue.
bool readDecimal(const char* begin, const char* end, int maxDigits, int maxValue, int& value) {
    // Checking the digit count first keeps the sum from overflowing: the callers pass 3, so it
    // stays at 999 or less. Leading zeros are plain decimal ("010" is 10), and value is untouched
    // on failure.
    const long digits = end - begin;
    if (digits < 1 || digits > maxDigits) {
        return false;
    }
    int result = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + (*p - '0');
    }
    if (result > maxValue) {
        return false;
    }
    value = result;
    return true;
}

// One IPv6 group: one to four hex digits and nothing else.
bool readGroup(const String& token, uint32_t& value) {
    // Four digits keep the value within 16 bits, which parseIpv6() stores as two bytes.
    if (token.length() < 1 || token.length() > 4) {
        return false;
    }
    uint32_t result = 0;
    for (int n = 0; n < token.length(); ++n) {
        const int digit = String::hexDigitValue(token.c_str()[n]);
        if (digit < 0) {
            return false;
        }
        result = (result << 4) | static_cast<uint32_t>(digit);
    }
    value = result;
    return true;
}

// Splits "address/prefix": the address part goes to address; prefix is -1 without a slash. A slash at the
// start, an empty or non-numeric prefix and a prefix above maxPrefix are refused.
bool splitPrefix(const String& text, int maxPrefix, String& address, int& prefix) {
    const int slash = text.indexOf('/');
    if (slash < 0) {
        address = text;
        prefix = -1;
        return true;
    }
    if (slash == 0) {
        return false;
    }
    const char* begin = text.c_str() + slash + 1;
    const char* end = text.c_str() + text.length();
    if (!readDecimal(begin, end, 3, maxPrefix, prefix)) {
        return false;
    }
    address = text.substring(0, slash);
    return true;
}

}  // namespace

// Array parameters are plain pointers, so nothing checks kSize: both must point to 16 readable
// bytes.
IpAddressMask::IpAddressMask(const uint8_t address[kSize], const uint8_t mask[kSize]) {
    std::memcpy(m_address, address, kSize);
    std::memcpy(m_mask, mask, kSize);
}

IpAddressMask IpAddressMask::create(const uint8_t address[kSize], const uint8_t mask[kSize]) {
    return IpAddressMask(address, mask);
}

void IpAddressMask::clear() {
    std::memset(m_address, 0, kSize);
    std::memset(m_mask, 0, kSize);
}

void IpAddressMask::prefixToMask(int prefix, uint8_t mask[kSize]) {
    if (prefix < 0) {
        prefix = 0;
    } else if (prefix > kMaxIpv6Prefix) {
        prefix = kMaxIpv6Prefix;
    }
    std::memset(mask, 0, kSize);
    const int full = prefix / 8;
    std::memset(mask, 0xff, static_cast<size_t>(full));
    const int rest = prefix % 8;
    // For prefix 20, full is 2 and rest is 4, so mask[2] becomes 0xf0. For prefix 128, full is 16,
    // one past the end, and rest is 0, so the write must be skipped.
    if (rest != 0) {
        mask[full] = static_cast<uint8_t>(0xff << (8 - rest));
    }
}

bool IpAddressMask::parse(const String& text, uint8_t address[kSize], uint8_t mask[kSize]) {
    if (text.indexOf(':') < 0) {
        return text.indexOf('.') >= 1 && parseIpv4(text, address, mask);
    }
    if (text.c_str()[0] != '[') {
        return parseIpv6(text, address, mask);
    }
    // The prefix belongs inside the brackets: "[fe80::/10]" parses, "[fe80::]/10" does not.
    if (text.length() < 2 || !text.endsWith("]")) {
        return false;
    }
    return parseIpv6(text.substring(1, text.length() - 1), address, mask);
}

bool IpAddressMask::parse(const String& text) {
    if (parse(text, m_address, m_mask)) {
        return true;
    }
    // A cleared pair has no mask bits and so agrees with each address that parses; callers need
    // the result to tell failure apart.
    clear();
    return false;
}

bool IpAddressMask::parseIpv4(const String& text, uint8_t address[kSize], uint8_t mask[kSize]) {
    String host;
    int prefix = -1;
    if (!splitPrefix(text, kMaxIpv4Prefix, host, prefix)) {
        return false;
    }
    std::memset(address, 0, kSize);
    address[0] = 0x20;
    address[1] = 0x02;
    const char* p = host.c_str();
    const char* end = p + host.length();
    for (int part = 0; part < 4; ++part) {
        const char* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(end - p)));
        const char* partEnd = dot != nullptr ? dot : end;
        // The first three parts must end at a dot and the fourth must not. For "1.2.3." the fourth
        // part is empty and readDecimal() refuses it.
        if ((part < 3) != (dot != nullptr)) {
            return false;  // fewer or more than four parts
        }
        int value = 0;
        if (!readDecimal(p, partEnd, 3, 255, value)) {
            return false;
        }
        address[2 + part] = static_cast<uint8_t>(value);
        p = partEnd + 1;
    }
    std::memset(mask, 0xff, kSize);
    if (address[2] == 127) {
        // The loopback network is the IPv6 loopback address, whatever the prefix.
        std::memset(address, 0, kSize);
        address[15] = 1;
        return true;
    }
    if (prefix >= 0) {
        prefixToMask(prefix + 16, mask);
    }
    return true;
}

bool IpAddressMask::parseIpv6(const String& text, uint8_t address[kSize], uint8_t mask[kSize]) {
    String host;
    int prefix = -1;
    if (!splitPrefix(text, kMaxIpv6Prefix, host, prefix)) {
        return false;
    }
    enum Previous { kNothing, kGroupToken, kColon, kDoubleColon };
    uint8_t head[kSize];
    uint8_t tail[kSize];
    int headLength = 0;
    int tailLength = 0;
    bool compressed = false;
    Previous previous = kNothing;
    // Delimiters come back as tokens, which lets previous check the order. "fe80::1" gives "fe80",
    // "::" and "1": head holds fe 80, tail holds 00 01.
    StringTokenizer tokens(host, ":", true);
    while (tokens.hasMoreTokens()) {
        const String token = tokens.nextToken();
        // A group takes two bytes, so above 14 there is no room for another. This bounds the
        // writes to head and tail, and also refuses a colon after the eighth group.
        if (headLength + tailLength > 14) {
            return false;
        }
        if (token.c_str()[0] == ':') {
            if (token.equals("::")) {
                if (compressed) {
                    return false;
                }
                compressed = true;
                previous = kDoubleColon;
            } else if (token.equals(":") && previous == kGroupToken) {
                previous = kColon;
            } else {
                return false;  // a run of three or more colons, or a single colon without a group before it
            }
            continue;
        }
        uint32_t value = 0;
        if (!readGroup(token, value)) {
            return false;
        }
        uint8_t* target = compressed ? tail + tailLength : head + headLength;
        target[0] = static_cast<uint8_t>(value >> 8);
        target[1] = static_cast<uint8_t>(value);
        if (compressed) {
            tailLength += 2;
        } else {
            headLength += 2;
        }
        previous = kGroupToken;
    }
    if (previous == kNothing || previous == kColon) {
        return false;  // empty, or a single colon at the end
    }
    if (compressed) {
        // "::" stands for at least one group of zeros, and "::" alone is no address.
        if (headLength + tailLength == 0 || headLength + tailLength >= kSize) {
            return false;
        }
        std::memset(address, 0, kSize);
        std::memcpy(address, head, static_cast<size_t>(headLength));
        // The tail is aligned to the end and the gap stays zero from the memset above.
        std::memcpy(address + kSize - tailLength, tail, static_cast<size_t>(tailLength));
    } else {
        if (headLength != kSize) {
            return false;
        }
        std::memcpy(address, head, kSize);
    }
    if (prefix < 0) {
        std::memset(mask, 0xff, kSize);
    } else {
        prefixToMask(prefix, mask);
    }
    return true;
}

bool IpAddressMask::matches(const IpAddressMask& rule, const String& text) {
    uint8_t address[kSize];
    uint8_t mask[kSize];
    if (!parse(text, address, mask)) {
        return false;
    }
    for (int n = 0; n < kSize; ++n) {
        if (((rule.m_address[n] ^ address[n]) & rule.m_mask[n]) != 0) {
            return false;
        }
    }
    return true;
}

String IpAddressMask::toString() const {
    unsigned groups[8];
    for (int n = 0; n < 8; ++n) {
        groups[n] = (static_cast<unsigned>(m_address[2 * n]) << 8) | m_address[2 * n + 1];
    }
    String text;
    // The bit count equals the prefix length when the set bits run from the top, as prefixToMask()
    // leaves them; masks passed in as bytes may have gaps.
    text.format("%x:%x:%x:%x:%x:%x:%x:%x/%d", groups[0], groups[1], groups[2], groups[3], groups[4],
                groups[5], groups[6], groups[7], Bitset(kSize * 8, m_mask).count());
    return text;
}

}  // namespace util
