/*
 * Turns endpoint text into host and port and back. parse accepts any text and falls back to the
 * default port, while parseStrict refuses bad input and passes its result through isValid before
 * the caller sees it.
 */
#include "agent/EndPoint.h"

#include <cerrno>
#include <cstdlib>

namespace agent {

util::String EndPoint::toString() const {
    util::String text;
    text.format("%s:%lld", m_host.c_str(), static_cast<long long>(m_port));
    return text;
}

EndPoint EndPoint::parse(const util::String& text, int64_t defaultPort) {
    const int colon = text.lastIndexOf(':');
    // This covers both no colon (negative) and a leading one (0), so ":80" is kept whole as the
    // host.
    if (colon <= 0) {
        return EndPoint(text, defaultPort);
    }
    const char* portText = text.c_str() + colon + 1;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(portText, &end, 10);
    int64_t port = defaultPort;
    // end equals portText when no digit was read, and errno catches a number too large for long;
    // "h:80" gives 80, "h:0" the default.
    if (end != portText && errno == 0 && value >= 1 && value <= 65535) {
        port = value;
    }
    return EndPoint(text.substring(0, colon), port);
}

bool EndPoint::parseStrict(const util::String& text, int64_t defaultPort, EndPoint& out) {
    const int colon = text.lastIndexOf(':');
    EndPoint endPoint(colon < 0 ? text : text.substring(0, colon), defaultPort);
    if (colon >= 0) {
        const char* digits = text.c_str() + colon + 1;
        const int count = text.length() - colon - 1;
        int64_t port = 0;
        // The loop stops once port passes 65535, so a long run of digits cannot overflow:
        // "99999999" stops at 99999, which isValid then refuses.
        for (int i = 0; i < count && port <= 65535; ++i) {
            if (digits[i] < '0' || digits[i] > '9') {
                return false;
            }
            port = port * 10 + (digits[i] - '0');
        }
        if (count == 0) {
            return false;
        }
        endPoint.m_port = port;
    }
    if (!endPoint.isValid()) {
        return false;
    }
    out = endPoint;
    return true;
}

bool EndPoint::isValidHost(const util::String& host) {
    const int n = host.length();
    if (n < 1 || n > kMaxHostLength) {
        return false;
    }
    const char* bytes = host.c_str();
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // printable ASCII without the blank; this also excludes NUL and every control byte
        if (c <= 0x20 || c >= 0x7f || c == '|' || c == '"' || c == '\'') {
            return false;
        }
    }
    return true;
}

bool EndPoint::isValid() const {
    return isValidHost(m_host) && m_port >= 1 && m_port <= 65535;
}

}  // namespace agent
