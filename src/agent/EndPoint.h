#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {

// One Collector endpoint: host text and port. A plain record copied member by member.
struct EndPoint {
    // The port used when a peer list or a Collector text names none (or an invalid one).
    static constexpr int64_t kDefaultCollectorPort = 9998;
    // Longest host text accepted from outside.
    static constexpr int kMaxHostLength = 255;

    EndPoint() = default;
    EndPoint(const util::String& host, int64_t port) : m_host(host), m_port(port) {}

    bool operator==(const EndPoint& other) const { return m_port == other.m_port && m_host == other.m_host; }
    bool operator!=(const EndPoint& other) const { return !(*this == other); }

    // "%s:%lld" of host and port.
    util::String toString() const;

    // Host and port split at the last ':' when it follows the first character: the text behind it read with
    // strtol (base 10), a value outside 1 to 65535 (no digits included) giving defaultPort; without such a
    // ':' the whole text is the host and the port is defaultPort.
    static EndPoint parse(const util::String& text, int64_t defaultPort);
    // The strict reading of an endpoint from outside: "host" (port defaultPort) or "host:port" with a port of
    // decimal digits only between 1 and 65535, split at the last ':'. False, out unchanged, when the host is
    // not isValidHost or a ':' is followed by anything else.
    static bool parseStrict(const util::String& text, int64_t defaultPort, EndPoint& out);

    // True for an endpoint that may come from outside (the Collector, a peer list file): a host of 1 to 255
    // printable bytes without white space, '|' or quotes, and a port of 1 to 65535.
    bool isValid() const;
    static bool isValidHost(const util::String& host);

    util::String m_host;
    int64_t m_port = 0;
};

// A group of Collector endpoints to fail over among, and the ordered groups.
using CollectorGroup = util::ArrayList<EndPoint>;
using CollectorGroups = util::ArrayList<util::ArrayList<EndPoint> >;

}  // namespace agent
