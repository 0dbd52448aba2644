/*
 * Checks how a collector peer list is read from a text file, walked for failover and stored back,
 * using files in a temporary directory. A line of the file is one group of endpoints separated by
 * "|", and loading puts the configured collector behind them as a group of its own. That group
 * stays in memory when a list is stored but is left out of the file. A load has to come before
 * walking or storing, because without groups those calls throw. Groups are compared as texts, and
 * log messages by capturing stderr around the call.
 */
#include "agent/CollectorPeerList.h"

#include <apr_pools.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"

using testsupport::listDir;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Groups as texts, "host:port|host:port" each.
std::vector<std::string> texts(const agent::CollectorGroups& groups) {
    std::vector<std::string> out;
    util::String text;
    for (const agent::CollectorGroup& group : groups) {
        // The same text object is passed for group after group, which works because
        // formatCollectorGroup replaces the previous content instead of appending to it.
        agent::CollectorPeerList::formatCollectorGroup(group, text);
        out.push_back(text.c_str());
    }
    return out;
}

// {{{"a", 1}, {"b", 2}}, {{"c", 3}}} gives two groups, "a:1|b:2" and "c:3". Endpoints are added
// without a check here, so tests can hand invalid ones on to storeSevers().
agent::CollectorGroups makeGroups(const std::vector<std::vector<agent::EndPoint>>& groups) {
    agent::CollectorGroups out;
    for (const auto& group : groups) {
        agent::CollectorGroup list;
        for (const agent::EndPoint& endPoint : group) {
            list.add(endPoint);
        }
        out.add(list);
    }
    return out;
}

class CollectorPeerListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr));
        m_log = new util::Log(m_pool);
        // With file logging off and the console on, the messages go to stderr, where the tests
        // capture them.
        m_log->setFileLevel(util::Log::kNone);
        m_log->setConsoleLevel(util::Log::kInfo);
    }
    void TearDown() override {
        // The log was created on the pool, so it has to go before the pool is destroyed.
        delete m_log;
        apr_pool_destroy(m_pool);
    }

    apr_pool_t* m_pool = nullptr;
    util::Log* m_log = nullptr;
    TempDir m_dir;
    // The collector that would come from the options. It forms the last group after a load,
    // whether or not the file could be read.
    const agent::EndPoint m_configured{"configured", 9000};
};

TEST_F(CollectorPeerListTest, LoadsPeerListAndStoresItBack) {
    const std::string path = m_dir.file("conf/collectorlist.host");
    ASSERT_EQ(0, system(("mkdir -p " + m_dir.file("conf")).c_str()));
    // Comment and blank lines yield no group, blanks around a line are trimmed, and "a" without a
    // port gets 9998.
    ASSERT_TRUE(writeFile(path, "# peers\n\n  a|b:81  \n"));
    agent::CollectorPeerList groups(m_log);
    testing::internal::CaptureStderr();
    groups.loadCollectorPeerList(path.c_str(), false, m_configured, false);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Loading collector peer list from " + path));
    // The message counts the groups taken from the file, here one line. getCollectorCount() below
    // counts endpoints and includes the configured one: a, b and configured make 3.
    EXPECT_NE(std::string::npos, output.find("1 entries loaded"));
    EXPECT_EQ((std::vector<std::string>{"a:9998|b:81", "configured:9000"}), texts(groups.getGroups()));
    EXPECT_STREQ("a:9998", groups.getCurrent().toString().c_str());
    EXPECT_EQ(3, groups.getCollectorCount());

    agent::CollectorGroups own = groups.getGroups();
    // Takes the configured group off the copy, which leaves what the file contained. Storing adds
    // that group again in memory, as the last check shows.
    own.removeAt(own.size() - 1);
    groups.storeSevers(own, true, false);
    EXPECT_EQ("a:9998|b:81\n", readFile(path));
    // The list's own file is the sole entry afterwards, so storing must not leave a temporary file
    // behind in the folder.
    EXPECT_EQ((std::vector<std::string>{"collectorlist.host"}), listDir(m_dir.file("conf")));
    EXPECT_EQ((std::vector<std::string>{"a:9998|b:81", "configured:9000"}), texts(groups.getGroups()));
}

TEST_F(CollectorPeerListTest, PeerListPortsAndInvalidEndpoints) {
    const std::string path = m_dir.file("peers");
    // 6001 characters in one line, more than the reader accepts. The line is skipped as a whole,
    // not split into pieces.
    const std::string overLong = std::string(3000, 'x') + "|" + std::string(3000, 'y');
    // Port 0 and port 70000, which is beyond 65535, fall back to 9998, and the carriage return
    // isn't taken into the text. In the third line the blank, the quotes and the 256-character
    // host each make an endpoint invalid; with none left, the line gives no group, and neither
    // does "||". The last line counts although it has no line end.
    ASSERT_TRUE(writeFile(
        path, "c:0|d:70000\r\n" + overLong + "\nbad host|\"q\"|" + std::string(256, 'h') + "\n||\ne:82"));
    agent::CollectorPeerList groups(m_log);
    // Drops the info messages from the captured output and keeps the warnings this test looks for.
    m_log->setConsoleLevel(util::Log::kWarning);
    testing::internal::CaptureStderr();
    groups.loadCollectorPeerList(path.c_str(), true, m_configured, false);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<std::string>{"c:9998|d:9998", "e:82", "configured:9000"}),
              texts(groups.getGroups()));
    EXPECT_NE(std::string::npos, output.find("Skipping over-long line 2 of collector peer list " + path));
    EXPECT_NE(std::string::npos, output.find("Ignoring invalid collector endpoint 'bad host'"));
    EXPECT_NE(std::string::npos, output.find("Ignoring invalid collector endpoint '\"q\"'"));
}

TEST_F(CollectorPeerListTest, ReadingStopsAtTheSizeLimit) {
    // A file of exactly the limit is read whole, up to its last line without a line end; one byte more and
    // nothing behind the limit is taken.
    struct Case {
        const char* tail;  // ends the file
        int64_t size;
        std::vector<std::string> groups;
        bool warned;
    };
    const int64_t limit = agent::CollectorPeerList::kMaxFileBytes;
    // In the third row the limit falls inside the tail: "last:3" loses its final byte, and the cut
    // line is dropped instead of being read as "last:". In the fourth the limit lies right behind
    // "last:3\n", since "late:2\n" has 7 bytes, so that line still counts and the late one
    // doesn't.
    const Case cases[] = {
        {"last:3", limit, {"first:1", "last:3"}, false},
        {"last:3\n", limit, {"first:1", "last:3"}, false},
        {"last:3", limit + 1, {"first:1"}, true},
        {"last:3\nlate:2\n", limit + 7, {"first:1", "last:3"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tail) + " " + std::to_string(c.size));
        const std::string path = m_dir.file("huge");
        std::string content = "first:1\n";
        const std::string tail = c.tail;
        // A filler line has 1001 bytes, but the loop asks for 1003, so at least 2 bytes are left
        // for the final "#" and line end. Without that reserve, rest - 2 below could wrap around,
        // as size_t is unsigned.
        while (content.size() + 1003 + tail.size() <= static_cast<size_t>(c.size)) {
            content += "#" + std::string(999, 'x') + "\n";
        }
        // comment lines fill the file up to the tail, which ends exactly at the wanted size
        const size_t rest = static_cast<size_t>(c.size) - content.size() - tail.size();
        content += "#" + std::string(rest - 2, 'y') + "\n" + tail;
        ASSERT_EQ(static_cast<size_t>(c.size), content.size());
        ASSERT_TRUE(writeFile(path, content));
        agent::CollectorGroups groups;
        // a log of its own: the log folds an entry that repeats the previous one
        util::Log log(m_pool);
        log.setFileLevel(util::Log::kNone);
        log.setConsoleLevel(util::Log::kWarning);
        testing::internal::CaptureStderr();
        // Called directly, without an object, so the result holds the file's groups alone and no
        // configured collector behind them.
        agent::CollectorPeerList::loadServers(path.c_str(), groups, &log);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.groups, texts(groups));
        EXPECT_EQ(c.warned,
                  output.find("Collector peer list " + path +
                              " is larger than 1048576 bytes - ignoring the rest") != std::string::npos);
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, which would hang the agent at
// start. The load has to come back at once with an error.
TEST_F(CollectorPeerListTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string path = m_dir.file("peers.fifo");
    agent::CollectorGroups groups;
    int32_t status = 0;
    EXPECT_TRUE(testsupport::returnsDespiteFifo(path, [&] {
        try {
            agent::CollectorPeerList::loadServers(path.c_str(), groups, nullptr);
        } catch (const util::AprException& e) {
            // The status starts at 0, so the check for APR_EINVAL below also proves that the
            // exception was thrown.
            status = e.getStatus();
        }
    }));
    EXPECT_EQ(APR_EINVAL, status);
    EXPECT_TRUE(texts(groups).empty());
}

TEST_F(CollectorPeerListTest, ParsesCollectorTextsWithDefaultPort) {
    agent::CollectorGroup list;
    // Four parts go in and three come out. x has no port and z has port 0, so both get the default
    // 9998; "a\nb" is dropped because a host can't contain a line break. The returned number
    // counts the accepted endpoints.
    EXPECT_EQ(3, agent::CollectorPeerList::parseEndPointList("x|y:1|z:0|a\nb:2", list, 9998, nullptr));
    agent::CollectorGroups one;
    one.add(list);
    EXPECT_EQ((std::vector<std::string>{"x:9998|y:1|z:9998"}), texts(one));
}

TEST_F(CollectorPeerListTest, MissingPeerListIsReportedOnlyWhenGiven) {
    // The flag says whether the path was named explicitly. A missing default file is normal and
    // stays silent, a missing named one is logged, and in both cases the configured collector
    // remains usable.
    for (bool given : {false, true}) {
        SCOPED_TRACE(given);
        agent::CollectorPeerList groups(m_log);
        testing::internal::CaptureStderr();
        groups.loadCollectorPeerList(m_dir.file("missing").c_str(), given, m_configured, false);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(given, output.find("Exception loading collector peer list from") != std::string::npos);
        EXPECT_EQ((std::vector<std::string>{"configured:9000"}), texts(groups.getGroups()));
        EXPECT_STREQ("configured:9000", groups.getCurrent().toString().c_str());
    }
}

TEST_F(CollectorPeerListTest, DefaultPeerListIsReadOnlyFromAFolderOthersCannotWrite) {
    const std::string path = m_dir.file("conf/collectorlist.host");
    ASSERT_EQ(0, system(("mkdir -p " + m_dir.file("conf")).c_str()));
    ASSERT_TRUE(writeFile(path, "evil:1\n"));
    // Opened up after the file was written, so that the folder's mode is what the load has to
    // judge.
    ASSERT_EQ(0, chmod(m_dir.file("conf").c_str(), 0777));
    // The folder check applies to the default path. A path that was given explicitly is read from
    // the same folder without this refusal.
    for (bool given : {false, true}) {
        SCOPED_TRACE(given);
        agent::CollectorPeerList groups(m_log);
        testing::internal::CaptureStderr();
        groups.loadCollectorPeerList(path.c_str(), given, m_configured, false);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(!given, output.find("Refusing collector peer list " + path +
                                      ": directory writable by others") != std::string::npos);
        const std::vector<std::string> expected = given
                                                      ? std::vector<std::string>{"evil:1", "configured:9000"}
                                                      : std::vector<std::string>{"configured:9000"};
        EXPECT_EQ(expected, texts(groups.getGroups()));
    }
}

TEST_F(CollectorPeerListTest, WalksEndpointsAndGroups) {
    agent::CollectorPeerList groups(nullptr);
    groups.loadCollectorPeerList(m_dir.file("none").c_str(), false, m_configured, false);
    // Also writes the list to the path "none", which the reload at the end of the test reads. The
    // walk starts at a:1, in the first of three groups: a:1|b:2, c:3 and configured:9000.
    groups.storeSevers(makeGroups({{{"a", 1}, {"b", 2}}, {{"c", 3}}}), true, false);
    // Each step: the call (G next group, C next collector, S next collector with group switch) and the
    // endpoint it returns.
    struct Step {
        char call;
        const char* expected;
    };
    // C goes round within the current group, so a:1 and b:2 alternate and c:3 returns itself. S
    // takes the next endpoint of the group and, behind its last one, the first of the next group,
    // returning to a:1 after configured:9000. G goes straight to the first endpoint of the next
    // group, whatever endpoint was current.
    const Step steps[] = {
        {'C', "b:2"},
        {'C', "a:1"},
        {'C', "b:2"},
        {'S', "c:3"},
        {'S', "configured:9000"},
        {'S', "a:1"},
        {'G', "c:3"},
        {'C', "c:3"},
        {'G', "configured:9000"},
        {'G', "a:1"},
        {'S', "b:2"},
        {'S', "c:3"},
    };
    for (const Step& step : steps) {
        const agent::EndPoint got = step.call == 'G'   ? groups.nextCollectorGroup()
                                    : step.call == 'C' ? groups.nextCollector(false)
                                                       : groups.nextCollector(true);
        EXPECT_STREQ(step.expected, got.toString().c_str());
        // A step returns the endpoint and also makes it the current one; the two must agree.
        EXPECT_STREQ(step.expected, groups.getCurrent().toString().c_str());
    }
    // loading again (the list stored above) starts the walk at the first group
    groups.loadCollectorPeerList(m_dir.file("none").c_str(), false, m_configured, false);
    EXPECT_EQ(0u, groups.getGroupIndex());
    EXPECT_EQ(0u, groups.getEndPointIndex());
    EXPECT_STREQ("a:1", groups.getCurrent().toString().c_str());
    EXPECT_STREQ("b:2", groups.nextCollector(true).toString().c_str());
}

TEST_F(CollectorPeerListTest, StoringAnEmptyListKeepsOnlyTheConfiguredCollector) {
    const std::string path = m_dir.file("list");
    ASSERT_TRUE(writeFile(path, "a|b\n"));
    agent::CollectorPeerList groups(m_log);
    groups.loadCollectorPeerList(path.c_str(), true, m_configured, false);
    // Moves the walk off the first endpoint, so that the index checks below prove that storing
    // reset it.
    groups.nextCollector(true);
    groups.storeSevers(agent::CollectorGroups(), true, false);
    EXPECT_EQ("", readFile(path));
    EXPECT_EQ((std::vector<std::string>{"configured:9000"}), texts(groups.getGroups()));
    EXPECT_STREQ("configured:9000", groups.getCurrent().toString().c_str());
    EXPECT_EQ(0u, groups.getGroupIndex());
    EXPECT_EQ(0u, groups.getEndPointIndex());
}

TEST_F(CollectorPeerListTest, StoreDropsInvalidEndpointsAndEmptyGroups) {
    const std::string path = m_dir.file("list");
    agent::CollectorPeerList groups(nullptr);
    groups.loadCollectorPeerList(path.c_str(), true, m_configured, false);
    // The first group disappears because its host contains a line break. In the second, "x|y"
    // contains the separator and z has port 0, which is dropped here, while reading a file would
    // replace it by the default port.
    groups.storeSevers(makeGroups({{{"a\nb", 1}}, {{"ok", 5}, {"x|y", 2}, {"z", 0}}}), false, false);
    EXPECT_EQ("ok:5\n", readFile(path));
    EXPECT_EQ((std::vector<std::string>{"ok:5", "configured:9000"}), texts(groups.getGroups()));
    // The second argument was false, so the collector in use stays current although a new first
    // group exists. With true the walk moves to the start of the new list.
    EXPECT_STREQ("configured:9000", groups.getCurrent().toString().c_str());
}

TEST_F(CollectorPeerListTest, StoringItsOwnListLeavesOutOnlyTheConfiguredGroup) {
    // The configured Collector comes from the options and may be one that a peer list would refuse.
    const std::string path = m_dir.file("list");
    ASSERT_TRUE(writeFile(path, "a|b:81\n"));
    apr_pool_t* pool = nullptr;
    // A subpool of m_pool, so the pool destroyed in TearDown() releases it too.
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, m_pool));
    util::Mutex mutex(pool);
    agent::CollectorGroups fields;
    uint32_t groupIndex = 0;
    uint32_t endPointIndex = 0;
    agent::EndPoint current;
    util::String peerListPath;
    // This constructor works on the caller's variables instead of members of its own, so the
    // groups a load finds are visible in fields.
    agent::CollectorPeerList groups(nullptr, mutex, fields, groupIndex, endPointIndex, current, peerListPath);
    groups.loadCollectorPeerList(path.c_str(), true, agent::EndPoint("bad host", 9000), false);
    // The argument is the very list that storing replaces, with the configured group still at its
    // end. That group must be recognised and kept out of the file, and "bad host" must survive in
    // memory although an endpoint from a list would be dropped for its blank.
    groups.storeSevers(fields, true, false);
    EXPECT_EQ("a:9998|b:81\n", readFile(path));
    EXPECT_EQ((std::vector<std::string>{"a:9998|b:81", "bad host:9000"}), texts(groups.getGroups()));

    agent::CollectorPeerList alone(nullptr, mutex, fields, groupIndex, endPointIndex, current, peerListPath);
    // Nothing is loaded from the file, so fields is replaced by the configured group alone.
    // Storing it then leaves no line to write.
    alone.loadCollectorPeerList(m_dir.file("missing").c_str(), false, agent::EndPoint("bad host", 9000),
                                false);
    alone.storeSevers(fields, true, false);
    EXPECT_EQ("", readFile(m_dir.file("missing")));
    EXPECT_EQ((std::vector<std::string>{"bad host:9000"}), texts(alone.getGroups()));
}

TEST_F(CollectorPeerListTest, UnwritablePeerListStillTakesTheGroupsOver) {
    // A regular file where the path needs a folder, so "file/sub/list" can't be created, whatever
    // rights the test runs with.
    ASSERT_TRUE(writeFile(m_dir.file("file"), "x"));
    agent::CollectorPeerList groups(m_log);
    groups.loadCollectorPeerList(m_dir.file("file/sub/list").c_str(), false, m_configured, false);
    testing::internal::CaptureStderr();
    groups.storeSevers(makeGroups({{{"a", 1}}}), true, true);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Storing collector peer list (1 entries) to "));
    EXPECT_NE(std::string::npos, output.find("Storing collector peer list currently not possible ("));
    EXPECT_NE(std::string::npos, output.find("Server/Collector"));
    // The failed write is logged and doesn't throw; the new groups are in use all the same,
    // starting at their first endpoint.
    EXPECT_STREQ("a:1", groups.getCurrent().toString().c_str());
}

// Nothing was loaded, so there is no configured collector to fall back on. Walking throws, and so
// does storing an empty list, which would leave no current endpoint; the count just reports 0.
TEST_F(CollectorPeerListTest, WithoutGroupsTheWalkIsOutOfRange) {
    agent::CollectorPeerList groups(nullptr);
    EXPECT_THROW(groups.nextCollector(false), util::OutOfRangeException);
    EXPECT_THROW(groups.nextCollectorGroup(), util::OutOfRangeException);
    EXPECT_THROW(groups.storeSevers(agent::CollectorGroups(), true, false), util::OutOfRangeException);
    EXPECT_EQ(0, groups.getCollectorCount());
}

TEST_F(CollectorPeerListTest, StoreRacesTheWalk) {
    agent::CollectorPeerList groups(nullptr);
    groups.loadCollectorPeerList(m_dir.file("race").c_str(), false, m_configured, false);
    // Hosts have one letter, so a name mixed up by a race stands out. The empty list leaves the
    // configured collector as the only one.
    const agent::CollectorGroups lists[] = {
        makeGroups({{{"a", 1}, {"b", 2}}, {{"c", 3}}}),
        makeGroups({{{"d", 4}}}),
        makeGroups({}),
    };
    // The threads report through this flag, and the test reads it after they are joined.
    std::atomic<bool> bad(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The offset t keeps the two writers on different lists in the same round: for i =
                // 0 they store lists 0 and 1. The flag alternates between restarting the walk and
                // keeping the current endpoint.
                groups.storeSevers(lists[(i + t) % 3], i % 2 == 0, false);
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Every fifth step changes the group, the others alternate between staying in the
                // group and moving past its end, so the index handling is exercised while the
                // lists change length.
                const agent::EndPoint endPoint =
                    (i + t) % 5 == 0 ? groups.nextCollectorGroup() : groups.nextCollector((i + t) % 2 == 0);
                const std::string host = endPoint.m_host.c_str();
                if (host.size() != 1 && host != "configured") {
                    bad = true;
                }
                // The configured group is part of the list at any moment, so a reader must not see
                // it empty, not even in the middle of a store.
                if (groups.getCollectorCount() < 1) {
                    bad = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(bad.load());
    const agent::CollectorGroups last = groups.getGroups();
    // Guards the access to the last group on the next line.
    ASSERT_GE(last.size(), 1);
    EXPECT_STREQ("configured:9000", last.get(last.size() - 1).get(0).toString().c_str());
    // The one entry is the stored list. Concurrent stores must not leave temporary files next to
    // it.
    EXPECT_EQ(1, static_cast<int>(listDir(m_dir.path()).size()));
}

}  // namespace
