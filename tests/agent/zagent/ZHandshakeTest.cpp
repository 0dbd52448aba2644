// The z remote agent handshake, both sides, against scripted peers on loopback that speak the exchange with
// their own codec.

#include "agent/zagent/ZHandshake.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../ConfigTestSupport.h"
#include "support/MemoryConnection.h"
#include "support/WireCodec.h"
#include "support/ZHandshakePeer.h"
#include "util/AprPool.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace {

using agent::zagent::ZHandshake;
using configtest::Entry;
using testsupport::LoopbackServer;
using testsupport::ZClientHello;
using testsupport::ZLocalAgentPeer;
using testsupport::ZRemoteAgentPeer;
using testsupport::ZServerAnswer;
using testsupport::ZVersion;

// Times given to the connections are in microseconds, so 1000 of them make a millisecond:
// kSocketTimeout is 5,000,000, or five seconds, and kShortSocketTimeout is 100,000, or a tenth of
// a second.
constexpr int64_t kMs = 1000;
// Long enough never to end a healthy exchange; a read that waits for it shows up as a time-out (70007).
constexpr int64_t kSocketTimeout = 5000 * kMs;
// The injected time-out of the tests with stalled peers.
constexpr int64_t kShortSocketTimeout = 100 * kMs;

// The prefix stops at the opening parenthesis because what follows depends on how the connection
// broke. kInvalidLengthMessage starts with the same words but is compared whole, so a length
// refusal cannot be mistaken for a time-out or a closed peer.
const char* const kConnectionFailurePrefix = "Invalid handshake received. Unknown connection exception(";
const char* const kInvalidLengthMessage =
    "Invalid handshake received. Unknown connection exception(invalid length while reading handshake.) "
    "occurred. Connection aborted.";

ZVersion version(int32_t major, int32_t minor, int32_t revision, int32_t build) {
    return ZVersion::of(major, minor, revision, build);
}

// The version the Parts of the exchange were written for; the tables run records that send it.
const util::Version kRecordVersion(7, 2, 0, 1697);
// The same four numbers as kRecordVersion, in the type the peers report. The two must change
// together, and so must the literal "7.2.0.1697" that the client test expects from
// getLocalAgentVersion().
const ZVersion kRecordZVersion = ZVersion::of(7, 2, 0, 1697);

// The release numbers of this build.
util::Version buildVersion() {
    return util::Version(util::getVersionMajor(), util::getVersionMinor(), util::getVersionRevision(),
                         util::getVersionBuild());
}

// Carries a version of the agent over to the peers' own type, so that a test can compare what a
// peer received without using the agent's encoding.
ZVersion toZVersion(const util::Version& v) {
    return ZVersion::of(v.getMajor(), v.getMinor(), v.getRevision(), v.getBuild());
}

// Builds n bytes that repeat after 26, so a cut or shifted text differs from the expected one.
// bytesOf(101, 'a') ends in 'w', as 100 % 26 is 22. With a later first letter the run goes on past
// 'z': bytesOf(100, 'k') reaches 0x84. None of the starts used here yields a zero byte, so c_str()
// keeps the full length.
std::string bytesOf(size_t n, char first) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += static_cast<char>(first + static_cast<char>(i % 26));
    }
    return text;
}

// What this machine and build are, found out here without the agent's code.
struct Machine {
    std::string osName;
    std::string machine;
    std::string osVersion;
    std::string buildDescription;
    int16_t processorCount = 0;
};

// Asks the system directly, so the expected values do not come from the code under test. If uname
// fails the three names stay empty, and on a processor other than the two named below the build
// description stays empty as well.
Machine thisMachine() {
    Machine m;
    struct utsname names;
    if (uname(&names) == 0) {
        m.osName = names.sysname;
        m.machine = names.machine;
        // The version the handshake reports is the kernel release, not the version field of
        // utsname.
        m.osVersion = names.release;
    }
#if defined(__x86_64__)
    m.buildDescription = "Linux x86_64 64-bit";
#elif defined(__i386__)
    m.buildDescription = "Linux x86 32-bit";
#endif
    const long count = sysconf(_SC_NPROCESSORS_CONF);
    // Brings the count into the range of the 16-bit field: a -1 from sysconf becomes 0, and a
    // count above 32767 becomes 32767 instead of wrapping to a negative number.
    m.processorCount = static_cast<int16_t>(std::min<long>(std::max<long>(count, 0), INT16_MAX));
    return m;
}

std::vector<std::string> severe(const std::vector<Entry>& entries) {
    return configtest::textsAt(entries, "severe");
}

std::vector<std::string> warnings(const std::vector<Entry>& entries) {
    return configtest::textsAt(entries, "warning");
}

// Exactly the given warning and severe line (null: none of that level).
void expectMessages(const std::vector<Entry>& entries, const char* warning, const char* severeLine) {
    // Turns the optional text into the full list expected at that level, so the comparison also
    // fails on an extra line, and a null demands an empty list.
    const auto expected = [](const char* text) {
        return text != nullptr ? std::vector<std::string>{text} : std::vector<std::string>();
    };
    EXPECT_EQ(expected(warning), warnings(entries));
    EXPECT_EQ(expected(severeLine), severe(entries));
}

// One severe line, starting with prefix.
void expectOneSevereStartingWith(const std::vector<Entry>& entries, const std::string& prefix) {
    const auto lines = severe(entries);
    // A failed ASSERT leaves this helper but not the test that called it. Callers that go on to
    // index the severe lines therefore repeat the size check themselves.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find(prefix)) << lines[0];
}

// A record that sends another version than this build's (the record's one virtual operation).
class RecordOfVersion : public ZHandshake {
public:
    explicit RecordOfVersion(const util::Version& version = kRecordVersion) : m_version(version) {}
    util::Version writeVersion(util::Connection* connection) override {
        sendVersion(connection, m_version);
        return m_version;
    }

private:
    util::Version m_version;
};

// A clock that stands still, so the tick count on the wire can be compared exactly. The value
// needs more than 32 bits, which makes a truncated field show up.
class FixedTicks : public util::TimeProvider {
public:
    explicit FixedTicks(apr_pool_t* pool) : util::TimeProvider(nullptr, pool) {}
    int64_t getTicks() override { return 987654321012LL; }
};

class ZHandshakeTest : public ::testing::Test {
protected:
    // A fresh log for every run: a log folds repeated identical entries.
    util::Log* newLog() {
        // The vector owns the logs until the fixture is destroyed, and the returned pointer stays
        // valid when the vector grows, because only the unique_ptr moves and not the log.
        m_logs.push_back(configtest::makeLog(util::Log::kFinest));
        return m_logs.back().get();
    }

    std::unique_ptr<util::SocketConnection> connectTo(const LoopbackServer& server, int64_t soTimeout) {
        auto connection = std::make_unique<util::SocketConnection>(nullptr, "127.0.0.1", server.port(),
                                                                   soTimeout, 5000 * kMs, 65536);
        // This must be an EXPECT, as an ASSERT cannot be used in a function that returns a value.
        // A failed connect is recorded here and the run goes on with the unconnected object.
        EXPECT_EQ(0, connection->connect(util::SocketConnection::kSocketPlain));
        return connection;
    }

    // What one client run leaves for the test to check: the return value of the handshake, the log
    // lines captured during it, and what the peer decoded from the wire.
    struct ClientRun {
        bool result = false;
        std::vector<Entry> entries;
        ZClientHello hello;
    };

    // The agent's client side against a scripted z remote agent.
    ClientRun runClient(ZHandshake& handshake, const ZRemoteAgentPeer::Script& script,
                        int64_t soTimeout = kSocketTimeout, util::TimeProvider* timeProvider = nullptr) {
        // The peer is declared before the server that runs its script, so it is destroyed after
        // the server and outlives the script.
        ZRemoteAgentPeer peer(script);
        LoopbackServer server(peer.script());
        auto connection = connectTo(server, soTimeout);
        ClientRun run;
        util::Log* log = newLog();
        run.entries = configtest::capture(
            [&] { run.result = handshake.clientHandshake(connection.get(), log, timeProvider); });
        // Closing comes before the wait, because a peer that still reads, for instance to count
        // trailing bytes, needs the end of the stream to finish. The hello is fetched after the
        // wait, when it is complete.
        connection->close();
        EXPECT_TRUE(peer.waitDone());
        run.hello = peer.hello();
        EXPECT_TRUE(server.scriptErrors().empty());
        return run;
    }

    struct ServerRun {
        bool result = false;
        std::vector<Entry> entries;
        ZServerAnswer answer;
    };

    // The agent's server side against a scripted zLocal agent.
    ServerRun runServer(ZHandshake& handshake, ZLocalAgentPeer::Script script,
                        int64_t soTimeout = kSocketTimeout, int64_t serverTimeValue = 31337) {
        // An empty frame means that the test did not choose a name. A test that wants an empty
        // name passes nameFrame(""), which still holds the bytes ahead of the text and so is not
        // replaced. The script is taken by value so that this default does not reach the caller's
        // copy.
        if (script.nameFrame.empty()) {
            script.nameFrame = ZLocalAgentPeer::nameFrame("zlocal");
        }
        ZLocalAgentPeer peer(script);
        LoopbackServer server(peer.script());
        auto connection = connectTo(server, soTimeout);
        ServerRun run;
        util::Log* log = newLog();
        run.entries = configtest::capture(
            [&] { run.result = handshake.serverHandshake(connection.get(), log, serverTimeValue); });
        // The same order as in runClient: close, wait for the peer, then read its answer. The
        // default serverTimeValue of 31337 is what the version table later expects back from
        // getServerTimeValue().
        connection->close();
        EXPECT_TRUE(peer.waitDone());
        run.answer = peer.answer();
        EXPECT_TRUE(server.scriptErrors().empty());
        return run;
    }

    std::vector<std::unique_ptr<util::Log>> m_logs;
};

// ---- client side

struct ServerVersionCase {
    ZVersion server;
    int32_t channelType;
    bool result;
    bool properties;
    const char* warning;  // or null
    const char* severe;   // or null
};

TEST_F(ZHandshakeTest, ClientFollowsTheServersVersion) {
    const ServerVersionCase cases[] = {
        {version(7, 2, 0, 1697), 4, true, true, nullptr, nullptr},
        {version(8, 0, 0, 0), 1, true, true, nullptr, nullptr},
        {version(6, 1, 0, 0), 4, true, true, nullptr, nullptr},
        {version(6, 0, 9, 9), 4, true, false, nullptr, nullptr},
        {version(6, 0, 9, 9), 1, true, false,
         "The zRemote Agent version[6.0.9.9] is less than 06.01.00. Certain subagent properties will be "
         "incorrect.",
         nullptr},
        {version(5, 6, 0, 0), 4, true, false, nullptr, nullptr},
        {version(5, 5, 9, 9), 4, false, false, nullptr,
         "Invalid handshake received. Version[5.5.9.9] is not supported. Upgrade your zRemote agent. "
         "Connection aborted."},
        {version(4, 9, 0, 0), 2, false, false, nullptr,
         "Invalid handshake received. Version[4.9.0.0] is not supported. Upgrade your zRemote agent. "
         "Connection aborted."},
    };
    const Machine machine = thisMachine();
    for (const ServerVersionCase& c : cases) {
        SCOPED_TRACE(c.server.text() + " type " + std::to_string(c.channelType));
        RecordOfVersion handshake;
        handshake.setChannelType(c.channelType);
        handshake.setName("qvzagent-host");
        ZRemoteAgentPeer::Script script;
        script.version = c.server;
        const ClientRun run = runClient(handshake, script);

        EXPECT_EQ(c.result, run.result);
        // The result and the accepted flag agree here because the peer confirms the requested type
        // in each row that succeeds. The next test takes the two apart.
        EXPECT_EQ(c.result, handshake.isTypeAccepted());
        EXPECT_TRUE(run.hello.complete) << run.hello.failure;
        // The whole first part was sent in every case, the refused versions included.
        EXPECT_EQ(kRecordZVersion, run.hello.version);
        EXPECT_EQ(c.channelType, run.hello.channelType);
        EXPECT_EQ("qvzagent-host", run.hello.name.bytes);
        EXPECT_EQ(testsupport::kCcsidAscii, run.hello.name.ccsid);
        // No process id was set on this record, so the client sends that of the running process.
        // Without a time provider the tick count stays 0.
        EXPECT_EQ(static_cast<int32_t>(getpid()), run.hello.processId);
        EXPECT_EQ(0, run.hello.tickCount);
        EXPECT_EQ(0, run.hello.secondTimeValue);
        EXPECT_EQ(0u, run.hello.trailingBytes);
        EXPECT_EQ(c.server.text(), handshake.getRemoteAgentVersion().toString().c_str());
        EXPECT_STREQ("7.2.0.1697", handshake.getLocalAgentVersion().toString().c_str());

        // The peer reports separately whether properties and a processor count arrived. This
        // record claims 7.2.0.1697, which allows both, so here the server's version alone decides.
        EXPECT_EQ(c.properties, run.hello.hasProperties);
        EXPECT_EQ(c.properties, run.hello.hasProcessorCount);
        if (c.properties) {
            // Has to be an ASSERT, since the lines below index five entries. It ends the whole
            // test and not just this row.
            ASSERT_EQ(5u, run.hello.properties.size());
            EXPECT_EQ(machine.osName, run.hello.properties[0].bytes);
            EXPECT_EQ(machine.machine, run.hello.properties[1].bytes);
            EXPECT_EQ(machine.osVersion.substr(0, 100), run.hello.properties[2].bytes);
            EXPECT_EQ(machine.buildDescription, run.hello.properties[3].bytes);
            // The fifth property is the fixed text "z/OS", whatever machine the test runs on. The
            // first four describe the real machine and build.
            EXPECT_EQ("z/OS", run.hello.properties[4].bytes);
            EXPECT_EQ(machine.processorCount, run.hello.processorCount);
            EXPECT_EQ(machine.processorCount, handshake.getProcessorCount());
        }
        expectMessages(run.entries, c.warning, c.severe);
    }
}

// Success and acceptance are separate outcomes. A server that answers 2 to a requested 4 leaves
// the result true and isTypeAccepted() false. A requested type outside 1 to 5 fails even when the
// answer is a valid type, as the row with 6 and 4 shows.
TEST_F(ZHandshakeTest, ClientReportsWhetherTheServerConfirmedTheChannelType) {
    struct Case {
        int32_t requested;
        int32_t answer;
        bool result;
        bool accepted;
    };
    const Case cases[] = {
        {4, ZRemoteAgentPeer::kEchoType, true, true},
        {1, ZRemoteAgentPeer::kEchoType, true, true},
        {5, ZRemoteAgentPeer::kEchoType, true, true},
        {4, 2, true, false},
        {4, -1, true, false},
        {0, ZRemoteAgentPeer::kEchoType, false, false},
        {6, ZRemoteAgentPeer::kEchoType, false, false},
        {6, 4, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.requested) + " answered " + std::to_string(c.answer));
        RecordOfVersion handshake;
        handshake.setChannelType(c.requested);
        handshake.setName("n");
        // A fixed id keeps the expected log line below independent of the process that runs the
        // test.
        handshake.setProcessId(42);
        ZRemoteAgentPeer::Script script;
        script.answerType = c.answer;
        const ClientRun run = runClient(handshake, script);
        EXPECT_EQ(c.result, run.result);
        EXPECT_EQ(c.accepted, handshake.isTypeAccepted());
        EXPECT_TRUE(run.hello.complete) << run.hello.failure;
        // Resolves the echo marker to the number that really went over the wire, as both messages
        // print the answer. For the row 6 answered 4, the severe line names 4 and not 6.
        const int32_t answer = c.answer == ZRemoteAgentPeer::kEchoType ? c.requested : c.answer;
        if (c.result) {
            // For a requested 4 answered with 2 this gives "zRemoteAgent handshake rcvd 4, n, 42,
            // response, type[4]=2, zRemoteAgent version[7.2.0.1697]." It is searched for among the
            // fine lines, since the handshake writes others at that level.
            const std::string fine = "zRemoteAgent handshake rcvd " + std::to_string(c.requested) +
                                     ", n, 42, " + "response, type[" + std::to_string(c.requested) +
                                     "]=" + std::to_string(answer) + ", zRemoteAgent version[7.2.0.1697].";
            const auto fineLines = configtest::textsAt(run.entries, "fine");
            EXPECT_NE(fineLines.end(), std::find(fineLines.begin(), fineLines.end(), fine));
            EXPECT_TRUE(severe(run.entries).empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{"Invalid handshake received. Invalid type[" +
                                               std::to_string(answer) +
                                               "[ of channel trying to connect. Connection aborted."},
                      severe(run.entries));
        }
    }
}

// The sender cuts where the receiver would refuse: 101 and 300 bytes both go out as their first
// 100, and the handshake succeeds. The server tests below show that a text of 101 bytes ends the
// exchange.
TEST_F(ZHandshakeTest, ClientNeverSendsATextLongerThanTheServerAccepts) {
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {99, 99}, {100, 100}, {101, 100}, {300, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string name = bytesOf(c.first, 'a');
        RecordOfVersion handshake;
        handshake.setChannelType(ZHandshake::kBootstrapChannel);
        handshake.setName(util::String(name.c_str()));
        const ClientRun run = runClient(handshake, ZRemoteAgentPeer::Script());
        EXPECT_TRUE(run.result);
        EXPECT_TRUE(run.hello.complete) << run.hello.failure;
        EXPECT_EQ(name.substr(0, c.second), run.hello.name.bytes);
        // An empty name travels as a text of length 0, not as the null that has the length -1.
        EXPECT_FALSE(run.hello.name.isNull);
        for (const auto& property : run.hello.properties) {
            EXPECT_LE(property.bytes.size(), 100u);
        }
    }
}

// Uses the plain record, so the version written is that of this build, while the one read is the
// peer's 7.2.0.1697. The negative second time value checks that the sign survives the wire.
TEST_F(ZHandshakeTest, ClientSendsItsRecordValues) {
    util::AprPool pool(nullptr, util::String("ZHandshakeTest_pool"));
    FixedTicks ticks(pool.get());
    ZHandshake handshake;
    handshake.setChannelType(2);
    handshake.setName("host.example");
    handshake.setProcessId(77);
    handshake.setSecondTimeValue(-3);
    const ClientRun run = runClient(handshake, ZRemoteAgentPeer::Script(), kSocketTimeout, &ticks);
    EXPECT_TRUE(run.result);
    EXPECT_EQ(77, run.hello.processId);
    EXPECT_EQ(987654321012LL, run.hello.tickCount);
    EXPECT_EQ(987654321012LL, handshake.getTickCount());
    EXPECT_EQ(-3, run.hello.secondTimeValue);
    EXPECT_STREQ("host.example.77", handshake.getConnectionId().c_str());
    const auto fineLines = configtest::textsAt(run.entries, "fine");
    EXPECT_NE(fineLines.end(),
              std::find(fineLines.begin(), fineLines.end(), "Client handshake TickCount=987654321012"));
    const std::string wrote = "Wrote version[" + std::string(buildVersion().toString().c_str()) + "]";
    EXPECT_NE(fineLines.end(), std::find(fineLines.begin(), fineLines.end(), wrote));
    EXPECT_NE(fineLines.end(), std::find(fineLines.begin(), fineLines.end(), "Read  version[7.2.0.1697]"));
}

TEST_F(ZHandshakeTest, ClientSendsWhatItsOwnVersionPromises) {
    struct Case {
        util::Version client;
        bool properties;
        bool processorCount;
    };
    const Case cases[] = {
        {util::Version(6, 2, 0, 1126), true, false},
        {util::Version(6, 2, 0, 1127), true, true},
        {util::Version(6, 1, 5, 0), true, false},
        {util::Version(6, 3, 0, 0), true, true},
        // A server reads the properties only from a client of at least 6.1: an older client sends none.
        {util::Version(6, 0, 9, 0), false, false},
        {util::Version(1, 0, 0, 1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client.toString().c_str());
        RecordOfVersion handshake(c.client);
        handshake.setChannelType(4);
        const ClientRun run = runClient(handshake, ZRemoteAgentPeer::Script());
        EXPECT_TRUE(run.result);
        EXPECT_TRUE(run.hello.complete) << run.hello.failure;
        EXPECT_EQ(c.properties, run.hello.hasProperties);
        EXPECT_EQ(c.processorCount, run.hello.hasProcessorCount);
        // Nothing beyond what the versions promise: no stray properties or processor count.
        EXPECT_EQ(0u, run.hello.trailingBytes);
    }
}

// Records that send this build's release numbers agree with peers of 7.2 on what follows the answer.
TEST_F(ZHandshakeTest, BuildVersionOnBothSides) {
    const util::Version build = buildVersion();
    // Worked out from the build's own numbers, so the test holds for a build on either side of the
    // 6.1 limit.
    const bool properties = build.getMajor() > 6 || (build.getMajor() == 6 && build.getMinor() >= 1);
    {
        ZHandshake client;
        client.setChannelType(4);
        const ClientRun run = runClient(client, ZRemoteAgentPeer::Script());
        EXPECT_TRUE(run.result);
        EXPECT_TRUE(client.isTypeAccepted());
        EXPECT_EQ(toZVersion(build), run.hello.version);
        EXPECT_EQ(properties, run.hello.hasProperties);
        EXPECT_EQ(0u, run.hello.trailingBytes);
    }
    {
        ZHandshake server;
        const ServerRun run = runServer(server, ZLocalAgentPeer::Script());
        EXPECT_TRUE(run.result);
        EXPECT_EQ(toZVersion(build), run.answer.version);
        // The server's platform is filled from the properties, so an empty one tells that none
        // were read.
        EXPECT_EQ(properties, !server.getPlatform().isEmpty());
        EXPECT_TRUE(severe(run.entries).empty());
    }
}

// The cuts at 0, 10 and 19 bytes fall before the answer, inside it and one byte short of its 20,
// which are four 4-byte version numbers and a 4-byte type. The closed cases keep the long
// time-out, so there the closed connection ends the read and not the clock.
TEST_F(ZHandshakeTest, ClientFailsOnATruncatedOrStalledServer) {
    struct Case {
        int answerBytes;
        bool close;
        int64_t soTimeout;
        // A closed peer is held to the prefix alone, as its error number is not pinned down. A
        // stalled one must show 70007, which proves that the socket time-out ended the read.
        const char* expected;  // a piece of the severe line
    };
    const Case cases[] = {
        {0, true, kSocketTimeout, kConnectionFailurePrefix},
        {10, true, kSocketTimeout, kConnectionFailurePrefix},
        {19, true, kSocketTimeout, kConnectionFailurePrefix},
        // The stalled server keeps the connection open: only the socket time-out ends the read.
        {0, false, kShortSocketTimeout, ", 70007, "},
        {19, false, kShortSocketTimeout, ", 70007, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answerBytes) + (c.close ? " closed" : " stalled"));
        RecordOfVersion handshake;
        handshake.setChannelType(4);
        ZRemoteAgentPeer::Script script;
        script.answerBytes = c.answerBytes;
        script.closeAfterAnswer = c.close;
        const ClientRun run = runClient(handshake, script, c.soTimeout);
        EXPECT_FALSE(run.result);
        EXPECT_FALSE(handshake.isTypeAccepted());
        expectOneSevereStartingWith(run.entries, kConnectionFailurePrefix);
        ASSERT_EQ(1u, severe(run.entries).size());
        EXPECT_NE(std::string::npos, severe(run.entries)[0].find(c.expected)) << severe(run.entries)[0];
    }
}

TEST_F(ZHandshakeTest, ClientWithoutConnectionFails) {
    ZHandshake handshake;
    // Starts as true so that the false checked below can only come from the call.
    bool result = true;
    util::Log* log = newLog();
    const auto entries =
        configtest::capture([&] { result = handshake.clientHandshake(nullptr, log, nullptr); });
    EXPECT_FALSE(result);
    EXPECT_EQ(std::vector<std::string>{"Client handshake failed due to an invalid connection."},
              severe(entries));
    // The log may be null too: the call still has to return false and not use it.
    EXPECT_FALSE(handshake.clientHandshake(nullptr, nullptr, nullptr));
}

// ---- server side

struct ClientVersionCase {
    ZVersion client;
    int32_t channelType;
    bool result;
    bool properties;
    bool processorCount;
    const char* warning;  // or null
    const char* severe;   // or null
};

TEST_F(ZHandshakeTest, ServerChecksTheClientsVersionAndChannelType) {
    const ClientVersionCase cases[] = {
        {version(7, 2, 0, 1697), 4, true, true, true, nullptr, nullptr},
        {version(7, 0, 0, 0), 1, true, true, true, nullptr, nullptr},
        {version(6, 4, 0, 0), 1, true, true, true, nullptr, nullptr},
        {version(6, 3, 10, 0), 1, true, true, true, nullptr, nullptr},
        {version(6, 3, 9, 9999), 1, false, false, false, nullptr,
         "Invalid handshake received. Version[6.3.9.9999] is not supported. Upgrade your zLocal agent. "
         "Connection aborted."},
        {version(6, 3, 9, 0), 2, true, true, true, nullptr, nullptr},
        {version(6, 2, 0, 1127), 3, true, true, true, nullptr, nullptr},
        {version(6, 2, 0, 1126), 3, true, true, false, nullptr, nullptr},
        {version(6, 0, 0, 0), 5, true, false, false,
         "The zLocal Agent version[6.0.0.0] is less than 06.01.00. Certain subagent properties will be "
         "incorrect.",
         nullptr},
        {version(7, 2, 0, 1697), 0, false, false, false, nullptr,
         "Invalid handshake received. Invalid type[0] of channel trying to connect. Connection aborted."},
        {version(7, 2, 0, 1697), 6, false, false, false, nullptr,
         "Invalid handshake received. Invalid type[6] of channel trying to connect. Connection aborted."},
        {version(7, 2, 0, 1697), -1, false, false, false, nullptr,
         "Invalid handshake received. Invalid type[-1] of channel trying to connect. Connection aborted."},
    };
    for (const ClientVersionCase& c : cases) {
        SCOPED_TRACE(c.client.text() + " type " + std::to_string(c.channelType));
        RecordOfVersion handshake;
        ZLocalAgentPeer::Script script;
        script.version = c.client;
        script.channelType = c.channelType;
        const ServerRun run = runServer(handshake, script);

        EXPECT_EQ(c.result, run.result);
        EXPECT_EQ(c.client.text(), handshake.getLocalAgentVersion().toString().c_str());
        // Version and type are on the record even after a refusal, as both are stored before they
        // are judged.
        EXPECT_EQ(c.channelType, handshake.getChannelType());
        // A refused client gets no answer at all.
        EXPECT_EQ(c.result, run.answer.answered) << run.answer.failure;
        if (c.result) {
            EXPECT_EQ(kRecordZVersion, run.answer.version);
            EXPECT_EQ(c.channelType, run.answer.channelType);
            EXPECT_STREQ("zlocal", handshake.getName().c_str());
            EXPECT_EQ(4711, handshake.getProcessId());
            // The eight bytes all differ, so a swapped or shifted byte order would change the
            // value. This and the numbers around it, apart from the server's time value, are what
            // the scripted peer sends by default.
            EXPECT_EQ(0x0102030405060708LL, handshake.getTickCount());
            EXPECT_EQ(-2, handshake.getSecondTimeValue());
            EXPECT_EQ(31337, handshake.getServerTimeValue());
            EXPECT_STREQ("zlocal.4711", handshake.getConnectionId().c_str());
        }
        if (c.properties) {
            EXPECT_STREQ("z/OS", handshake.getOsName().c_str());
            EXPECT_STREQ("3906", handshake.getMachine().c_str());
            EXPECT_STREQ("02.05.00", handshake.getOsVersion().c_str());
            EXPECT_STREQ("z/OS s390 64-bit", handshake.getBuildDescription().c_str());
            EXPECT_STREQ("z/OS", handshake.getPlatform().c_str());
        } else {
            EXPECT_TRUE(handshake.getOsName().isEmpty());
            EXPECT_TRUE(handshake.getPlatform().isEmpty());
        }
        // 12 is the count in the peer's script. A record that received none keeps its initial 0.
        EXPECT_EQ(c.processorCount ? 12 : 0, handshake.getProcessorCount());
        expectMessages(run.entries, c.warning, c.severe);
    }
}

// A name may have 0 to 100 bytes, and -1 stands for null and reads as empty. Other negative
// lengths and those above 100 are refused. The -5 row puts five bytes behind the length, so a
// reader that dropped the sign would find its text and wrongly succeed.
TEST_F(ZHandshakeTest, ServerBoundsTheTextsItReads) {
    struct Case {
        const char* label;
        std::string nameFrame;
        bool result;
        std::string name;
    };
    const std::string name100 = bytesOf(100, 'A');
    const std::string name101 = bytesOf(101, 'a');
    const Case cases[] = {
        {"100 bytes", ZLocalAgentPeer::nameFrame(name100), true, name100},
        {"101 bytes", ZLocalAgentPeer::nameFrame(name101), false, ""},
        {"empty", ZLocalAgentPeer::nameFrame(""), true, ""},
        {"null (-1)", ZLocalAgentPeer::nameFrame(-1, ""), true, ""},
        {"-5", ZLocalAgentPeer::nameFrame(-5, "abcde"), false, ""},
        {"INT32_MIN", ZLocalAgentPeer::nameFrame(INT32_MIN, ""), false, ""},
        // Refused before a read: the peer's further bytes do not make up the length, so a reader that tried
        // would wait for the time-out instead.
        {"0x7fffffff", ZLocalAgentPeer::nameFrame(0x7fffffff, ""), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RecordOfVersion handshake;
        ZLocalAgentPeer::Script script;
        script.nameFrame = c.nameFrame;
        const ServerRun run = runServer(handshake, script);
        EXPECT_EQ(c.result, run.result);
        if (c.result) {
            EXPECT_EQ(c.name, std::string(handshake.getName().c_str(), handshake.getName().length()));
            // These fields come after the name, so their right values show that reading the name
            // took exactly its own bytes and left the stream in place.
            EXPECT_EQ(4711, handshake.getProcessId());
            EXPECT_EQ(-2, handshake.getSecondTimeValue());
            EXPECT_TRUE(severe(run.entries).empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{kInvalidLengthMessage}, severe(run.entries));
            // The name belongs to the first part of the exchange, so a bad length ends it before
            // the server has answered.
            EXPECT_FALSE(run.answer.answered);
        }
    }
}

// The same limit of 100 bytes holds for the properties, but these are read after the answer. The
// client has therefore been answered even where the server then fails.
TEST_F(ZHandshakeTest, ServerRefusesAPropertyLongerThanTheLimit) {
    const std::pair<size_t, bool> cases[] = {{100, true}, {101, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        RecordOfVersion handshake;
        ZLocalAgentPeer::Script script;
        script.properties[3] = bytesOf(c.first, 'k');
        const ServerRun run = runServer(handshake, script);
        EXPECT_EQ(c.second, run.result);
        // The answer left before the properties came.
        EXPECT_TRUE(run.answer.answered);
        if (c.second) {
            EXPECT_EQ(script.properties[3], handshake.getBuildDescription().c_str());
            // The count follows the properties on the wire, so it also shows that the longest
            // allowed text was read to its end and no further.
            EXPECT_EQ(12, handshake.getProcessorCount());
        } else {
            EXPECT_EQ(std::vector<std::string>{kInvalidLengthMessage}, severe(run.entries));
        }
    }
}

// The offsets follow from the layout: 16 bytes of version and 4 of type, then 2 and 4 bytes ahead
// of the name, which starts at 26. A cut at 27 thus leaves one byte of "zlocal". The name ends at
// 32, and 12 more bytes of process id and tick count put the second time value at 44 to 51, around
// the cut at 48.
TEST_F(ZHandshakeTest, ServerFailsOnATruncatedOrStalledClient) {
    struct Case {
        int firstPartBytes;
        bool close;
        int64_t soTimeout;
        const char* expected;
    };
    const Case cases[] = {
        {0, true, kSocketTimeout, kConnectionFailurePrefix},
        {10, true, kSocketTimeout, kConnectionFailurePrefix},
        {27, true, kSocketTimeout, kConnectionFailurePrefix},  // inside the name
        {48, true, kSocketTimeout, kConnectionFailurePrefix},  // inside the second time value
        {0, false, kShortSocketTimeout, ", 70007, "},
        {20, false, kShortSocketTimeout, ", 70007, "},
        {27, false, kShortSocketTimeout, ", 70007, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstPartBytes) + (c.close ? " closed" : " stalled"));
        RecordOfVersion handshake;
        ZLocalAgentPeer::Script script;
        script.firstPartBytes = c.firstPartBytes;
        script.closeAfterCut = c.close;
        const ServerRun run = runServer(handshake, script, c.soTimeout);
        EXPECT_FALSE(run.result);
        expectOneSevereStartingWith(run.entries, kConnectionFailurePrefix);
        // Needed although the helper has just checked the size, because its ASSERT does not stop
        // this test and the next line indexes the list.
        ASSERT_EQ(1u, severe(run.entries).size());
        EXPECT_NE(std::string::npos, severe(run.entries)[0].find(c.expected)) << severe(run.entries)[0];
    }
}

TEST_F(ZHandshakeTest, ServerWithoutConnectionFails) {
    ZHandshake handshake;
    bool result = true;
    util::Log* log = newLog();
    const auto entries = configtest::capture([&] { result = handshake.serverHandshake(nullptr, log, 0); });
    EXPECT_FALSE(result);
    EXPECT_EQ(1u, severe(entries).size());
}

// ---- pieces

TEST(ZHandshakeRecordTest, ReadHandshakeStringChecksTheLengthBeforeReading) {
    struct Case {
        int32_t length;
        size_t bytesBehind;
        bool ok;
        size_t consumed;  // bytes taken from the input
    };
    const Case cases[] = {
        {-1, 0, true, 6},
        {0, 0, true, 6},
        {1, 1, true, 7},
        {100, 100, true, 106},
        {101, 101, false, 6},
        {-5, 5, false, 6},
        {0x7fffffff, 200, false, 6},
        {INT32_MIN, 0, false, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string input =
            testsupport::WireWriter().int16(1209).int32(c.length).raw(bytesOf(c.bytesBehind, 'q')).bytes();
        testsupport::MemoryConnection connection;
        connection.setInput(input);
        ZHandshake handshake;
        if (c.ok) {
            const util::String text = handshake.readHandshakeString(connection);
            // Both a null and an empty text come back with no bytes. The string is built with its
            // length, so the whole content is compared.
            EXPECT_EQ(bytesOf(c.length > 0 ? static_cast<size_t>(c.length) : 0, 'q'),
                      std::string(text.c_str(), text.length()));
        } else {
            try {
                handshake.readHandshakeString(connection);
                // Reached only if no exception came. An exception of another type is not caught
                // here and fails the test as well.
                ADD_FAILURE() << "no error";
            } catch (const util::ConnectionError& e) {
                EXPECT_STREQ("invalid length while reading handshake.", e.what());
            }
        }
        // Checked after success and failure alike: the memory connection counts the bytes taken,
        // which is how the test knows that a refused length was followed by no further read.
        EXPECT_EQ(c.consumed, connection.consumed());
    }
}

TEST(ZHandshakeRecordTest, VersionSupport) {
    struct Case {
        util::Version version;
        int32_t channelType;
        bool supported;
    };
    const Case cases[] = {
        {util::Version(6, 3, 10, 0), 1, true},  {util::Version(6, 3, 9, 99), 1, false},
        {util::Version(6, 4, 0, 0), 1, true},   {util::Version(7, 0, 0, 0), 1, true},
        {util::Version(6, 2, 99, 0), 1, false}, {util::Version(5, 9, 0, 0), 1, false},
        {util::Version(6, 3, 9, 0), 2, true},   {util::Version(0, 0, 0, 0), 4, true},
        {util::Version(0, 0, 0, 0), 0, true},   {util::Version(0, 0, 0, 0), 6, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.supported, ZHandshake::isVersionSupported(c.version, c.channelType))
            << c.version.toString().c_str() << " type " << c.channelType;
    }
}

// The dot is put in even between empty texts. The connection id follows the current name and
// process id: a fresh record gives ".0", and after the setters the same record gives "host.-12".
TEST(ZHandshakeRecordTest, NamesAndBuildDescription) {
    EXPECT_STREQ("a.b", ZHandshake::joinWithDot("a", "b").c_str());
    EXPECT_STREQ(".", ZHandshake::joinWithDot("", "").c_str());
    ZHandshake handshake;
    EXPECT_STREQ(".0", handshake.getConnectionId().c_str());
    handshake.setName("host");
    handshake.setProcessId(-12);
    EXPECT_STREQ("host.-12", handshake.getConnectionId().c_str());
    EXPECT_EQ(thisMachine().buildDescription, ZHandshake::describeBuild().c_str());
}

// With a null connection the call returns the version and sends nothing. With a real one the bytes
// must match those the test's own codec writes for the same numbers, so an encoding error in the
// agent cannot hide behind a matching decoder.
TEST(ZHandshakeRecordTest, WriteVersionWithoutConnectionOnlyBuildsIt) {
    ZHandshake handshake;
    const util::Version v = handshake.writeVersion(nullptr);
    EXPECT_EQ(0, v.compare(buildVersion()));
    testsupport::MemoryConnection connection;
    handshake.writeVersion(&connection);
    // Flushed before the comparison, so that bytes still held in an output buffer are counted as
    // sent. The hex form makes a mismatch readable in the test output.
    connection.flush();
    testsupport::WireWriter expected;
    testsupport::writeZVersion(expected, toZVersion(buildVersion()));
    EXPECT_EQ(testsupport::hexBytes(expected.bytes()), testsupport::hexBytes(connection.sent()));
}

}  // namespace
