/*
 * Drives the thread dump client against a test collector and checks both ends: the status a send
 * returns and the records decoded from the channel. A DumpAgent supplies the agent and its
 * configuration, a client connects and writes records in dump order, and where a whole dump is
 * compared the client goes out of scope first. The other cases cover sends that must fail: after
 * the collector has closed, with impossible counts, and with no connection. Status 0 means
 * accepted; 22 and 103 are the refusals the tests tell apart.
 */
#include "agent/thread/ThreadDumpClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "util/SocketConnection.h"

using agent::Client;
using agent::thread::ThreadDumpClient;
using dumptest::consoleOf;
using dumptest::DumpAgent;
using testsupport::DumpStream;

namespace {

// GoogleTest owns the environment from here on. Registering it in a static initializer puts it in
// place before RUN_ALL_TESTS sets the environments up.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Derives numbers from the key so that decoded records can be told apart: key 1 gives id 1001 and
// CPU time 123456789, key 2 gives id 1002 and CPU time -1. Both a large and a negative CPU time
// thus cross the channel.
ThreadDumpClient::ThreadInfo threadInfo(const char* name, const char* group, int32_t key, int32_t state) {
    ThreadDumpClient::ThreadInfo info;
    info.m_name = name;
    info.m_groupName = group;
    info.m_threadId = 1000 + key;
    info.m_cpuTime = key == 1 ? 123456789 : -1;
    info.m_priority = 5;
    info.m_state = state;
    info.m_threadKey = key;
    return info;
}

ThreadDumpClient::StackFrame frame(const char* className, const char* method, const char* signature,
                                   const char* source, int32_t line) {
    ThreadDumpClient::StackFrame f;
    f.m_classSignature = className;
    f.m_methodName = method;
    f.m_methodSignature = signature;
    f.m_sourceFile = source;
    f.m_lineNumber = line;
    return f;
}

using ThreadDumpClientTest = dumptest::DumpChannelTest;

TEST_F(ThreadDumpClientTest, AThreadDumpWithStacksAndMonitorsReachesTheCollector) {
    DumpAgent agent(m_collector, m_dir);
    const int32_t waiters[] = {2, 3};
    const int32_t notifyWaiters[] = {4};
    std::string console;
    {
        ThreadDumpClient client(&agent.agent(), &agent.configuration());
        // The ASSERT leaves only the lambda. If connecting failed, the sends below would still run
        // and report failures of their own.
        console = consoleOf(agent.log(), [&] { ASSERT_EQ(0, client.connect(Client::kReasonRegister)); });
        EXPECT_EQ(0, client.sendDumpStart(0, 77));
        EXPECT_EQ(0, client.sendThreadInfo(threadInfo("main", "main", 1, ThreadDumpClient::kStateRunnable)));
        // The frame count comes first, then the thread key, so this reads back as key=1 frames=2.
        // Two frame records follow to match the count, and none follow the header of thread 2.
        EXPECT_EQ(0, client.sendStackTraceHeader(2, 1));
        EXPECT_EQ(0, client.sendStackFrame(frame("Lcom/example/App;", "run", "()V", "App.java", 42)));
        // A frame without a source: the null pointer has to come back as source=- and the line
        // number has to keep its sign.
        EXPECT_EQ(0, client.sendStackFrame(frame("Ljava/lang/Object;", "wait", "(J)V", nullptr, -1)));
        EXPECT_EQ(0, client.sendThreadInfo(threadInfo("worker", "pool", 2, ThreadDumpClient::kStateBlocked)));
        EXPECT_EQ(0, client.sendStackTraceHeader(0, 2));

        // The keys are passed as bare pointers, so the counts must match the arrays: two waiters,
        // one notify waiter. One field stays at its default and shows up as second=-1.
        ThreadDumpClient::MonitorInfo owned;
        owned.m_monitorKey = 90;
        owned.m_classSignature = "Ljava/lang/Object;";
        owned.m_owned = true;
        owned.m_ownerKey = 1;
        owned.m_entryCount = 1;
        owned.m_waiterCount = 2;
        owned.m_waiterKeys = waiters;
        owned.m_notifyWaiterCount = 1;
        owned.m_notifyWaiterKeys = notifyWaiters;
        EXPECT_EQ(0, client.sendMonitorInfo(owned));
        // Only key and class are set, so the owner, the counts and the arrays are tested at their
        // defaults. An unowned monitor decodes without the owner and second parts.
        ThreadDumpClient::MonitorInfo free;
        free.m_monitorKey = 91;
        free.m_classSignature = "Ljava/util/HashMap;";
        EXPECT_EQ(0, client.sendMonitorInfo(free));
        EXPECT_EQ(0, client.sendDumpEnd(88));
    }
    EXPECT_NE(std::string::npos, console.find("Thread dump channel connected successfully \n")) << console;
    // The client is destroyed by now; decoding earlier could miss records still waiting in its
    // buffer.
    auto channel = dumptest::closedChannel(m_collector, Client::kThreadDump);
    const DumpStream stream = testsupport::readThreadDump(*channel);
    EXPECT_FALSE(stream.truncated);
    EXPECT_EQ("", stream.error);
    EXPECT_EQ((std::vector<std::string>{
                  "dumpStart kind=0 time=77",
                  "thread key=1 name=main group=main id=1001 cpu=123456789 state=2 priority=5",
                  "stack key=1 frames=2",
                  "frame class=Lcom/example/App; method=run signature=()V source=App.java line=42",
                  "frame class=Ljava/lang/Object; method=wait signature=(J)V source=- line=-1",
                  "thread key=2 name=worker group=pool id=1002 cpu=-1 state=3 priority=5",
                  "stack key=2 frames=0",
                  "monitor key=90 class=Ljava/lang/Object; owned=1 owner=1 second=-1 entries=1 waiters=[2,3] "
                  "notifyWaiters=[4]",
                  "monitor key=91 class=Ljava/util/HashMap; owned=0 entries=0 waiters=[] notifyWaiters=[]",
                  "dumpEnd time=88",
              }),
              stream.lines());
    EXPECT_TRUE(m_collector.errors().empty());
}

TEST_F(ThreadDumpClientTest, RecordsLeftInTheBufferGoOutWhenTheChannelIsDestroyed) {
    DumpAgent agent(m_collector, m_dir);
    {
        ThreadDumpClient client(&agent.agent(), &agent.configuration());
        ASSERT_EQ(0, client.connect(Client::kReasonRegister));
        EXPECT_EQ(0, client.sendDumpStart(3, 1));
        EXPECT_EQ(0, client.sendStackTraceHeader(0, 9));
        // This has to be checked inside the scope: with 19 bytes still pending, the records
        // decoded below can only have been written by the client's destruction.
        EXPECT_EQ(19, client.getConnection().getBufferedLength()) << "neither record flushes";
    }
    auto channel = dumptest::closedChannel(m_collector, Client::kThreadDump);
    EXPECT_EQ((std::vector<std::string>{"dumpStart kind=3 time=1", "stack key=9 frames=0"}),
              testsupport::readThreadDump(*channel).lines());
}

TEST_F(ThreadDumpClientTest, ACollectorThatClosesMidDumpEndsItWithAStatus) {
    DumpAgent agent(m_collector, m_dir);
    std::string console;
    {
        ThreadDumpClient client(&agent.agent(), &agent.configuration());
        ASSERT_EQ(0, client.connect(Client::kReasonRegister));
        ASSERT_EQ(0, client.sendDumpStart(0, 1));
        ASSERT_EQ(0, client.sendThreadInfo(threadInfo("main", "main", 1, ThreadDumpClient::kStateRunnable)));
        auto channel = m_collector.waitForChannelOfType(Client::kThreadDump);
        // Both records arrive while the client is still alive, so sendThreadInfo has to push out
        // the buffered start record together with its own. The wait also puts the close in the
        // middle of the dump.
        ASSERT_TRUE(
            m_collector.waitFor([&] { return testsupport::readThreadDump(*channel).records.size() == 2; }));
        channel->close();
        ASSERT_TRUE(channel->waitForClosed());

        int status = 0;
        int frames = 0;
        console = consoleOf(agent.log(), [&] {
            // Sends can go on succeeding for a while after the peer has closed, because data
            // gather in buffers first. The loop therefore runs until the first nonzero status, and
            // the bound ends it if none comes.
            while (status == 0 && frames < 100000) {
                status = client.sendStackFrame(frame("LA;", "m", "()V", "A.java", frames++));
            }
        });
        EXPECT_NE(0, status);
        // The send that meets the broken connection reports the cause, which stays the last error;
        // 103 comes only from the calls after it.
        EXPECT_NE(103, status);
        EXPECT_EQ(status, client.getLastError().getCode());
        EXPECT_EQ(103, client.sendDumpEnd(2));
        EXPECT_EQ(103, client.sendDumpStart(0, 2)) << "also a record that would only be buffered";
    }
    EXPECT_NE(std::string::npos, console.find("ConnectionError at ThreadDumpClient::sendStackFrame(): "))
        << console;
}

TEST_F(ThreadDumpClientTest, ImpossibleCountsAreRefusedWithoutWriting) {
    DumpAgent agent(m_collector, m_dir);
    ThreadDumpClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    const int32_t keys[] = {1};
    // The negative counts come with non-null keys, so a null check cannot be what refuses them. In
    // the last row the waiters are valid and only the notify waiters are wrong, so both lists must
    // be checked before anything is written.
    const struct {
        const char* name;
        int32_t waiters;
        const int32_t* waiterKeys;
        int32_t notifyWaiters;
        const int32_t* notifyKeys;
    } cases[] = {
        {"negative waiter count", -1, keys, 0, nullptr},
        {"waiters without keys", 2, nullptr, 0, nullptr},
        {"negative notify-waiter count", 0, nullptr, -2, keys},
        {"notify waiters without keys", 1, keys, 1, nullptr},
    };
    for (const auto& c : cases) {
        ThreadDumpClient::MonitorInfo info;
        info.m_classSignature = "LX;";
        info.m_waiterCount = c.waiters;
        info.m_waiterKeys = c.waiterKeys;
        info.m_notifyWaiterCount = c.notifyWaiters;
        info.m_notifyWaiterKeys = c.notifyKeys;
        EXPECT_EQ(22, client.sendMonitorInfo(info)) << c.name;
    }
    EXPECT_EQ(22, client.sendStackTraceHeader(-1, 5));
    // Nothing of a refused record may remain: a partial one would go out ahead of the next valid
    // record and throw the reader off.
    EXPECT_EQ(0, client.getConnection().getBufferedLength());
}

TEST_F(ThreadDumpClientTest, TheSocketKeepsItsNoDelaySetting) {
    DumpAgent agent(m_collector, m_dir);
    ThreadDumpClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    // Read after connect(), so a change made while connecting would show.
    EXPECT_EQ(1, dumptest::noDelayOf(client)) << "as the socket was created";
}

TEST_F(ThreadDumpClientTest, WithoutAConnectionEveryWriterAnswers103) {
    DumpAgent agent(m_collector, m_dir);
    ThreadDumpClient client(&agent.agent(), &agent.configuration());
    const int32_t keys[] = {1};
    // Count and keys agree, so 103 can only come from the missing connection; a null key array
    // could bring 22 instead.
    ThreadDumpClient::MonitorInfo monitor;
    monitor.m_waiterCount = 1;
    monitor.m_waiterKeys = keys;
    EXPECT_EQ(103, client.sendDumpStart(0, 1));
    EXPECT_EQ(103, client.sendThreadInfo(threadInfo("t", "g", 1, 2)));
    EXPECT_EQ(103, client.sendStackTraceHeader(1, 1));
    EXPECT_EQ(103, client.sendStackFrame(frame("LA;", "m", "()V", nullptr, 1)));
    EXPECT_EQ(103, client.sendMonitorInfo(monitor));
    EXPECT_EQ(103, client.sendDumpEnd(2));
    // The refused records are not kept for a later connect() either.
    EXPECT_EQ(0, client.getConnection().getBufferedLength());
}

}  // namespace
