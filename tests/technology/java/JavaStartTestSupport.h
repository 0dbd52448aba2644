#pragma once

// What the tests of the Java agent's registration and start share: a fake Collector ready for a start, the
// agent's option text, an agent with a native of the test's own, and the agent's log lines of a block.

#include <jni.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "agent/Client.h"
#include "agent/Controller.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/LoadBalancingPeer.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"

namespace javastart {

// A fake Collector on loopback ready for an agent's start: the load-balancing request is answered with this
// Collector, and the control channel brings the initial set-up the controller's start waits for.
class StartCollector {
public:
    StartCollector() : m_control(std::make_shared<testsupport::ControlBehaviour>()) {
        m_collector.setBehaviour(testsupport::kLoadBalancingChannelType,
                                 std::make_shared<testsupport::LoadBalancingBehaviour>(
                                     std::vector<testsupport::LoadBalancingAnswer>{
                                         testsupport::LoadBalancingAnswer::list({endPoint()})}));
        m_collector.setBehaviour(testsupport::kControlChannelType, m_control);
        m_control->queue(testsupport::ControlStep::command(agent::Controller::kInitialSetupCompleted, 0,
                                                           std::string(), 4));
    }

    testsupport::FakeCollector& collector() { return m_collector; }
    // The control channel's steps (more commands may be queued).
    testsupport::ControlBehaviour& control() { return *m_control; }
    std::string endPoint() const { return "127.0.0.1:" + std::to_string(m_collector.port()); }

    // Channels of the type the Collector accepted so far.
    size_t channelsOfType(int32_t type) const {
        size_t count = 0;
        for (const auto& channel : m_collector.channels()) {
            count += channel->type() == type ? 1 : 0;
        }
        return count;
    }
    // Whether an event of the type arrived on an event channel.
    bool hasEvent(int type) const {
        for (const auto& channel : m_collector.channels()) {
            if (channel->type() != agent::Client::kEventSender) {
                continue;
            }
            size_t consumed = 0;
            for (const testsupport::EventRecord& record :
                 testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed)) {
                if (record.type == type) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    testsupport::FakeCollector m_collector;
    std::shared_ptr<testsupport::ControlBehaviour> m_control;
};

// The option text of a test agent: its storage in storage, quiet logs, the operating system's timer (no
// calibration), then the extra items ("key=value,...").
inline std::string optionText(const std::string& storage, const std::string& extra = std::string()) {
    return "storage=" + storage + ",loglevelcon=none,loglevelfile=none,hirestimer=os" +
           (extra.empty() ? std::string() : "," + extra);
}

// Runs body with the agent's console at finest and returns what the agent logged.
inline std::vector<configtest::Entry> logged(technology::java::JavaAgent& agent,
                                             const std::function<void()>& body) {
    agent.getLog()->setConsoleLevel(util::Log::kFinest);
    auto entries = configtest::capture(body);
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    return entries;
}

// What the native of NativeTestAgent answers.
constexpr jint kEndPathAnswer = 42;

inline jint JNICALL endPathOfTest(JNIEnv*, jclass) {
    return kEndPathAnswer;
}

// The Java agent with CICSIntrospection.endPath of the test's own (answering kEndPathAnswer), so that a test
// sees the natives registered.
class NativeTestAgent : public technology::java::JavaAgent {
public:
    technology::java::NativeMethodTable getNativeMethodTable(
        technology::java::NativeClass nativeClass) override {
        static const technology::java::NativeMethod kCicsNatives[] = {
            {"endPath", "()I", reinterpret_cast<void*>(&endPathOfTest)},
        };
        if (nativeClass == technology::java::NativeClass::kCicsIntrospection) {
            return technology::java::NativeMethodTable{kCicsNatives, 1};
        }
        return JavaAgent::getNativeMethodTable(nativeClass);
    }
};

}  // namespace javastart
