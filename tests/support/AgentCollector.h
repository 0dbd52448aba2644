#pragma once

// A fake Collector for a whole agent's start-up, and the agent's arguments against it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ControlPeer.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"

namespace testsupport {

// Hands out itself as the Collector list (load balancing) and completes the control channel's initial setup;
// the instrumentation channel answers as InstrumentationBehaviour does by default.
class AgentCollector {
public:
    AgentCollector();
    FakeCollector& collector() { return m_collector; }
    ControlBehaviour& control() { return *m_control; }
    InstrumentationBehaviour& instrumentation() { return instrumentationOf(m_collector); }
    // The number of records of each type on the first event channel so far (none before it opened).
    std::map<int, size_t> eventTypes() const;

private:
    FakeCollector m_collector;
    std::shared_ptr<ControlBehaviour> m_control;
};

// An agent's argument vector for the Collector at port: storage and log in dir, console quiet, 5 s time-outs,
// then the further items in more.
class AgentArguments {
public:
    // Time-outs: the tests' own (connect 5 s, socket 60 s), or the agent's defaults.
    enum class TimeOuts { kShort, kDefault };
    AgentArguments(int port, const TempDir& dir, const std::vector<std::string>& more = {},
                   TimeOuts timeOuts = TimeOuts::kShort);
    AgentArguments(const AgentArguments&) = delete;
    AgentArguments& operator=(const AgentArguments&) = delete;
    int count() const { return static_cast<int>(m_texts.size()); }
    char** vector() { return m_vector.data(); }

private:
    std::vector<std::string> m_texts;
    std::vector<char*> m_vector;
};

}  // namespace testsupport
