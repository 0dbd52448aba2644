/*
 * Reads Collector failover groups from a text file or from lists handed in, keeps a cursor of
 * group index and endpoint index over them, and writes them back to the file. The groups have to
 * be filled first, as loadCollectorPeerList does with the configured Collector's group last; on
 * empty groups storeSevers, nextCollector and nextCollectorGroup throw. File lines pass through
 * loadServers, addLine and parseEndPointList, which drop bad entries one by one, while
 * parseCollectorList refuses a list as a whole. The instance methods reach the shared state
 * through pointers and hold the mutex meanwhile.
 */
#include "agent/CollectorPeerList.h"

#include <apr_file_io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <exception>

#include "agent/StoragePaths.h"
#include "util/AprException.h"
#include "util/AprFile.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/StringTokenizer.h"

namespace agent {

namespace {

// A text from outside made fit for a log line: at most 64 bytes, unprintable ones shown as '?'.
util::String printable(const util::String& text) {
    const int n = text.length() < 64 ? text.length() : 64;
    util::String out(text.c_str(), n);
    char* bytes = out.getBuffer();
    for (int i = 0; i < out.length(); ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would turn negative there.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c >= 0x7f) {
            bytes[i] = '?';
        }
    }
    // Added after the loop, so a cut text is 67 bytes long: 64 from the input and the three dots.
    if (text.length() > n) {
        out.append("...");
    }
    return out;
}

}  // namespace

// The state of an object that is not bound to an owner. The pool is declared before the mutex
// because the mutex is created from it; members are destroyed in reverse order, so the mutex goes
// first.
struct CollectorPeerList::OwnState {
    OwnState()
        : m_pool(nullptr, "CollectorPeerList_pool"),
          m_mutex(m_pool.get(), "CollectorMutex"),
          m_groups(4),
          m_groupIndex(0),
          m_endPointIndex(0),
          m_current(util::String("localhost"), EndPoint::kDefaultCollectorPort) {}

    util::AprPool m_pool;
    util::Mutex m_mutex;
    CollectorGroups m_groups;
    uint32_t m_groupIndex;
    uint32_t m_endPointIndex;
    EndPoint m_current;
    util::String m_peerListPath;
};

// m_own is declared ahead of the other pointers in the class and is therefore initialised before
// them; they all point into it and stay valid until the destructor deletes it.
CollectorPeerList::CollectorPeerList(util::Log* log)
    : m_log(log),
      m_own(new OwnState()),
      m_mutex(&m_own->m_mutex),
      m_groups(&m_own->m_groups),
      m_groupIndex(&m_own->m_groupIndex),
      m_endPointIndex(&m_own->m_endPointIndex),
      m_current(&m_own->m_current),
      m_peerListPath(&m_own->m_peerListPath) {}

// Takes addresses only and copies no state, so changes made here show in the owner's fields at
// once. The owner must guard its own access with the same mutex.
CollectorPeerList::CollectorPeerList(util::Log* log, util::Mutex& mutex, CollectorGroups& groups,
                                     uint32_t& groupIndex, uint32_t& endPointIndex, EndPoint& current,
                                     util::String& peerListPath)
    : m_log(log),
      m_own(nullptr),
      m_mutex(&mutex),
      m_groups(&groups),
      m_groupIndex(&groupIndex),
      m_endPointIndex(&endPointIndex),
      m_current(&current),
      m_peerListPath(&peerListPath) {}

CollectorPeerList::~CollectorPeerList() {
    // Null for a bound object, where the delete does nothing and the owner's fields stay
    // untouched.
    delete m_own;
}

void CollectorPeerList::info(const char* format, ...) const {
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kInfo)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(util::Log::kInfo, format, args);
    va_end(args);
}

void CollectorPeerList::warning(util::Log* log, const char* format, ...) {
    if (log == nullptr || !log->isLoggable(util::Log::kWarning)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(util::Log::kWarning, format, args);
    va_end(args);
}

// The result counts entries that were in the list before the call too, so a caller that wants to
// know whether this text gave an endpoint must pass an empty list, as addLine does.
int CollectorPeerList::parseEndPointList(const util::String& text, CollectorGroup& list, int64_t defaultPort,
                                         util::Log* log) {
    util::StringTokenizer tokens(text, "|", false, true);
    while (tokens.hasMoreTokens()) {
        EndPoint endPoint = EndPoint::parse(tokens.nextToken(), defaultPort);
        // A port still 0 after parsing means that neither the text nor defaultPort gave one. It is
        // replaced before isValid looks at the endpoint.
        if (endPoint.m_port == 0) {
            endPoint.m_port = EndPoint::kDefaultCollectorPort;
        }
        if (!endPoint.isValid()) {
            warning(log, "Ignoring invalid collector endpoint '%s'", printable(endPoint.m_host).c_str());
            continue;
        }
        list.add(endPoint);
    }
    return list.size();
}

bool CollectorPeerList::parseCollectorList(const util::ArrayList<util::String>& texts, CollectorGroups& groups,
                                           util::Log* log) {
    // Collected aside and assigned only at the end, so a refusal at the third text leaves the
    // caller's groups as they were, although two texts were already parsed.
    CollectorGroups parsed;
    for (const util::String& text : texts) {
        CollectorGroup group;
        util::StringTokenizer tokens(text, "|", false, true);
        while (tokens.hasMoreTokens()) {
            const util::String token = tokens.nextToken();
            EndPoint endPoint;
            if (!EndPoint::parseStrict(token, EndPoint::kDefaultCollectorPort, endPoint)) {
                warning(log, "Refusing a Server/Collector list with the invalid endpoint '%s'",
                        printable(token).c_str());
                return false;
            }
            group.add(endPoint);
        }
        // A text without tokens gives no group. This keeps empty groups out of the list, since
        // selectGroupStart needs a first endpoint in every group it moves to.
        if (group.size() > 0) {
            parsed.add(group);
        }
    }
    if (parsed.size() == 0) {
        warning(log, "Refusing a Server/Collector list without endpoints");
        return false;
    }
    groups = parsed;
    return true;
}

void CollectorPeerList::addLine(const util::String& line, CollectorGroups& groups, util::Log* log) {
    util::String text(line);
    text.trim();
    if (text.isEmpty() || text.startsWith("#")) {
        return;
    }
    CollectorGroup group;
    // The group starts empty, so a size above 0 means this line gave at least one valid endpoint.
    // Passing 0 as the default port leads to kDefaultCollectorPort.
    if (parseEndPointList(text, group, 0, log) > 0) {
        groups.add(group);
    }
}

// Reads in chunks of up to 4096 bytes and carries an unfinished line over from chunk to chunk in
// line. Groups are appended as lines complete, so those found before a read error or the size
// limit remain in the caller's list.
void CollectorPeerList::loadServers(const util::String& path, CollectorGroups& groups, util::Log* log) {
    util::AprPool pool(nullptr, "Configuration::loadServers_pool");
    util::AprFile file;
    util::checkAprStatus(file.openRegular(path.c_str(), APR_FOPEN_BUFFERED, pool));
    char buffer[4096];
    util::String line;
    bool overLong = false;
    int lineNumber = 1;
    int64_t total = 0;
    for (;;) {
        // At most one byte past the limit is asked for: the file is too large only when that byte exists,
        // which end of file decides (a file of exactly the limit is read whole).
        const int64_t allowed = kMaxFileBytes - total;
        // Once total is 1048576, allowed is 0 and one byte is requested: end of file ends the loop
        // normally, while a byte that arrives makes length 1 > 0 and stops the reading below.
        apr_size_t length = allowed + 1 < static_cast<int64_t>(sizeof buffer)
                                ? static_cast<apr_size_t>(allowed + 1)
                                : sizeof buffer;
        const apr_status_t status = apr_file_read(file.get(), buffer, &length);
        if (status == APR_EOF || (status == APR_SUCCESS && length == 0)) {
            break;
        }
        util::checkAprStatus(status);
        if (static_cast<int64_t>(length) > allowed) {
            warning(log, "Collector peer list %s is larger than %lld bytes - ignoring the rest", path.c_str(),
                    static_cast<long long>(kMaxFileBytes));
            // Leaves without the final addLine, so a line cut off by the limit is not taken for a
            // whole one.
            return;
        }
        total += static_cast<int64_t>(length);
        apr_size_t start = 0;
        // The loop takes one extra turn with i == length to save the tail of the chunk. For
        // "ab\ncd", i = 2 completes "ab" and sets start to 3; i = 5 appends "cd", which waits for
        // the next chunk. The test i < length comes first so that this turn does not read past the
        // data.
        for (apr_size_t i = 0; i <= length; ++i) {
            const bool endOfLine = i < length && buffer[i] == '\n';
            if (i < length && !endOfLine) {
                continue;
            }
            // bytes [start, i) belong to the current line
            const apr_size_t piece = i - start;
            if (!overLong) {
                // Checked before appending, so line never holds more than 4095 bytes. The count is
                // taken before trimming, so surrounding blanks are included.
                if (static_cast<apr_size_t>(line.length()) + piece >
                    static_cast<apr_size_t>(kMaxLineLength)) {
                    overLong = true;
                    // The rest of the line is then skipped without being stored until its newline
                    // resets overLong.
                    line.clear();
                } else {
                    line.append(buffer + start, static_cast<int>(piece));
                }
            }
            if (endOfLine) {
                if (overLong) {
                    warning(log, "Skipping over-long line %d of collector peer list %s", lineNumber,
                            path.c_str());
                } else {
                    addLine(line, groups, log);
                }
                line.clear();
                overLong = false;
                ++lineNumber;
            }
            start = i + 1;
        }
    }
    // Handles a last line without a newline. When the file does end with one, line is empty here
    // and addLine ignores it.
    if (overLong) {
        warning(log, "Skipping over-long line %d of collector peer list %s", lineNumber, path.c_str());
    } else {
        addLine(line, groups, log);
    }
    file.close();
}

void CollectorPeerList::formatCollectorGroup(const CollectorGroup& group, util::String& out) {
    // Cleared first, so callers can reuse one string for several groups; an empty group gives an
    // empty text.
    out.clear();
    for (int i = 0; i < group.size(); ++i) {
        if (i > 0) {
            out.append('|');
        }
        out.append(group.get(i).toString());
    }
}

void CollectorPeerList::logCollectorGroups() {
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kInfo)) {
        return;
    }
    // Works on a copy, so the mutex is not held while the lines are written to the log.
    const CollectorGroups groups = getGroups();
    util::String text;
    for (const CollectorGroup& group : groups) {
        formatCollectorGroup(group, text);
        m_log->logAligned(util::Log::kInfo, 30, "Server/Collector", "%s", text.c_str());
    }
}

// The file is read into a local list before the mutex is taken, so other threads keep using the
// old groups meanwhile and then see groups, indexes and current endpoint change together.
void CollectorPeerList::loadCollectorPeerList(const util::String& path, bool pathGiven,
                                              const EndPoint& configured, bool logGroups) {
    // copies first: the arguments may be the very fields this object works on
    const util::String peerListPath = util::String::clone(path);
    const EndPoint own(util::String::clone(configured.m_host), configured.m_port);
    CollectorGroups loaded(4);
    info("Loading collector peer list from %s", peerListPath.c_str());
    try {
        // The peer list at its default place (possibly below the current directory, the storage path of
        // last resort) is read only from a folder nobody else can write: it names the Collectors the agent
        // connects to.
        util::String reason;
        const util::String directory = util::Path::getParent(peerListPath);
        struct stat present;  // lstat, never an open: a FIFO there must not block
        if (!pathGiven && ::lstat(directory.c_str(), &present) == 0 &&
            !StoragePaths::isTrustedDirectory(directory, reason)) {
            warning(m_log, "Refusing collector peer list %s: directory %s", peerListPath.c_str(),
                    reason.c_str());
        } else if (!pathGiven && ::lstat(peerListPath.c_str(), &present) != 0 && errno == ENOENT) {
            // No list at the default place (the usual case, and one that is silent): nothing to read, and no
            // failed open thrown through the start-up's path.
        } else {
            loadServers(peerListPath, loaded, m_log);
        }
    } catch (const std::exception& e) {
        // Without pathGiven the failure is silent. Either way the start goes on with the groups
        // read so far, and at worst with the configured Collector alone.
        if (pathGiven) {
            warning(m_log, "Exception loading collector peer list from %s: %s", peerListPath.c_str(),
                    e.what());
        }
    }
    // Counts groups, not endpoints, and is logged before the configured Collector's group is
    // added.
    info("%u entries loaded", static_cast<unsigned>(loaded.size()));
    CollectorGroup ownGroup(1);
    ownGroup.add(own);
    // Added last, where storeSevers looks for it. It also means there is at least one group, so
    // get(0).get(0) below finds an endpoint even when nothing was loaded.
    loaded.add(ownGroup);
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        *m_peerListPath = peerListPath;
        *m_groups = loaded;
        // the current endpoint is the first of the first group, and the indexes say so
        *m_groupIndex = 0;
        *m_endPointIndex = 0;
        *m_current = m_groups->get(0).get(0);
    }
    if (logGroups) {
        logCollectorGroups();
    }
}

void CollectorPeerList::storeSevers(const CollectorGroups& groups, bool selectFirst, bool report) {
    // Only valid endpoints reach the file and the groups; a group left empty is dropped. (A copy first, so
    // that groups may be the very list this object works on.)
    CollectorGroups accepted(4);
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        // The configuration's own list ends with the configured Collector's group, which is kept aside
        // below and never written to the file.
        const int count = &groups == m_groups && !groups.isEmpty() ? groups.size() - 1 : groups.size();
        // With three groups in this object's own list, count is 2 and the last one is skipped; any
        // other list is gone through completely.
        for (int i = 0; i < count; ++i) {
            const CollectorGroup& group = groups.get(i);
            CollectorGroup kept(group.size() > 0 ? static_cast<uint32_t>(group.size()) : 1u);
            for (const EndPoint& endPoint : group) {
                if (endPoint.isValid()) {
                    kept.add(endPoint);
                } else {
                    warning(m_log, "Ignoring invalid collector endpoint '%s'",
                            printable(endPoint.m_host).c_str());
                }
            }
            if (!kept.isEmpty()) {
                accepted.add(kept);
            }
        }
    }
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        // The last group is needed below as the configured Collector's, so empty groups end the
        // call before the file is touched.
        if (m_groups->isEmpty()) {
            throw util::OutOfRangeException();
        }
        // The mutex stays held from here until the groups are replaced, so the file and the groups
        // of one call are not mixed with those of another.
        const util::String path = util::String::clone(*m_peerListPath);
        info("Storing collector peer list (%u entries) to %s", static_cast<unsigned>(accepted.size()),
             path.c_str());
        util::String text;
        util::String line;
        for (const CollectorGroup& group : accepted) {
            formatCollectorGroup(group, line);
            text.append(line).append('\n');
        }
        try {
            util::AprPool pool(nullptr, "Configuration::storeSevers_pool");
            const util::String parent = util::Path::getParent(path);
            util::checkAprStatus(util::Path::makeDirectories(
                parent, StoragePaths::getPrivatePermissions(parent, pool, true), pool));
            util::writeFileAtomically(path.c_str(), text.c_str(), static_cast<std::size_t>(text.length()),
                                      pool, StoragePaths::getPrivatePermissions(path, pool, false));
        } catch (const std::exception& e) {
            // A failed write is only logged: the new groups still take effect below, but the file
            // does not carry them to the next start.
            info("Storing collector peer list currently not possible (%s)", e.what());
        }
        // Copied out before the list is replaced. If the groups were A, B and own and only C was
        // accepted, the result is C, own; with nothing accepted it is own alone.
        const CollectorGroup own = m_groups->get(m_groups->size() - 1);
        accepted.add(own);
        *m_groups = accepted;
        *m_groupIndex = 0;
        *m_endPointIndex = 0;
        // Without selectFirst the current endpoint stays as it was while both indexes are 0, so
        // the next nextCollector call goes on from the start of the first group, to its second
        // endpoint if it has one.
        if (selectFirst) {
            *m_current = m_groups->get(0).get(0);
        }
    }
    if (report) {
        logCollectorGroups();
    }
}

// Expects the caller to hold the mutex and to have set a group index within the list. The endpoint
// is fetched first, so a throw leaves the endpoint index and the current endpoint unchanged.
void CollectorPeerList::selectGroupStart() {
    const EndPoint first = m_groups->get(static_cast<int>(*m_groupIndex)).get(0);
    *m_endPointIndex = 0;
    *m_current = first;
}

EndPoint CollectorPeerList::nextCollectorGroup() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    if (m_groups->isEmpty()) {
        throw util::OutOfRangeException();
    }
    uint32_t next = *m_groupIndex + 1;
    // With three groups, index 2 gives 3 and wraps to 0. With a single group this selects the same
    // group's first endpoint again.
    if (next >= static_cast<uint32_t>(m_groups->size())) {
        next = 0;
    }
    *m_groupIndex = next;
    selectGroupStart();
    return *m_current;
}

EndPoint CollectorPeerList::nextCollector(bool switchGroup) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    // Also covers empty groups, since index 0 is then not below size 0.
    if (*m_groupIndex >= static_cast<uint32_t>(m_groups->size())) {
        throw util::OutOfRangeException();
    }
    const CollectorGroup& group = m_groups->get(static_cast<int>(*m_groupIndex));
    const uint32_t next = *m_endPointIndex + 1;
    // In a group of two, index 1 gives next = 2, which is past the end; index 0 gives 1 and simply
    // advances.
    if (next >= static_cast<uint32_t>(group.size())) {
        if (switchGroup) {
            // Locks the mutex a second time on this thread, which works only because it is
            // re-entrant.
            return nextCollectorGroup();
        }
        selectGroupStart();
    } else {
        *m_current = group.get(static_cast<int>(next));
        *m_endPointIndex = next;
    }
    return *m_current;
}

int CollectorPeerList::getCollectorCount() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    int count = 0;
    for (const CollectorGroup& group : *m_groups) {
        // Includes the configured Collector's group. Duplicates are not removed, so an endpoint
        // that is also in the peer list counts twice.
        count += group.size();
    }
    return count;
}

EndPoint CollectorPeerList::getCurrent() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return *m_current;
}

// Each getter locks on its own, so values from separate calls may belong to different states if
// another thread moves on or stores groups in between.
CollectorGroups CollectorPeerList::getGroups() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return *m_groups;
}

util::String CollectorPeerList::getPeerListPath() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return util::String::clone(*m_peerListPath);
}

uint32_t CollectorPeerList::getGroupIndex() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return *m_groupIndex;
}

uint32_t CollectorPeerList::getEndPointIndex() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return *m_endPointIndex;
}

}  // namespace agent
