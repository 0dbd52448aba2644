#pragma once

// Agents and helpers for tests of the one-way dump channels (heap dump, thread dump, metric browse) against
// the fake Collector, whose readers (support/DumpStreams.h) decode what the channels sent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/InstrumentorClient.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace dumptest {

// Agent types as the heap dump channel tells them apart.
constexpr int32_t kInt32Ids = 1;
constexpr int32_t kInt64Ids = 2;

// The instrumentation channel as the other channels see it: up. The dump channels only ask whether it is
// connected before they connect themselves.
class InstrumentationUp : public agent::InstrumentorClient {
public:
    using InstrumentorClient::InstrumentorClient;
    bool isConnected() override { return true; }
};

// A test agent of an agent type for a fake Collector, with its instrumentation channel up.
class DumpAgent {
public:
    // options: further agent option items ("key=value").
    DumpAgent(testsupport::FakeCollector& collector, const testsupport::TempDir& dir,
              int32_t agentType = agent::BaseAgent::kNativeAgent, const std::vector<std::string>& options = {})
        : m_agent(withOptions({"server=127.0.0.1:" + std::to_string(collector.port()), "agentname=dumptest",
                               "collectorlist=" + dir.file("peers"), "sotimeout=60", "loglevelcon=none"},
                              options),
                  agentType),
          m_instrumentation(&m_agent.agent(), &m_agent.configuration()) {
        m_agent.setInstrumentation(&m_instrumentation);
    }
    ~DumpAgent() { m_agent.setInstrumentation(nullptr); }
    DumpAgent(const DumpAgent&) = delete;
    DumpAgent& operator=(const DumpAgent&) = delete;

    testsupport::TestAgent& agent() { return m_agent.agent(); }
    agent::Configuration& configuration() { return m_agent.configuration(); }
    agent::DebugFlags& debugFlags() { return *m_agent.configuration().getDebugFlags(); }
    util::Log& log() { return *m_agent.agent().getLog(); }

private:
    static std::vector<std::string> withOptions(std::vector<std::string> items,
                                                const std::vector<std::string>& more) {
        items.insert(items.end(), more.begin(), more.end());
        return items;
    }

    channeltest::OptionAgent m_agent;
    InstrumentationUp m_instrumentation;
};

// Fixture base: a fake Collector and a directory for the agents' files.
class DumpChannelTest : public ::testing::Test {
protected:
    testsupport::TempDir m_dir;
    testsupport::FakeCollector m_collector;
};

// The TCP_NODELAY option of a channel's socket as the operating system has it (-1 when it cannot be read).
inline int noDelayOf(agent::Client& client) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(client.getConnection().getOsSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) {
        return -1;
    }
    return value;
}

// What body wrote to the console (standard error), with the agent's console taking every level meanwhile.
inline std::string consoleOf(util::Log& log, const std::function<void()>& body) {
    const int32_t level = log.getConsoleLevel();
    log.setConsoleLevel(util::Log::kFinest);
    testing::internal::CaptureStderr();
    body();
    std::string out = testing::internal::GetCapturedStderr();
    log.setConsoleLevel(level);
    return out;
}

// Occurrences of text in lines.
inline size_t countOf(const std::string& lines, const std::string& text) {
    size_t n = 0;
    for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + text.size())) {
        ++n;
    }
    return n;
}

// The channel of the type, once the Collector saw its handshake through and the agent closed it.
inline std::shared_ptr<testsupport::CollectorChannel> closedChannel(testsupport::FakeCollector& collector,
                                                                    int32_t type, size_t nth = 0) {
    auto channel = collector.waitForChannelOfType(type, nth);
    EXPECT_NE(nullptr, channel);
    if (channel != nullptr) {
        EXPECT_TRUE(channel->waitForHandshake());
        EXPECT_TRUE(channel->waitForClosed());
    }
    return channel;
}

}  // namespace dumptest
