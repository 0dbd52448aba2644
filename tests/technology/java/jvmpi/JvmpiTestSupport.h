#pragma once

// What the tests of the JVMPI dumps and sampling share without a real JVM: a JVMPI agent initialised for a fake
// Collector on loopback, in front of a fake JVMPI virtual machine whose events reach the agent's dispatcher,
// with its instrumentation channel counting as up (the dump channels only ask that), and helpers to read
// what the Collector got.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../../../agent/DumpChannelTestSupport.h"
#include "../JavaStartTestSupport.h"
#include "agent/Client.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/FakeJvmpiVm.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/JvmpiHeap.h"
#include "util/Log.h"

namespace jvmpitest {

// The lines of records with their time stamps (ticks) as "T" and the process's memory size as "P".
inline std::vector<std::string> withoutTimes(const std::vector<std::string>& lines) {
    static const std::regex kTime("time=-?[0-9]+");
    static const std::regex kProcess("process=-?[0-9]+");
    std::vector<std::string> result;
    for (const std::string& line : lines) {
        result.push_back(std::regex_replace(std::regex_replace(line, kTime, "time=T"), kProcess, "process=P"));
    }
    return result;
}

class TestJvmpiAgent : public technology::java::jvmpi::JvmpiAgent {
public:
    using BaseAgent::setEventSender;
    using BaseAgent::setInstrumentorClient;
    using BaseAgent::storeInstrumentationState;
};

// A JVMPI agent after its initialisation (options for the fake Collector and extra ones), without a JVM: JNI
// environments are the fake's stand-ins, so identity hash codes, priorities and heap figures are not had.
class JvmpiWorld {
public:
    explicit JvmpiWorld(const std::string& extraOptions = std::string()) {
        m_agent.reset(new TestJvmpiAgent());
        const std::string options = javastart::optionText(
            m_dir.path(), "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",sotimeout=60" +
                              (extraOptions.empty() ? std::string() : "," + extraOptions));
        EXPECT_EQ(0, m_agent->init(technology::java::JavaAgent::kInterfaceJvmpi, m_vm.javaVm(), options.c_str()));
        m_agent->setJvmpi(m_vm.jvmpi());
        m_vm.jvmpi()->NotifyEvent = &technology::java::jvmpi::JvmpiAgent::notifyEvent;
        m_instrumentation.reset(new dumptest::InstrumentationUp(m_agent.get(), m_agent->getConfiguration()));
        m_agent->setInstrumentorClient(m_instrumentation.get());
        // As with a Collector at the load: the VM's class descriptions are taken.
        m_agent->storeInstrumentationState(technology::java::JavaAgent::kInstrumentationEnabled);
        m_vm.jvmpi()->EnableEvent(JVMPI_EVENT_THREAD_START, nullptr);
        m_vm.jvmpi()->EnableEvent(JVMPI_EVENT_THREAD_END, nullptr);
    }
    ~JvmpiWorld() {
        // Their records go with their ends.
        for (testsupport::FakeJvmpiVm::Thread* thread : m_threads) {
            m_vm.sendThreadEnd(*thread);
        }
        m_agent->setInstrumentorClient(nullptr);
        m_agent.reset();
        m_instrumentation.reset();
    }
    JvmpiWorld(const JvmpiWorld&) = delete;
    JvmpiWorld& operator=(const JvmpiWorld&) = delete;

    TestJvmpiAgent& agent() { return *m_agent; }
    testsupport::FakeJvmpiVm& vm() { return m_vm; }
    testsupport::FakeCollector& collector() { return m_collector; }
    JVMPI_Interface* jvmpi() { return m_vm.jvmpi(); }

    // A model thread; started: the agent saw its start (it is in the agent's thread list). Its end is
    // delivered when the world ends.
    testsupport::FakeJvmpiVm::Thread& addThread(const std::string& name, const std::string& group = "main",
                                                bool started = true,
                                                jint status = JVMPI_THREAD_RUNNABLE) {
        testsupport::FakeJvmpiVm::ThreadSpec spec;
        spec.name = name;
        spec.group = group;
        spec.status = status;
        testsupport::FakeJvmpiVm::Thread& thread = m_vm.addThread(spec);
        if (started) {
            EXPECT_TRUE(m_vm.sendThreadStart(thread));
        }
        m_threads.push_back(&thread);
        return thread;
    }

    // Runs a dump of the heap as the agent's memory dump operation does: "AgentThreadLock" held, the heap as
    // the agent's current heap, a heap dump request of level 0. Whether the request succeeded.
    bool runHeapDump(technology::java::jvmpi::heap::JvmpiHeap& heap) {
        m_agent->lockThreads();
        m_agent->setCurrentHeap(&heap);
        const bool requested = m_agent->getRequestedEvent().requestHeapDump(m_vm.jvmpi(), JVMPI_DUMP_LEVEL_0);
        m_agent->setCurrentHeap(nullptr);
        m_agent->unlockThreads();
        return requested;
    }
    // The records of the nth heap dump or thread dump channel, once the agent closed it (time stamps and the
    // process's memory size replaced, see withoutTimes).
    std::vector<std::string> dumpLines(int32_t type, size_t nth = 0);

    // The n-th channel of the type, once the agent closed it.
    std::shared_ptr<testsupport::CollectorChannel> closedChannel(int32_t type, size_t nth = 0) {
        return dumptest::closedChannel(m_collector, type, nth);
    }
    size_t channelsOfType(int32_t type) const {
        size_t count = 0;
        for (const auto& channel : m_collector.channels()) {
            count += channel->type() == type ? 1 : 0;
        }
        return count;
    }

private:
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    testsupport::FakeJvmpiVm m_vm;
    std::unique_ptr<TestJvmpiAgent> m_agent;
    std::unique_ptr<dumptest::InstrumentationUp> m_instrumentation;
    std::vector<testsupport::FakeJvmpiVm::Thread*> m_threads;
};

inline std::vector<std::string> JvmpiWorld::dumpLines(int32_t type, size_t nth) {
    auto channel = closedChannel(type, nth);
    if (channel == nullptr) {
        return {};
    }
    const testsupport::DumpStream stream = type == agent::Client::kHeapDump ? testsupport::readHeapDump(*channel)
                                                                            : testsupport::readThreadDump(*channel);
    EXPECT_EQ("", stream.error);
    EXPECT_FALSE(stream.truncated);
    return withoutTimes(stream.lines());
}

// Runs body with the agent's console at finest and returns what it logged.
inline std::vector<configtest::Entry> logged(technology::java::JavaAgent& agent, const std::function<void()>& body) {
    return javastart::logged(agent, body);
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& candidate : texts) {
        if (candidate == text) {
            return true;
        }
    }
    return false;
}

}  // namespace jvmpitest
