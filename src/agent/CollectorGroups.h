#pragma once

#include <cstdint>

#include "agent/EndPoint.h"
#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

// The Collector groups an agent may fail over to, the position of the current endpoint among them and the
// peer list file that keeps them across starts. The last group always holds only the configured Collector;
// the groups in front of it come from the peer list or from the Collector. One re-entrant mutex guards the
// groups, both indexes and the current endpoint: the control, load-balancing and channel threads use them
// at the same time, and every getter hands out a copy.
class CollectorGroups {
public:
    // Peer list lines longer than this are skipped.
    static constexpr int kMaxLineLength = 4095;
    static constexpr const char* kPeerListPrefix = "/collectorlist.";

    // The log may be null.
    explicit CollectorGroups(util::Log* log);
    CollectorGroups(const CollectorGroups&) = delete;
    CollectorGroups& operator=(const CollectorGroups&) = delete;

    void setLog(util::Log* log) { m_log = log; }

    // Builds the groups: those of the peer list file at path, then the configured Collector's own group; the
    // current endpoint becomes the first endpoint of the first group. A file that cannot be read is
    // reported only when the path was given by the `collectorlist` option (pathGiven). With logGroups the
    // groups are written to the log.
    void loadCollectorPeerList(const util::String& path, bool pathGiven, const EndPoint& configured,
                               bool logGroups);

    // Appends the groups of a peer list file (lines whole, trimmed; empty lines, '#' comments, over-long
    // lines and lines without a valid endpoint are skipped). Throws util::AprException when the file cannot
    // be opened or read.
    static void loadServers(const util::String& path, CollectorGroupList& groups, util::Log* log);

    // Appends the valid endpoints of one "host[:port]|host[:port]..." text (a missing, zero or invalid port
    // becoming 9998, or defaultPort when that is not 0); invalid endpoints are dropped with a warning.
    // Returns the list's size.
    static int parseEndPointList(const util::String& text, EndPointList& list, int64_t defaultPort,
                                 util::Log* log);

    // The group's endpoints joined with "|".
    static void formatCollectorGroup(const EndPointList& group, util::String& out);

    // One "Server/Collector" info line per group.
    void logCollectorGroups();

    // Writes the peer list file (groups without invalid endpoints, empty groups dropped) and takes the
    // groups over in front of the configured Collector's group; both indexes become 0. With selectFirst the
    // current endpoint becomes the first endpoint of the first group; with report the groups are logged.
    // Throws util::OutOfRangeException when no groups were loaded yet.
    void storeSevers(const CollectorGroupList& groups, bool selectFirst, bool report);

    // Moves to the first endpoint of the next group (wrapping to the first) and returns it.
    EndPoint nextCollectorGroup();
    // Moves to the next endpoint of the group; at the group's end to the next group (switchGroup) or back to
    // the group's first endpoint. Returns the new current endpoint.
    EndPoint nextCollector(bool switchGroup);
    // The number of endpoints over all groups.
    int getCollectorCount() const;

    EndPoint getCurrent() const;
    void setCurrent(const EndPoint& endPoint);
    CollectorGroupList getGroups() const;
    util::String getPeerListPath() const;
    void setPeerListPath(const util::String& path);
    uint32_t getGroupIndex() const;
    uint32_t getEndPointIndex() const;

private:
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    static void warning(util::Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Parses one line and appends it as a group when it yields an endpoint.
    static void addLine(const util::String& line, CollectorGroupList& groups, util::Log* log);
    // Selects the first endpoint of the group at m_groupIndex; throws when the group is empty.
    void selectGroupStart();

    util::Log* m_log;
    util::AprPool m_pool;
    mutable util::Mutex m_mutex;
    CollectorGroupList m_groups;
    uint32_t m_groupIndex;
    uint32_t m_endPointIndex;
    EndPoint m_current;
    util::String m_peerListPath;
};

}  // namespace agent
