// A forked child shuts its copy of the agent down without touching the parent's Collector connections, in a
// binary of its own (the fork handlers are process-wide). The child is long-lived: it stays while the parent
// goes on using its channels.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentChannelsTestSupport.h"
#include "agent/ChannelTestSupport.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"
#include "support/ChildProcess.h"
#include "support/WireCodec.h"
#include "util/SocketConnection.h"

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

using agentchannels::AgentWithChannels;

constexpr int kWaitMs = 10000;

bool isOfKind(int fd, mode_t kind) {
    struct stat status;
    return fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == kind;
}

// A pipe whose two ends are closed with it.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(0, pipe(ends)); }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end) {
        if (ends[end] >= 0) {
            close(ends[end]);
            ends[end] = -1;
        }
    }
    bool waitForByte(int timeoutMs) {
        struct pollfd entry = {ends[0], POLLIN, 0};
        char byte = 0;
        return poll(&entry, 1, timeoutMs) == 1 && read(ends[0], &byte, 1) == 1;
    }
};

// Forks while the controller thread is blocked in a read of its connection and a producer sends events. The
// child finds every inherited channel let go of (its descriptor now /dev/null, nothing connected, no event
// taken, shutdown returns at once), and stays alive while the parent pings, exchanges a command and sends
// an event over the same connections. The Collector sees no byte of the child and no channel closes.
TEST(BaseAgentForkedChildTest, TheChildLetsGoOfItsChannelsWhileTheParentKeepsUsingThem) {
    AgentWithChannels channels;
    agent::ControllerClient* control = channels.session().controller().getClient();
    ASSERT_NE(nullptr, control);
    std::vector<util::SocketConnection*> connections = {&channels.instrumentation().getConnection(),
                                                        &channels.sender().getConnection(),
                                                        &control->getConnection()};
    std::vector<int> fds;
    for (util::SocketConnection* connection : connections) {
        ASSERT_EQ(0, connection->getOsSocketFD());
        fds.push_back(connection->getOsSocket());
        ASSERT_TRUE(isOfKind(fds.back(), S_IFSOCK));
    }
    ASSERT_TRUE(channels.sender().addEndPathEvent(-1, 1, 0, 0));
    ASSERT_TRUE(channels.waitForEndPath(0, 1));
    const size_t channelCount = channels.collector().channelCount();

    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int32_t i = 0; !stop.load(); ++i) {
            channels.sender().sendInsertLink(-1, i % 1000, 0, 0, 1);
            if (i % 16 == 0) {
                std::this_thread::yield();
            }
        }
    });
    auto events = channels.eventChannel(0);
    ASSERT_TRUE(events->waitForBytes(events->receivedSize() + 256));

    Pipe ready;
    Pipe release;
    testsupport::ChildResult result;
    std::thread forker([&] {
        result = testsupport::runInChild(
            [&] {
                ready.closeEnd(0);
                release.closeEnd(1);
                int code = 0;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!isOfKind(fds[i], S_IFCHR)) {
                        code = 10 + static_cast<int>(i);
                    }
                }
                if (channels.instrumentation().isConnected() || control->isConnected()) {
                    code = 20;
                }
                if (channels.sender().isEventChannelConnected() ||
                    !channels.sender().isDetachedInForkedChild()) {
                    code = 21;
                }
                if (channels.sender().addEndPathEvent(-1, 2, 0, 0)) {
                    code = 22;
                }
                // No thread of the parent is waited for, no lock of one is waited on.
                channels.sender().shutdown();
                for (util::SocketConnection* connection : connections) {
                    connection->close();
                }
                const char byte = 'r';
                if (write(ready.ends[1], &byte, 1) != 1) {
                    code = 30;
                }
                // Alive until the parent has used its channels (or the parent went away).
                char answer = 0;
                if (read(release.ends[0], &answer, 1) < 0) {
                    code = 31;
                }
                return code;
            },
            kWaitMs);
    });
    // The parent keeps its ends until the child has them (it signals once it runs).
    const bool childReady = ready.waitForByte(kWaitMs);
    stop.store(true);
    producer.join();

    // The child lives on; the parent's channels work.
    EXPECT_TRUE(childReady);
    EXPECT_EQ(0, channels.instrumentation().ping());
    EXPECT_EQ(testsupport::WireWriter().int32(200).bytes(),
              channels.session().exchange(agent::Controller::kNoop, 0, "", 12).substr(0, 4));
    // The producer may have filled the pool: the event is taken once the sender thread has made room.
    bool accepted = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
         !accepted && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        accepted = channels.sender().addEndPathEvent(-1, 3, 0, 0);
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(accepted && channels.waitForEndPath(0, 3));
    for (int fd : fds) {
        EXPECT_TRUE(isOfKind(fd, S_IFSOCK));
    }
    release.closeEnd(1);
    forker.join();
    ASSERT_TRUE(result.finished) << result.describe();
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe() << "\n" << result.output;

    EXPECT_EQ(channelCount, channels.collector().channelCount());
    for (const auto& channel : channels.collector().channels()) {
        EXPECT_FALSE(channel->closed()) << "channel " << channel->index();
    }
    // The sender thread may still be writing a block that was committed before the last end path: the stream
    // must come to rest on a record boundary (a child that wrote into the parent's socket would leave a piece).
    size_t consumed = 0;
    std::vector<testsupport::EventRecord> records;
    const bool whole = channels.collector().waitFor([&] {
        records = channels.records(0, &consumed);
        return consumed == events->receivedAfterHandshake().size();
    });
    EXPECT_TRUE(whole) << "whole records only: " << consumed << " of " << events->receivedAfterHandshake().size();
    for (const testsupport::EventRecord& record : records) {
        EXPECT_NE(64, record.type) << "no end of stream";
        if (record.type == AgentWithChannels::kEndPathType) {
            EXPECT_NE(2, testsupport::EventFieldReader(record).int32()) << "nothing of the child";
        }
    }
    EXPECT_TRUE(channels.sender().isEventChannelConnected());
    EXPECT_TRUE(channels.instrumentation().isConnected());
}

}  // namespace
