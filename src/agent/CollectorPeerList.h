#pragma once

#include <cstdint>

#include "agent/EndPoint.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

// The Collector groups an agent may fail over to, the position of the current endpoint among them and the
// peer list file that keeps them across starts. The last group always holds only the configured Collector;
// the groups in front of it come from the peer list or from the Collector.
//
// The state lives either in this object or in the fields of an owner (the configuration), which the
// binding constructor names. One re-entrant mutex guards the groups, both indexes, the current endpoint and
// the peer list path: the control, load-balancing and channel threads use them at the same time, and the
// getters hand out copies.
class CollectorPeerList {
public:
    // Peer list lines longer than this are skipped.
    static constexpr int kMaxLineLength = 4095;
    // Reading a peer list file stops after this many bytes.
    static constexpr int64_t kMaxFileBytes = 1048576;
    static constexpr const char* kPeerListPrefix = "/collectorlist.";

    // Owns its state; the current endpoint starts as localhost:9998. The log may be null.
    explicit CollectorPeerList(util::Log* log);
    // Works on an owner's fields, which must outlive this object.
    CollectorPeerList(util::Log* log, util::Mutex& mutex, CollectorGroups& groups, uint32_t& groupIndex,
                      uint32_t& endPointIndex, EndPoint& current, util::String& peerListPath);
    ~CollectorPeerList();
    CollectorPeerList(const CollectorPeerList&) = delete;
    CollectorPeerList& operator=(const CollectorPeerList&) = delete;

    // Builds the groups: those of the peer list file at path, then the configured Collector's own group; the
    // current endpoint becomes the first endpoint of the first group and path is kept as the peer list path.
    // A file that cannot be read is reported only when the path was given by the `collectorlist` option
    // (pathGiven). With logGroups the groups are written to the log.
    void loadCollectorPeerList(const util::String& path, bool pathGiven, const EndPoint& configured,
                               bool logGroups);

    // Appends the groups of a peer list file (lines whole, trimmed; empty lines, '#' comments, over-long
    // lines and lines without a valid endpoint are skipped; nothing past kMaxFileBytes is read). Throws
    // util::AprException when the file cannot be opened or read.
    static void loadServers(const util::String& path, CollectorGroups& groups, util::Log* log);

    // Appends the valid endpoints of one "host[:port]|host[:port]..." text (a missing, zero or invalid port
    // becoming defaultPort, and 9998 when that is 0); invalid endpoints are dropped with a warning. Returns
    // the list's size.
    static int parseEndPointList(const util::String& text, CollectorGroup& list, int64_t defaultPort,
                                 util::Log* log);

    // Reads a Collector's peer list, one "host[:port]|host[:port]..." text per group (EndPoint::parseStrict,
    // port 9998 when none is given; an empty text names no group), into groups. A Collector's list is taken
    // whole or not at all: false, with a warning, when an endpoint of any text is invalid or no text names
    // an endpoint.
    static bool parseCollectorList(const util::ArrayList<util::String>& texts, CollectorGroups& groups,
                                   util::Log* log);

    // The group's endpoints joined with "|".
    static void formatCollectorGroup(const CollectorGroup& group, util::String& out);

    // One "Server/Collector" info line per group.
    void logCollectorGroups();

    // Writes the peer list file (groups without invalid endpoints, empty groups dropped) and takes the
    // groups over in front of the configured Collector's group; both indexes become 0. With selectFirst the
    // current endpoint becomes the first endpoint of the first group; with report the groups are logged.
    // Throws util::OutOfRangeException when no groups were loaded yet.
    void storeSevers(const CollectorGroups& groups, bool selectFirst, bool report);

    // Moves to the first endpoint of the next group (wrapping to the first) and returns it.
    EndPoint nextCollectorGroup();
    // Moves to the next endpoint of the group; at the group's end to the next group (switchGroup) or back to
    // the group's first endpoint. Returns the new current endpoint.
    EndPoint nextCollector(bool switchGroup);
    // The number of endpoints over all groups.
    int getCollectorCount() const;

    EndPoint getCurrent() const;
    CollectorGroups getGroups() const;
    util::String getPeerListPath() const;
    uint32_t getGroupIndex() const;
    uint32_t getEndPointIndex() const;

private:
    struct OwnState;

    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    static void warning(util::Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Parses one line and appends it as a group when it yields an endpoint.
    static void addLine(const util::String& line, CollectorGroups& groups, util::Log* log);
    // Selects the first endpoint of the group at the group index; throws when the group is empty.
    void selectGroupStart();

    util::Log* m_log;
    OwnState* m_own;  // null when bound to an owner's fields
    util::Mutex* m_mutex;
    CollectorGroups* m_groups;
    uint32_t* m_groupIndex;
    uint32_t* m_endPointIndex;
    EndPoint* m_current;
    util::String* m_peerListPath;
};

}  // namespace agent
