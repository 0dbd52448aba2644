/*
 * Runs the heap dump driver against a fake collector and checks both ends: the statuses and
 * console lines on the agent's side, and the records that arrive on the other. A test makes an
 * agent and a TestHeap, connects a client, sends records through the heap or its client, and
 * releases the client so that the channel closes and its stream can be read whole. Other tests
 * break this path by refusing the connection, closing it midway, failing to make the client or
 * leaving it out.
 */
#include "technology/shared/heap/Heap.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

using agent::Client;
using dumptest::consoleOf;
using dumptest::DumpAgent;
using dumptest::kInt32Ids;
using dumptest::kInt64Ids;
using technology::shared::heap::Heap;
using technology::shared::heap::MemDumpClient;
using testsupport::DumpStream;

namespace {

// Registration has to happen before the tests run, so it is done while this static is initialised.
// GoogleTest takes ownership of the environment, and nothing here may delete it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// A heap dump driver that makes plain channels, or fails to.
class TestHeap : public Heap {
public:
    // The outcome of the next createClient call: a working client, a thrown bad_alloc, or a null
    // pointer.
    enum class Creation { kChannel, kThrow, kNull };

    explicit TestHeap(DumpAgent& agent) : Heap(&agent.agent()), m_agent(agent) {}
    ~TestHeap() override = default;

    // connectClient and an abort without a channel come through here. The counter rises before the
    // switch, so failed attempts count too.
    MemDumpClient* createClient() override {
        ++m_created;
        // Once true, the flag stays true, so a single creation that overlaps an older client is
        // still seen after later ones.
        m_clientWhenCreating = m_clientWhenCreating || getClient() != nullptr;
        switch (m_creation) {
            case Creation::kThrow:
                throw std::bad_alloc();
            case Creation::kNull:
                return nullptr;
            default:
                return new MemDumpClient(&m_agent.agent(), &m_agent.configuration());
        }
    }

    DumpAgent& m_agent;
    // Tests may change this between connects; it is read anew on each creation.
    Creation m_creation = Creation::kChannel;
    int m_created = 0;
    // createClient found a channel still there.
    bool m_clientWhenCreating = false;
};

bool sigPipeBlocked() {
    sigset_t mask;
    // With a null set the call changes nothing and just reads the thread's current mask, whatever
    // the first argument says.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigPipePending() {
    sigset_t pending;
    // A SIGPIPE raised while it was blocked stays pending until it is taken, so this shows one
    // that was left behind.
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

using HeapTest = dumptest::DumpChannelTest;

TEST_F(HeapTest, AWholeDumpReachesTheCollectorRecordForRecord) {
    const std::u16string text = u"value";
    // Counts finished dumps across both agent types. It serves as the channel index, so the second
    // round reads channel 1 and not the first round's channel 0 again.
    size_t dumps = 0;
    for (const int32_t type : {kInt32Ids, kInt64Ids}) {
        SCOPED_TRACE("agent type " + std::to_string(type));
        DumpAgent agent(m_collector, m_dir, type);
        TestHeap heap(agent);
        ASSERT_EQ(0, heap.connectClient());
        // This reference holds until releaseClient below, after which the heap has no client.
        MemDumpClient& client = *heap.getClient();
        std::vector<std::string> expected;
        // The send is an argument of ok, so it has already run when its line is added. The list
        // thus grows in sending order, which the comparison with the received lines relies on.
        auto ok = [&](int status, const std::string& line) {
            EXPECT_EQ(0, status) << line;
            expected.push_back(line);
        };
        ok(heap.sendHeapDumpStart(34, 1000, 200), "start kind=34 time=1000 objects=200");
        for (int i = 0; i < 10; ++i) {
            const std::string signature = "Lcom/example/C" + std::to_string(i) + ";";
            ok(client.sendClassDumpType(100 + i, i % 2, 7, signature.c_str()),
               "class id=" + std::to_string(100 + i) + " loader=7 interface=" + std::to_string(i % 2) +
                   " signature=" + signature);
            ok(client.sendClassDumpType2(100 + i, 0, "value", "I", "-", 2),
               "field class=" + std::to_string(100 + i) +
                   " index=0 name=value signature=I generic=- modifiers=2");
        }
        for (int j = 0; j < 200; ++j) {
            const std::string id = std::to_string(5000 + j);
            ok(client.sendObjectDumpType(100 + j % 10, 5000 + j, 16 + j),
               "object class=" + std::to_string(100 + j % 10) + " id=" + id +
                   " size=" + std::to_string(16 + j));
            // Each object but the first is paired with the one before it, which gives 199
            // references for 200 objects.
            if (j > 0) {
                ok(client.sendObjectReference(2, 5000 + j, 5000 + j - 1, j % 7),
                   "reference kind=2 referenced=" + id + " referrer=" + std::to_string(5000 + j - 1) +
                       " index=" + std::to_string(j % 7));
            }
            // True at j = 99 and j = 199, so the updates report 100 and 200 objects.
            if (j % 100 == 99) {
                ok(heap.sendStatisticsUpdate(j + 1), "statistics objects=" + std::to_string(j + 1));
            }
        }
        ok(client.sendPrimitiveArrayDumpType(1, 5000), "root kind=1 id=5000");
        ok(client.sendPrimitiveArrayDumpType2(2, 5001, 77), "stackRoot kind=2 id=5001 thread=77");
        ok(client.sendStringValue(5002, 5, reinterpret_cast<const uint16_t*>(text.data())),
           "string id=5002 length=5");
        ok(heap.sendHeapDumpEnd(2000, 3, 2, 1, -1), "end time=2000 max=3 total=2 free=1 process=-1");
        // Releasing comes before reading, since the stream is complete only once the channel has
        // been closed.
        heap.releaseClient();
        EXPECT_EQ(nullptr, heap.getClient());

        auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump, dumps++);
        const DumpStream stream = testsupport::readHeapDump(*channel);
        EXPECT_FALSE(stream.truncated);
        EXPECT_EQ("", stream.error);
        // 1 start, 20 class and field records, 200 objects, 199 references, 2 statistics, 2 roots,
        // 1 string and 1 end make 426.
        EXPECT_EQ(426u, stream.records.size());
        EXPECT_EQ(expected, stream.lines());
        // The string is the last record but one, just before the end record. Its line shows only
        // id and length, so the text is compared here.
        EXPECT_EQ(text, stream.records[stream.records.size() - 2].units);
    }
    EXPECT_TRUE(m_collector.errors().empty());
}

TEST_F(HeapTest, ADumpAbortedMidwayEndsWithTheAbortRecord) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    TestHeap heap(agent);
    ASSERT_EQ(0, heap.connectClient());
    ASSERT_EQ(0, heap.sendHeapDumpStart(34, 1, 50));
    for (int j = 0; j < 50; ++j) {
        ASSERT_EQ(0, heap.getClient()->sendObjectDumpType(1, j, 8));
    }
    // Setting the code sends nothing. It is stored until the abort below reads it back and passes
    // it on.
    heap.setPendingAbortCode(5);
    const std::string console =
        consoleOf(agent.log(), [&] { EXPECT_EQ(0, heap.sendAbortDump(heap.getPendingAbortCode())); });
    EXPECT_NE(std::string::npos, console.find("ABORT_EVENT: Heap dump aborted. Code 5")) << console;
    heap.releaseClient();

    auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump);
    const DumpStream stream = testsupport::readHeapDump(*channel);
    // One start, 50 objects and one abort. The abort takes the place of the end record, whose
    // count must stay zero.
    ASSERT_EQ(52u, stream.records.size());
    EXPECT_EQ("start kind=34 time=1 objects=50", stream.records.front().line);
    EXPECT_EQ(50u, stream.count(MemDumpClient::kRecordObject));
    EXPECT_EQ("abort code=5", stream.records.back().line);
    EXPECT_EQ(0u, stream.count(MemDumpClient::kRecordEndDump));
    EXPECT_FALSE(stream.truncated);
}

TEST_F(HeapTest, AnAbortWithoutAChannelOpensOneThatCarriesOnlyTheAbort) {
    DumpAgent agent(m_collector, m_dir, kInt64Ids);
    TestHeap heap(agent);
    // No connectClient came before, so sendAbortDump has to create and connect the client itself.
    const std::string console = consoleOf(agent.log(), [&] { EXPECT_EQ(0, heap.sendAbortDump(1)); });
    EXPECT_NE(std::string::npos, console.find("Connecting HeapDump-Writer")) << console;
    EXPECT_EQ(1, heap.m_created);
    heap.releaseClient();
    auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump);
    EXPECT_EQ(std::vector<std::string>{"abort code=1"}, testsupport::readHeapDump(*channel).lines());
    // The raw length shows that nothing stands around the one abort record, not even a start
    // record.
    EXPECT_EQ(5u, channel->receivedAfterHandshake().size());
}

TEST_F(HeapTest, AnAbortThatCannotConnectReturnsTheConnectStatus) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    TestHeap heap(agent);
    m_collector.refuseConnections();
    int status = 0;
    const std::string console = consoleOf(agent.log(), [&] { status = heap.sendAbortDump(1); });
    EXPECT_NE(0, status);
    // The client outlives its failed connect, so the error can still be read from it.
    EXPECT_EQ(status, heap.getClient()->getLastError().getCode());
    EXPECT_NE(std::string::npos,
              console.find("Heap::sendAbortDump(): cannot connect while sending dump abort event"))
        << console;
}

TEST_F(HeapTest, ACollectorThatClosesMidDumpEndsItWithAStatus) {
    DumpAgent agent(m_collector, m_dir, kInt64Ids);
    TestHeap heap(agent);
    ASSERT_EQ(0, heap.connectClient());
    ASSERT_EQ(0, heap.sendHeapDumpStart(34, 1, -1));
    auto channel = m_collector.waitForChannelOfType(Client::kHeapDump);
    // The start record must have arrived before the collector closes; otherwise the check of the
    // first record at the end would depend on timing.
    ASSERT_TRUE(m_collector.waitFor([&] { return testsupport::readHeapDump(*channel).records.size() == 1; }));
    channel->close();
    ASSERT_TRUE(channel->waitForClosed());

    MemDumpClient& client = *heap.getClient();
    int status = 0;
    int64_t written = 0;
    const std::string console = consoleOf(agent.log(), [&] {
        // Object records go out whenever the buffer fills: a send soon finds the connection gone.
        while (status == 0 && written < 2000000) {
            status = client.sendObjectDumpType(1, written++, 16);
        }
    });
    EXPECT_NE(0, status);
    // 103 is the answer of later sends, when the connection is already known to be gone. The send
    // that discovers the loss must report the cause instead.
    EXPECT_NE(103, status) << "the first failure is the connection's own error";
    EXPECT_EQ(status, client.getLastError().getCode());
    EXPECT_NE(std::string::npos, console.find("ConnectionError at MemDumpClient::sendObjectDumpType(): "))
        << console;
    // Writing to a closed socket raises SIGPIPE, which ends the process by default. The write has
    // to keep it away and leave neither a blocked nor a pending signal in the calling thread.
    EXPECT_FALSE(sigPipeBlocked()) << "the write left the thread's signal mask as it was";
    EXPECT_FALSE(sigPipePending());

    EXPECT_EQ(103, client.sendObjectDumpType(1, 1, 16)) << "the connection is gone";
    std::string tail = consoleOf(agent.log(), [&] {
        EXPECT_EQ(103, heap.sendHeapDumpEnd(1, 2, 3, 4, 5));
        // The heap still holds its client, so the abort fails on that one with 103 and does not
        // open a new channel as it does when there is none.
        EXPECT_EQ(103, heap.sendAbortDump(4));
    });
    EXPECT_NE(std::string::npos, tail.find("Heap::sendHeapDumpEnd(): Sending \"End Heap Dump\" failed."))
        << tail;
    EXPECT_NE(std::string::npos, tail.find("Heap::sendAbortDump(): error while sending dump abort event"))
        << tail;
    heap.releaseClient();

    // The close can cut the stream anywhere after the start record, so truncation is not checked,
    // only that what arrived can be read without an error.
    const DumpStream stream = testsupport::readHeapDump(*channel);
    EXPECT_EQ("", stream.error);
    ASSERT_FALSE(stream.records.empty());
    EXPECT_EQ("start kind=34 time=1 objects=-1", stream.records.front().line);
}

TEST_F(HeapTest, ConnectingReleasesTheChannelOfAnEarlierDumpFirst) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    TestHeap heap(agent);
    ASSERT_EQ(0, heap.connectClient());
    auto first = m_collector.waitForChannelOfType(Client::kHeapDump, 0);
    // Waiting for the handshake makes sure that the first channel was fully set up before the
    // second connect replaces it.
    ASSERT_TRUE(first->waitForHandshake());
    // There is no releaseClient in between: connectClient must drop the old client itself, before
    // it calls createClient.
    ASSERT_EQ(0, heap.connectClient());
    EXPECT_EQ(2, heap.m_created);
    EXPECT_FALSE(heap.m_clientWhenCreating) << "the old channel was gone before the new one was made";
    EXPECT_TRUE(first->waitForClosed());
    auto second = m_collector.waitForChannelOfType(Client::kHeapDump, 1);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(second->waitForHandshake());
    EXPECT_TRUE(heap.getClient()->isConnected());
}

TEST_F(HeapTest, AChannelThatCannotBeMadeIsOutOfMemory) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    TestHeap heap(agent);
    const std::string console = consoleOf(agent.log(), [&] {
        for (const TestHeap::Creation creation : {TestHeap::Creation::kThrow, TestHeap::Creation::kNull}) {
            heap.m_creation = creation;
            // A throw and a null pointer must look the same to the caller: 12, which is ENOMEM on
            // Linux, and no client left in the heap.
            EXPECT_EQ(12, heap.connectClient());
            EXPECT_EQ(nullptr, heap.getClient());
        }
    });
    // The second line, the same as the first, is folded into the log's repeat count.
    EXPECT_NE(std::string::npos, console.find("Heap::connectClient(): Out of memory.")) << console;
    // Creation fails before any connection is tried, so the collector sees no channel.
    EXPECT_EQ(0u, m_collector.channelCount());
}

TEST_F(HeapTest, OperationsThatNeedAChannelAnswer103WithoutOne) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    TestHeap heap(agent);
    // These bytes go nowhere: sendBytes has no client to pass them to and must answer 103 like the
    // others.
    const char bytes[] = {5, 0, 0, 0, 1};
    const std::string console = consoleOf(agent.log(), [&] {
        EXPECT_EQ(103, heap.sendHeapDumpStart(18, 0, -1));
        EXPECT_EQ(103, heap.sendStatisticsUpdate(3));
        EXPECT_EQ(103, heap.sendHeapDumpEnd(0, 0, 0, 0, 0));
        EXPECT_EQ(103, heap.sendBytes(bytes, sizeof bytes));
    });
    EXPECT_NE(std::string::npos,
              console.find("Heap::sendHeapDumpStart(): Sending \"Start Heap Dump\" failed."));
    EXPECT_NE(std::string::npos,
              console.find("Heap::sendHeapDumpEnd(): Sending \"Statistics Update for Heap Dump\" failed."));
    EXPECT_NE(std::string::npos, console.find("Heap::sendHeapDumpEnd(): Sending \"End Heap Dump\" failed."));
    // Unlike sendAbortDump, these calls do not create a client when there is none.
    EXPECT_EQ(0, heap.m_created);
}

TEST_F(HeapTest, TheMemoryDumpDebugFlagTracesStartEndAndRelease) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    TestHeap heap(agent);
    ASSERT_EQ(0, heap.connectClient());
    // Sends a start and an end over the open channel and returns the console text. It runs twice
    // on the same client, so the flag is the one thing that differs.
    const auto traced = [&] {
        return consoleOf(agent.log(), [&] {
            EXPECT_EQ(0, heap.sendHeapDumpStart(18, 0, -1));
            EXPECT_EQ(0, heap.sendHeapDumpEnd(0, 0, 0, 0, 0));
        });
    };
    std::string console = traced();
    EXPECT_EQ(std::string::npos, console.find("Heap::sendHeapDumpStart(): Sending HeapDumpStartEvent"))
        << console;

    // Set after the heap was made and connected, so the flag has to be looked up at the time of a
    // send.
    agent.debugFlags().debugMemdumpNative.set(true);
    console = traced();
    for (const char* line : {"Heap::sendHeapDumpStart(): Sending HeapDumpStartEvent",
                             "Heap::sendHeapDumpStart(): Sent HeapDumpStartEvent; got Reply: 0",
                             "Heap::sendHeapDumpEnd(): Sending HeapDumpEndEvent",
                             "Heap::sendHeapDumpEnd(): Sent HeapDumpEndEvent; got Reply: 0"}) {
        EXPECT_NE(std::string::npos, console.find(line)) << line << "\n" << console;
    }
    // deleteClient, like releaseClient, leaves the heap without a client and closes the channel,
    // as the last two checks show.
    console = consoleOf(agent.log(), [&] { heap.deleteClient(); });
    EXPECT_NE(std::string::npos, console.find("Heap::deleteClient(): Shutting down client")) << console;
    EXPECT_EQ(nullptr, heap.getClient());
    EXPECT_TRUE(m_collector.waitForChannelOfType(Client::kHeapDump)->waitForClosed());
}

TEST_F(HeapTest, TheDriverReleasesAChannelStillThereWhenItGoes) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    {
        // The inner scope destroys the heap while the agent it points to is still alive. No
        // release is called, so closing the channel is left to the destructor.
        TestHeap heap(agent);
        ASSERT_EQ(0, heap.connectClient());
        // Zero stands for no pending abort and is the value a new heap starts with.
        EXPECT_EQ(0, heap.getPendingAbortCode());
    }
    EXPECT_TRUE(dumptest::closedChannel(m_collector, Client::kHeapDump) != nullptr);
}

}  // namespace
