#pragma once

// What the tests of the JVMTI heap dumps share: a Java agent registered with a fake Collector (its
// instrumentation channel up, so the heap dump channel connects), and the decoded heap dump streams.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/Client.h"
#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "util/Log.h"

namespace heaptest {

// The Java agent of the dump tests, with an instrumentation channel that counts as up.
class HeapAgent : public technology::java::JavaAgent {
public:
    ~HeapAgent() override { setInstrumentorClient(nullptr); }
    void useInstrumentation(agent::InstrumentorClient* client) { setInstrumentorClient(client); }
};

// A Java agent initialised against a fake Collector (JVMTI kind, no VM), and the heap dump channels it
// opened, decoded.
class HeapDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<HeapAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        const std::string options = "server=127.0.0.1:" + std::to_string(m_collector.port()) +
                                    ",storage=" + m_dir.path() +
                                    ",sotimeout=10,loglevelcon=none,loglevelfile=none,hirestimer=os";
        ASSERT_EQ(0, m_agent->init(technology::java::JavaAgent::kInterfaceJvmti, nullptr, options.c_str()));
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_instrumentation =
            std::make_unique<dumptest::InstrumentationUp>(m_agent.get(), m_agent->getConfiguration());
        m_agent->useInstrumentation(m_instrumentation.get());
    }
    void TearDown() override {
        m_agent.reset();
        m_instrumentation.reset();
    }

    // Runs body with the agent's console at finest and returns what the agent logged.
    std::string logged(const std::function<void()>& body) {
        return dumptest::consoleOf(*m_agent->getLog(), body);
    }

    // The nth heap dump channel, once the agent closed it, decoded.
    testsupport::DumpStream nextDump() {
        auto channel = dumptest::closedChannel(m_collector, agent::Client::kHeapDump, m_dumps++);
        if (channel == nullptr) {
            return testsupport::DumpStream();
        }
        return testsupport::readHeapDump(*channel);
    }
    // Heap dump channels the Collector has seen so far.
    size_t heapChannels() const {
        size_t count = 0;
        for (const auto& channel : m_collector.channels()) {
            count += channel->type() == agent::Client::kHeapDump ? 1 : 0;
        }
        return count;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    std::unique_ptr<HeapAgent> m_agent;
    std::unique_ptr<agent::InstrumentorClient> m_instrumentation;
    size_t m_dumps = 0;
};

}  // namespace heaptest
