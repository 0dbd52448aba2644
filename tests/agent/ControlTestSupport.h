/*
 * Lets a test drive the agent through a real control connection and check which operations and
 * hooks ran. The session wires a collector, agent, configuration and controller together and takes
 * them down in a fixed order. A test calls start() once, then exchange() for each command; a
 * command travels from the queued step through the controller into a hook or agent operation,
 * which adds a text such as "createThreadDump(1)" to the shared CallLog. Because hooks may run on
 * other threads, tests wait on that log instead of reading it straight away.
 */
#pragma once

// An agent and a controller for control channel tests against the fake Collector: both record what they are
// asked to do (agent operations and controller hooks) in a CallLog that tests wait on; the agent has a
// connected instrumentation channel to the collector and a log file in a temporary directory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"
#include "agent/InstrumentorClient.h"
#include "agent/LogFileRequestHandler.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "support/ControlPeer.h"
#include "support/FakeCollector.h"
#include "support/FixtureDetector.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/String.h"

namespace controltest {

// Calls in the order they were made, from any thread; tests wait for them.
class CallLog {
public:
    // The lock is released before waiters are notified, so a woken waiter doesn't immediately
    // block on the mutex again.
    void add(const std::string& call) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_calls.push_back(call);
        }
        m_changed.notify_all();
    }
    // Returns a copy, so the caller can walk through it while other threads keep adding calls.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    // Calls made before this no longer satisfy a wait. Waiters aren't notified, since removing
    // calls can't make their condition true.
    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }
    // Compares the whole text including arguments: "shutdown" doesn't match a recorded
    // "shutdown(0)".
    bool contains(const std::string& call) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const std::string& made : m_calls) {
            if (made == call) {
                return true;
            }
        }
        return false;
    }
    // Waits until every call of expected was made.
    bool waitForAll(const std::vector<std::string>& expected, int timeoutMs = 30000) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is checked under the lock and once before blocking, so calls recorded
        // earlier count too. Order and repetition are ignored: {"a", "a"} is satisfied by a single
        // "a", and an empty list returns true at once. The result is false if a call is still
        // absent when the timeout ends.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& call : expected) {
                bool found = false;
                for (const std::string& made : m_calls) {
                    found = found || made == call;
                }
                if (!found) {
                    return false;
                }
            }
            return true;
        });
    }
    bool waitFor(const std::string& call, int timeoutMs = 30000) { return waitForAll({call}, timeoutMs); }

private:
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

inline std::string flag(bool value) {
    return value ? "1" : "0";
}

// The base agent with its operations recorded (after the base ran, so that a recorded call has taken effect)
// and a few answers scriptable.
class RecordingAgent : public testsupport::TestAgent {
public:
    // Only a reference to the log is kept, so the log must outlive the agent.
    explicit RecordingAgent(CallLog& calls) : m_calls(calls) {}

    // Answers with the scripted result and doesn't run a base collection.
    bool runGarbageCollector() override {
        m_calls.add("runGarbageCollector");
        return m_gcResult.load();
    }
    // The check isn't recorded, so tests see only the dump calls that follow from its answer.
    int32_t checkMemoryDumpAllowed() override { return m_dumpAllowed.load(); }
    void createMemoryDump(bool f) override { m_calls.add("createMemoryDump(" + flag(f) + ")"); }
    void createExtendedMemoryDump(bool a, bool b, bool c) override {
        m_calls.add("createExtendedMemoryDump(" + flag(a) + "," + flag(b) + "," + flag(c) + ")");
    }
    void createThreadDump(bool f) override { m_calls.add("createThreadDump(" + flag(f) + ")"); }
    void browseMetrics(int32_t request) override { m_calls.add("browseMetrics(" + std::to_string(request) + ")"); }
    void cancelBrowseMetrics() override { m_calls.add("cancelBrowseMetrics"); }
    // Entries are joined in iteration order without a separator: a=1 and b=2 are recorded as
    // "applyAgentOptions(a=1b=2)".
    void applyAgentOptions(const util::Properties& options) override {
        std::string text;
        for (const auto& entry : options) {
            text += std::string(entry.getKey().c_str()) + "=" + entry.getValue().c_str();
        }
        TestAgent::applyAgentOptions(options);
        m_calls.add("applyAgentOptions(" + text + ")");
    }
    void setInstrumentationState(int32_t state) override {
        TestAgent::setInstrumentationState(state);
        m_calls.add("setInstrumentationState(" + std::to_string(state) + ")");
    }
    void shutdown(bool forkedChild) override {
        // Recorded before the base runs, unlike the two operations above: a test woken by this
        // call can't assume that the base shutdown has finished.
        m_calls.add("shutdown(" + flag(forkedChild) + ")");
        TestAgent::shutdown(forkedChild);
    }

    // Atomic, so a test can change the answers while another thread is asking for them.
    std::atomic<bool> m_gcResult{true};
    std::atomic<int32_t> m_dumpAllowed{200};

private:
    CallLog& m_calls;
};

// Defines an override for a hook without arguments. The hook's name becomes the recorded text, and
// recording comes first: when record() throws for a failing hook, the base hook is skipped.
#define CONTROLTEST_HOOK(name) \
    void name() override {     \
        record(#name);         \
        Controller::name();    \
    }

// The base controller with its hooks recorded (each still runs the base), a scriptable pre-check and hooks
// that can be made to fail.
class RecordingController : public agent::Controller {
public:
    RecordingController(agent::BaseAgent* agent, agent::Configuration* configuration, CallLog& calls)
        : Controller(agent, configuration), m_calls(calls) {}

    using Controller::wasSeen;

    // The pre-check answers code with answer; reading reads that many payload bytes first.
    void setPreCheck(int32_t code, int32_t answer, uint32_t reading = 0) {
        // Scripting a code again replaces its earlier answer. The lock is needed because commands
        // may be handled on a thread other than the test's.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_preChecks[code] = std::make_pair(answer, reading);
    }
    // Full paths the control client offers as special log files.
    void setSpecialLogFiles(const std::vector<std::string>& paths) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_specialLogFiles = paths;
    }
    std::vector<std::string> specialLogFiles() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_specialLogFiles;
    }
    // Substitutes a client that asks this controller for its special log files each time it lists
    // them, so paths set after its creation still count.
    agent::ControllerClient* createControllerClient() override { return new SpecialFilesClient(this); }
    // The hook of that name throws (std::runtime_error, or an int when notStd).
    void failHook(const std::string& name, bool notStd = false) {
        // One hook can fail at a time, and it keeps failing until another name is set. The name is
        // given without arguments, as in "requestLogFile"; an empty name matches no hook and so
        // ends the failures.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_failing = name;
        m_failNotStd = notStd;
    }

    // Codes without a script go to the base pre-check; scripted ones never reach it.
    int32_t preprocessCommand(int32_t code, int32_t value, agent::communication::ByteBuffer& payload) override {
        std::pair<int32_t, uint32_t> check(0, 0);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            auto it = m_preChecks.find(code);
            if (it == m_preChecks.end()) {
                return Controller::preprocessCommand(code, value, payload);
            }
            // Copied out, so that the payload is read and the answer given without holding the
            // lock.
            check = it->second;
        }
        // Stops at the end of the payload: asked to read 8 bytes with 5 remaining, it reads 5.
        for (uint32_t i = 0; i < check.second && payload.remaining() > 0; ++i) {
            payload.get();
        }
        return check.first;
    }

    // Hooks with arguments are written out further down because their recorded text includes the
    // values. Since each entry expands to an override, a name that isn't a virtual method of the
    // base with this signature fails to compile.
    CONTROLTEST_HOOK(initControllerThread)
    CONTROLTEST_HOOK(exitControllerThread)
    CONTROLTEST_HOOK(controlChannelDisconnected)
    CONTROLTEST_HOOK(stopTransactionSampling)
    CONTROLTEST_HOOK(stopAmbientSampling)
    CONTROLTEST_HOOK(clearTransactionSamplingCache)
    CONTROLTEST_HOOK(methodEntrypointsChanged)
    CONTROLTEST_HOOK(globalSensorTypeEntrypointsChanged)
    CONTROLTEST_HOOK(globalSensorTypeEnableChanged)
    CONTROLTEST_HOOK(methodCaptureChanged)
    CONTROLTEST_HOOK(globalSensorTypeCaptureChanged)
    CONTROLTEST_HOOK(captureChanged)
    CONTROLTEST_HOOK(serverIdChanged)
    CONTROLTEST_HOOK(listLogFiles)
    CONTROLTEST_HOOK(stringCaptureLengthChanged)
    CONTROLTEST_HOOK(jdbcInfoChanged)
    CONTROLTEST_HOOK(messagingInfoChanged)
    CONTROLTEST_HOOK(execPathPercentageChanged)
    CONTROLTEST_HOOK(initialSetupCompleted)
    CONTROLTEST_HOOK(captureCpuTimesChanged)
    CONTROLTEST_HOOK(captureEventStatistics)
    CONTROLTEST_HOOK(loggingInfoChanged)
    CONTROLTEST_HOOK(exceptionInfoChanged)
    CONTROLTEST_HOOK(servletInfoChanged)
    CONTROLTEST_HOOK(webserviceInfoChanged)
    CONTROLTEST_HOOK(clientSideWebRequestInfoChanged)
    CONTROLTEST_HOOK(webRequestInfoChanged)
    CONTROLTEST_HOOK(heapInfoChanged)
    CONTROLTEST_HOOK(sessionRecordingChanged)
    CONTROLTEST_HOOK(removeAllSubscriptions)
    CONTROLTEST_HOOK(endUserTaggingInfoChanged)
    CONTROLTEST_HOOK(headersListChanged)
    CONTROLTEST_HOOK(sessionRecordingStateChanged)
    CONTROLTEST_HOOK(restartAgent)

    void controlChannelConnected(bool reconnected) override {
        record("controlChannelConnected(" + flag(reconnected) + ")");
        Controller::controlChannelConnected(reconnected);
    }
    // Recorded only; the base isn't run. The same holds for the sampling, cache clearing, status,
    // log file request, injection mode and phpConfig hooks below.
    void writeLiveObjects(bool weak) override { record("writeLiveObjects(" + flag(weak) + ")"); }
    void redefineClasses(agent::communication::ByteBuffer& payload, int32_t value) override {
        // The remaining size is taken before the base gets the payload and can read from it.
        record("redefineClasses(" + std::to_string(payload.remaining()) + "," + std::to_string(value) + ")");
        Controller::redefineClasses(payload, value);
    }
    void startTransactionSampling(int32_t first, int64_t second) override {
        record("startTransactionSampling(" + std::to_string(first) + "," + std::to_string(second) + ")");
    }
    void startAmbientSampling(int32_t value) override {
        record("startAmbientSampling(" + std::to_string(value) + ")");
    }
    // The ids are owned by this call and freed when it returns, so their values must go into the
    // text here. Two ids 7 and 9 give "clearStringCache(7,9)", no ids give "clearStringCache()".
    void clearStringCache(int32_t count, std::unique_ptr<int32_t[]> ids) override {
        record("clearStringCache(" + idText(count, ids.get()) + ")");
    }
    void clearPoolCache(int32_t count, std::unique_ptr<int32_t[]> ids) override {
        record("clearPoolCache(" + idText(count, ids.get()) + ")");
    }
    void notifyServerConnected(bool value) override {
        record("notifyServerConnected(" + flag(value) + ")");
        Controller::notifyServerConnected(value);
    }
    void agentStatusChanged(int32_t status) override { record("agentStatusChanged(" + std::to_string(status) + ")"); }
    void overrideLogLevels(bool override, int32_t console, int32_t file) override {
        record("overrideLogLevels(" + flag(override) + "," + std::to_string(console) + "," + std::to_string(file) +
               ")");
        Controller::overrideLogLevels(override, console, file);
    }
    void requestLogFile(const util::String& name) override {
        record(std::string("requestLogFile(") + name.c_str() + ")");
    }
    void jsAgentInjectionModeChanged(const util::String& mode, bool a, bool b,
                                     const agent::SpecificInjectionSettings& settings) override {
        // Only the number of specific settings is recorded, as the last value, not their contents.
        record("jsAgentInjectionModeChanged(" + std::string(mode.c_str()) + "," + flag(a) + "," + flag(b) + "," +
               std::to_string(settings.size()) + ")");
    }
    // The properties themselves aren't part of the recorded text; the base decides the result.
    bool genericProperties(const util::Properties& properties) override {
        record("genericProperties");
        return Controller::genericProperties(properties);
    }
    bool processConfigProperties(const util::Properties& properties) override {
        record("processConfigProperties");
        return Controller::processConfigProperties(properties);
    }
    void phpConfig(agent::communication::ByteBuffer& payload) override {
        record("phpConfig(" + std::to_string(payload.remaining()) + ")");
    }

private:
    // The base client with the controller's special log files.
    class SpecialFilesClient : public agent::ControllerClient {
    public:
        explicit SpecialFilesClient(RecordingController* owner)
            : ControllerClient(owner->getAgent(), owner->getConfiguration(), owner), m_owner(owner) {}
        void listSpecialLogFiles(util::TypedLinkedList<apr_finfo_t*>& files) override {
            // Works on a copy of the list, so a test may set new paths while this loop runs.
            for (const std::string& path : m_owner->specialLogFiles()) {
                files.add(agent::LogFileRequestHandler::newEntry(path.c_str()));
            }
        }

    private:
        RecordingController* m_owner;
    };

    // With a count of 0 the array isn't touched and the text is empty.
    static std::string idText(int32_t count, const int32_t* ids) {
        std::string text;
        for (int32_t i = 0; i < count; ++i) {
            text += (i > 0 ? "," : "") + std::to_string(ids[i]);
        }
        return text;
    }
    // Throws in place of returning when the hook was chosen by failHook, so callers put it ahead
    // of the base call.
    void record(const std::string& call) {
        bool fail = false;
        bool notStd = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Cuts off the arguments: "agentStatusChanged(3)" is compared as "agentStatusChanged".
            // Without a parenthesis find() gives npos and the whole text is the name.
            const std::string name = call.substr(0, call.find('('));
            fail = name == m_failing;
            notStd = m_failNotStd;
        }
        // Added before any throw, so tests can wait for a failing hook too.
        m_calls.add(call);
        if (fail) {
            if (notStd) {
                // An int isn't a std::exception, so this gets past handlers for that type and
                // reaches only catch (...) or a handler for int.
                throw 42;
            }
            throw std::runtime_error("hook failed on purpose");
        }
    }

    CallLog& m_calls;
    std::mutex m_mutex;
    // Command code to the answer and the number of payload bytes to read first.
    std::map<int32_t, std::pair<int32_t, uint32_t>> m_preChecks;
    std::string m_failing;
    bool m_failNotStd = false;
    std::vector<std::string> m_specialLogFiles;
};

#undef CONTROLTEST_HOOK

// A fake Collector with the control behaviour, an agent with a connected instrumentation channel, a log file
// and a recording controller (created, not started). AgentT is made from the CallLog and offers the base
// agent's setters of the configuration, the controller and the instrumentation channel; ControllerT is made
// from (agent, configuration, CallLog) and records its initialSetupCompleted hook.
template <typename AgentT, typename ControllerT>
class ControlSessionOf {
public:
    // Reconnect period of the tests (µs).
    static constexpr int64_t kReconnectPeriod = 20000;

    explicit ControlSessionOf(const std::vector<std::string>& extraOptions = {})
        : m_control(std::make_shared<testsupport::ControlBehaviour>()) {
        // Installed before the agent exists, so the collector can already serve the control
        // channel when the first connection arrives.
        m_collector.setBehaviour(testsupport::kControlChannelType, m_control);
        m_agent.reset(new AgentT(m_calls));
        util::Log* log = m_agent->getLog();
        log->setConsoleLevel(util::Log::kNone);
        std::vector<std::string> options = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                            "agentname=controltest", "collectorlist=" + m_dir.file("peers"),
                                            "sotimeout=60", "loglevel=finest", "loglevelcon=none"};
        options.insert(options.end(), extraOptions.begin(), extraOptions.end());
        std::vector<const char*> argv;
        for (const std::string& option : options) {
            // These pointers refer into the strings of options, which therefore must not change
            // until the arguments are parsed.
            argv.push_back(option.c_str());
        }
        m_configuration.reset(new agent::Configuration(log, util::String("qvagentcore")));
        m_configuration->parseArguments(static_cast<int>(argv.size()), argv.data(), false);
        m_agent->setConfiguration(m_configuration.get());
        // Set after parsing, so that these levels apply at this point whatever the options asked
        // for.
        log->setConsoleLevel(util::Log::kNone);
        log->setFileLevel(util::Log::kFinest);
        log->setFile(false, util::String(m_dir.file("agent.log").c_str()), 10485760, false, false);
        m_controller.reset(new ControllerT(m_agent.get(), m_configuration.get(), m_calls));
        m_controller->setReconnectPeriod(kReconnectPeriod);
        // Virtualization is detected on an empty made-up host: the same answer on every machine.
        m_controller->setVirtualizationDetectorFactory([this](agent::BaseAgent*) {
            util::VirtualizationDetectorCommon::Settings settings;
            // The root is the session's own temporary directory. The factory captures this, so it
            // must not be used after the session is gone.
            settings.root = m_dir.path().c_str();
            return new testsupport::FixtureDetector(settings);
        });
        m_agent->setController(m_controller.get());
    }

    ~ControlSessionOf() {
        // The controller is stopped first, while the agent, configuration and collector it works
        // with still exist. After that, each pointer held by the agent is cleared before its
        // target is destroyed, and the agent goes last because the other objects were created with
        // a pointer to it.
        m_controller->shutdown();
        m_agent->setController(nullptr);
        m_controller.reset();
        m_collector.stop();
        m_agent->setInstrumentorClient(nullptr);
        m_instrumentation.reset();
        m_configuration.reset();
        m_agent.reset();
    }

    // Connects the instrumentation channel (the control channel waits for it).
    bool connectInstrumentation() {
        // The client is created once and kept, so a repeated call connects the same client again.
        if (!m_instrumentation) {
            m_instrumentation.reset(new agent::InstrumentorClient(m_agent.get(), m_configuration.get()));
            m_agent->setInstrumentorClient(m_instrumentation.get());
        }
        return m_instrumentation->connect(agent::Client::kReasonRegister) == 0;
    }

    // Connects the instrumentation channel, queues the initial setup command and starts the controller,
    // which returns once the Collector completed the setup.
    void start() {
        // A failing ASSERT only returns from start(), so the test itself goes on unless it checks
        // for fatal failures.
        ASSERT_TRUE(connectInstrumentation());
        // Queued before init() because init() waits for the setup to complete and would otherwise
        // have no command to complete it.
        m_control->queue(testsupport::ControlStep::command(agent::Controller::kInitialSetupCompleted, 0, "", 4));
        ASSERT_EQ(0, m_controller->init());
        ASSERT_TRUE(m_control->waitForExchanges(m_collector, 1));
        ASSERT_TRUE(m_controller->isInitialSetupCompleted());
        ASSERT_TRUE(m_calls.waitFor("initialSetupCompleted"));
        // Drops the calls made during startup, so tests see only what their own commands caused.
        m_calls.clear();
    }

    // Sends one command and returns its answer (answerBytes bytes).
    std::string exchange(int32_t code, int32_t value, const std::string& payload, size_t answerBytes) {
        // The count before queuing is also the index of the new exchange: with 3 exchanges done it
        // waits for 4 and reads all[3]. This holds only while no other command is queued at the
        // same time.
        const size_t before = m_control->exchangeCount();
        m_control->queue(testsupport::ControlStep::command(code, value, payload, answerBytes));
        EXPECT_TRUE(m_control->waitForExchanges(m_collector, before + 1)) << "command " << code;
        std::vector<testsupport::ControlExchange> all = m_control->exchanges();
        return all.size() > before ? all[before].answer : std::string("<none>");
    }

    // The agent's log file so far.
    std::string logText() {
        // Flushed first, so that lines still buffered are in the file when it is read.
        m_agent->getLog()->flush();
        return testsupport::readFile(m_agent->getLog()->getFileName().c_str());
    }

    testsupport::FakeCollector& collector() { return m_collector; }
    testsupport::ControlBehaviour& control() { return *m_control; }
    AgentT& agent() { return *m_agent; }
    agent::Configuration& configuration() { return *m_configuration; }
    ControllerT& controller() { return *m_controller; }
    CallLog& calls() { return m_calls; }

private:
    // Members are destroyed in reverse order, so the directory outlasts everything that uses files
    // in it, and the call log outlasts the agent and controller that refer to it.
    testsupport::TempDir m_dir;
    testsupport::FakeCollector m_collector;
    std::shared_ptr<testsupport::ControlBehaviour> m_control;
    CallLog m_calls;
    std::unique_ptr<AgentT> m_agent;
    std::unique_ptr<agent::Configuration> m_configuration;
    std::unique_ptr<agent::InstrumentorClient> m_instrumentation;
    std::unique_ptr<ControllerT> m_controller;
};

using ControlSession = ControlSessionOf<RecordingAgent, RecordingController>;

}  // namespace controltest
