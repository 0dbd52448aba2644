// The process's agent list and the fork handlers, in a binary of their own: the handlers are registered once
// per process and stay. Every fork runs in runInChild, whose child reports through its exit code and output
// and is killed when it does not end in time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/ChannelTestSupport.h"
#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "support/ChildProcess.h"
#include "support/FakeCollector.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr int kChildTimeoutMs = 10000;

// An agent that counts its fork hooks and lists channels of the test beside its instrumentation channel.
class ForkAgent : public testsupport::TestAgent {
public:
    ForkAgent() { getLog()->setConsoleLevel(util::Log::kNone); }

    void atForkPrepare() override { m_prepares.fetch_add(1); }
    void atForkParent() override { m_parents.fetch_add(1); }
    void atForkChild() override {
        m_children.fetch_add(1);
        TestAgent::atForkChild();
    }

    std::atomic<int> m_prepares{0};
    std::atomic<int> m_parents{0};
    std::atomic<int> m_children{0};
    std::vector<agent::Client*> m_channels;

protected:
    void listChannels(agent::ForkChannels& channels) override {
        BaseAgent::listChannels(channels);
        for (agent::Client* channel : m_channels) {
            channels.add(channel);
        }
    }
};

// A channel of the test: the common handshake, then raw bytes.
class RawChannel : public agent::Client {
public:
    RawChannel(agent::BaseAgent* agent, agent::Configuration* configuration, int32_t type)
        : Client(agent, configuration), m_type(type) {}
    int32_t getClientType() override { return m_type; }

    // One request as the agent's channels make them: under the socket mutex, flushed.
    void send(const std::string& bytes) {
        lockSocket();
        try {
            getConnection().writeBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
            flush();
        } catch (...) {
            unlockSocket();
            throw;
        }
        unlockSocket();
    }

private:
    int32_t m_type;
};

TEST(ForkChannelsTest, KeepsOrderWithoutNullsOrRepeats) {
    agent::ForkChannels channels;
    std::vector<std::unique_ptr<char>> storage;
    std::vector<agent::Client*> clients;
    for (int i = 0; i < agent::ForkChannels::kCapacity + 2; ++i) {
        storage.emplace_back(new char);
        clients.push_back(reinterpret_cast<agent::Client*>(storage.back().get()));
    }
    EXPECT_FALSE(channels.add(nullptr));
    EXPECT_TRUE(channels.add(clients[0]));
    EXPECT_FALSE(channels.add(clients[0]));
    for (size_t i = 1; i < clients.size(); ++i) {
        EXPECT_EQ(static_cast<int32_t>(i) < agent::ForkChannels::kCapacity, channels.add(clients[i]));
    }
    ASSERT_EQ(agent::ForkChannels::kCapacity, channels.size());
    for (int32_t i = 0; i < channels.size(); ++i) {
        EXPECT_EQ(clients[i], channels.get(i));
    }
}

// Two agents share the list; each hook of each agent runs once per fork, in the child as in the parent.
TEST(BaseAgentForkTest, EveryAgentOfTheListTakesPartOncePerFork) {
    ASSERT_EQ(0, agent::BaseAgent::getAgentCount());
    ForkAgent first;
    ForkAgent second;
    EXPECT_EQ(2, agent::BaseAgent::getAgentCount());
    for (int fork = 1; fork <= 2; ++fork) {
        const testsupport::ChildResult result = testsupport::runInChild(
            [&] { return 10 * first.m_children.load() + second.m_children.load(); }, kChildTimeoutMs);
        ASSERT_TRUE(result.finished && result.exited) << result.describe();
        EXPECT_EQ(11, result.exitCode) << "child hooks of both agents once";
        for (ForkAgent* agent : {&first, &second}) {
            EXPECT_EQ(fork, agent->m_prepares.load());
            EXPECT_EQ(fork, agent->m_parents.load());
            EXPECT_EQ(0, agent->m_children.load());
        }
    }
}

// The last agent takes the list with it; forks then find nothing to do, and a later agent makes a new list
// that the same registration of the handlers serves (its hooks run once, not twice).
TEST(BaseAgentForkTest, AgentsAfterTheLastOneWasDestroyedMakeANewList) {
    {
        ForkAgent gone;
        EXPECT_EQ(1, agent::BaseAgent::getAgentCount());
    }
    EXPECT_EQ(0, agent::BaseAgent::getAgentCount());
    testsupport::ChildResult result = testsupport::runInChild([] { return 7; }, kChildTimeoutMs);
    ASSERT_TRUE(result.finished && result.exited && result.exitCode == 7) << result.describe();

    ForkAgent later;
    EXPECT_EQ(1, agent::BaseAgent::getAgentCount());
    result = testsupport::runInChild([&] { return later.m_children.load(); }, kChildTimeoutMs);
    ASSERT_TRUE(result.finished && result.exited) << result.describe();
    EXPECT_EQ(1, result.exitCode);
    EXPECT_EQ(1, later.m_prepares.load());
    EXPECT_EQ(1, later.m_parents.load());
}

// Forks while other threads log and send on the agent's channels: every child starts with the log and the
// channels free, shuts its copy of the agent down, writes nothing to the Collector and ends in time; the
// parent's channels carry on.
TEST(BaseAgentForkTest, ForkWhileThreadsLogAndSend) {
    constexpr int kProducers = 4;
    constexpr int kForks = 12;
    testsupport::TempDir dir;
    testsupport::FakeCollector collector;
    ForkAgent agent;
    agent::Configuration configuration(agent.getLog(), util::String("qvagentcore"));
    const std::vector<std::string> options = {"server=127.0.0.1:" + std::to_string(collector.port()),
                                              "agentname=forktest",
                                              "collectorlist=" + dir.file("peers"),
                                              "sotimeout=60",
                                              "storage=" + dir.path(),
                                              "loglevelcon=none",
                                              "loglevelfile=fine"};
    std::vector<const char*> argv;
    for (const std::string& option : options) {
        argv.push_back(option.c_str());
    }
    configuration.parseArguments(static_cast<int>(argv.size()), argv.data(), false);
    agent.setConfiguration(&configuration);
    ASSERT_EQ(0, agent.openLogFile());
    agent.getLog()->log(util::Log::kInfo, "fork test starts");
    const std::string logFile = agent.getLog()->getFileName().c_str();

    agent::InstrumentorClient instrumentation(&agent, &configuration);
    agent.setInstrumentorClient(&instrumentation);
    ASSERT_EQ(0, instrumentation.connect(agent::Client::kReasonRegister))
        << instrumentation.getLastError().what();
    std::vector<std::unique_ptr<RawChannel>> channels;
    for (int32_t type : {agent::Client::kController, agent::Client::kThreadDump}) {
        channels.emplace_back(new RawChannel(&agent, &configuration, type));
        ASSERT_EQ(0, channels.back()->connect(agent::Client::kReasonRegister))
            << channels.back()->getLastError().what();
        agent.m_channels.push_back(channels.back().get());
    }
    std::vector<std::shared_ptr<testsupport::CollectorChannel>> seen;
    for (int32_t type : {agent::Client::kController, agent::Client::kThreadDump}) {
        seen.push_back(collector.waitForChannelOfType(type));
        ASSERT_NE(nullptr, seen.back());
        ASSERT_TRUE(seen.back()->waitForHandshake());
    }

    const std::string record(64, 'r');
    std::vector<std::atomic<size_t>> sent(channels.size());
    // Stops and joins the producers on every way out of the test.
    struct Producers {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        void join() {
            stop.store(true);
            for (std::thread& thread : threads) {
                if (thread.joinable()) {
                    thread.join();
                }
            }
        }
        ~Producers() { join(); }
    } producers;
    std::atomic<bool>& stop = producers.stop;
    for (int p = 0; p < kProducers; ++p) {
        producers.threads.emplace_back([&, p] {
            for (size_t i = 0; !stop.load(); ++i) {
                agent.getLog()->logFormatted(util::Log::kInfo, "producer %d record %zu", p, i);
                const size_t c = (static_cast<size_t>(p) + i) % channels.size();
                channels[c]->send(record);
                sent[c].fetch_add(record.size());
            }
        });
    }

    for (int fork = 0; fork < kForks; ++fork) {
        SCOPED_TRACE("fork " + std::to_string(fork));
        // Let the producers get going between forks.
        const size_t before = sent[0].load() + sent[1].load();
        while (sent[0].load() + sent[1].load() < before + 8 * record.size()) {
            std::this_thread::yield();
        }
        const testsupport::ChildResult result = testsupport::runInChild(
            [&] {
                // The child's only thread: every lock of the log and the channels must be free.
                agent.getLog()->log(util::Log::kSevere, "child log entry");
                for (agent::Client* channel : {static_cast<agent::Client*>(&instrumentation),
                                               static_cast<agent::Client*>(channels[0].get()),
                                               static_cast<agent::Client*>(channels[1].get())}) {
                    channel->lockSocket();
                    channel->unlockSocket();
                }
                return agent.m_children.load() == 1 ? 0 : 20;
            },
            kChildTimeoutMs);
        ASSERT_TRUE(result.finished) << result.describe();
        EXPECT_TRUE(result.exited && result.exitCode == 0) << result.describe();
    }
    producers.join();

    // The parent's channels still work, and the Collector got exactly what the parent sent.
    for (size_t c = 0; c < channels.size(); ++c) {
        channels[c]->send(record);
        sent[c].fetch_add(record.size());
        ASSERT_TRUE(seen[c]->waitForBytes(seen[c]->receivedSize() - seen[c]->receivedAfterHandshake().size() +
                                          sent[c].load()));
        const std::string received = seen[c]->receivedAfterHandshake();
        EXPECT_EQ(sent[c].load(), received.size());
        EXPECT_EQ(std::string::npos, received.find_first_not_of('r'));
        EXPECT_FALSE(seen[c]->closed());
    }
    EXPECT_TRUE(instrumentation.isConnected());
    EXPECT_EQ(kForks, agent.m_prepares.load());
    EXPECT_EQ(kForks, agent.m_parents.load());

    // Each child logged its start and closed its log file (in whichever rotation file was current then).
    agent.getLog()->flush();
    const std::string logDirectory = logFile.substr(0, logFile.rfind('/'));
    std::string text;
    for (const std::string& name : testsupport::listDir(logDirectory)) {
        text += testsupport::readFile(logDirectory + "/" + name);
    }
    size_t children = 0;
    for (size_t at = text.find(") was forked"); at != std::string::npos;
         at = text.find(") was forked", at + 1)) {
        ++children;
    }
    EXPECT_EQ(static_cast<size_t>(kForks), children);

    agent.setInstrumentorClient(nullptr);
}

}  // namespace
