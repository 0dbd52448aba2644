#pragma once

// A fake Collector that serves a whole host agent run, for the end-to-end test and the qvfakecollector
// program: the launcher's bootstrap conversation with a library and its digest, the load-balancing list (the
// collector itself), the instrumentation channel, the control channel (every new one gets the process
// pattern and the initial set-up first, then the commands queued with sendCommand), the event channel and
// the heap dump channel (a dump is summarised in the journal once its channel ended). Everything runs on the
// FakeCollector's own codec, never the agent's.
//
// The journal turns what arrived into readable lines and keeps the decoded events: poll() looks at the
// collector's record and returns the lines that are new since the last poll() (any thread; calls are
// serialised; the other journal calls bring the journal up to date too, but never take lines from poll).
// Tests call it inside FakeCollector::waitFor conditions; the program prints what it returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/BootstrapCollector.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/MetricRecords.h"

namespace testsupport {

constexpr int32_t kEventChannelType = 102;
constexpr int32_t kThreadDumpChannelType = 105;
constexpr int32_t kCommandInitialSetupCompleted = 51;
constexpr int32_t kCommandProcessConfigProperties = 117;
constexpr int32_t kCommandRestartAgent = 109;
constexpr int32_t kCommandCreateMemoryDump = 11;
constexpr int32_t kCommandCreateExtendedMemoryDump = 22;
constexpr int32_t kHeapDumpChannelType = 104;
// Classes a heap dump's summary lists.
constexpr size_t kHeapDumpTopClasses = 10;
// Instrumentation requests the journal tells about.
constexpr int32_t kRequestAgentClasses = 4;
constexpr int32_t kRequestTransform = 3;
constexpr int32_t kRequestTransformTimed = 6;
constexpr int32_t kRequestPotentialSet = 12;
constexpr int32_t kRequestActiveSet = 13;

// One event record as the journal read it.
struct JournalEvent {
    size_t channel = 0;
    EventRecord record;
    // Set for types 48 and 50 when the record decoded.
    bool decoded = false;
    HostMetricRecord host;
    ProcessMetricRecord process;
    std::string line;
};

// One control exchange of the collector (the set-up commands included).
struct JournalCommand {
    size_t channel = 0;
    int32_t code = 0;
    // The int32 answer, or -1 when the agent closed the channel instead of answering.
    int32_t answer = -1;
    // For a command with an answer reader: what the reader returned.
    std::string answerBytes;
};

// A command for the control channel: its frame and, when the answer is more than an int32, the reader of the
// answer.
struct QueuedCommand {
    int32_t code = 0;
    int32_t value = 0;
    std::string payload;
    std::function<std::string(CollectorChannel&)> readAnswer;
};

// The control channel's behaviour: on every new channel the process pattern (command 117, when one is set)
// and the end of the initial set-up (51), then the queued commands, each answered by an int32. Queued
// commands go to the newest control channel only: a channel the agent left behind takes none.
class HostControlBehaviour : public ChannelBehaviour {
public:
    explicit HostControlBehaviour(std::string processPattern) : m_processPattern(std::move(processPattern)) {}
    void queue(int32_t code, int32_t value);
    void queue(const QueuedCommand& command);
    void serve(CollectorChannel& channel) override;
    std::vector<JournalCommand> exchanges() const;

private:
    // The next queued command for channel, or false when the channel is closed or no longer the newest.
    bool take(CollectorChannel& channel, QueuedCommand& command);
    // Writes the command and reads its answer; false when the channel ended instead.
    bool exchange(CollectorChannel& channel, const QueuedCommand& command);

    const std::string m_processPattern;
    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<QueuedCommand> m_commands;
    std::vector<JournalCommand> m_exchanges;
    size_t m_newest = 0;
};

class HostAgentCollector {
public:
    // Bound on each read of the Collector's side.
    static constexpr int kReadTimeoutMs = 60000;

    // The library the bootstrap serves (its bytes) as version; processPattern goes to every control
    // channel (empty: no process metrics).
    HostAgentCollector(const std::string& library, std::vector<int32_t> version,
                       const std::string& processPattern);
    HostAgentCollector(const HostAgentCollector&) = delete;
    HostAgentCollector& operator=(const HostAgentCollector&) = delete;

    FakeCollector& collector() { return m_collector; }
    uint16_t port() const { return m_collector.port(); }
    BootstrapBehaviour& bootstrap() { return *m_bootstrap; }
    InstrumentationBehaviour& instrumentation() { return instrumentationOf(m_collector); }
    HostControlBehaviour& control() { return *m_control; }

    // What the next bootstrap conversations serve.
    void serve(const BootstrapScript& script) { m_bootstrap->setScript(script); }
    // Queues a command (no payload) for the control channel; its int32 answer is read when one comes.
    void sendCommand(int32_t code, int32_t value = 0);
    // Queues a command with a payload whose answer readAnswer reads (its result in the journal's answerBytes;
    // without one the int32 answer is read).
    void sendCommand(int32_t code, int32_t value, const std::string& payload,
                     std::function<std::string(CollectorChannel&)> readAnswer = nullptr);

    // ---- the journal
    std::vector<std::string> poll();
    // Every line poll returned so far.
    std::vector<std::string> lines();
    std::vector<JournalEvent> events();
    // The decoded events of a type.
    std::vector<JournalEvent> eventsOf(uint8_t type);
    std::vector<JournalCommand> commands();
    // Completed registrations of the instrumentation channel, and those of them by Java agents.
    size_t registrations();
    size_t javaRegistrations();

    // A readable name of a channel type.
    static std::string channelName(int32_t type);
    // When the collector was made: the time the journal's times count from.
    std::chrono::steady_clock::time_point startedAt() const { return m_startedAt; }

private:
    struct ChannelState {
        bool announced = false;
        bool closed = false;
        // Bytes of the event stream taken from the channel so far, and those of them not yet decoded (the
        // start of a record still on its way).
        size_t taken = 0;
        std::string pending;
        // The cached texts of each event type: every metric model numbers its texts itself.
        std::map<uint8_t, CachedTextTable> texts;
    };

    // Turns what arrived since the last update into lines and events (m_journalMutex held).
    void update();
    void pollChannels(std::vector<std::string>& lines);
    void pollEvents(size_t index, CollectorChannel& channel, ChannelState& state, std::vector<std::string>& lines);
    // The records of a thread dump channel that closed, one line each.
    void pollThreadDump(size_t index, CollectorChannel& channel, std::vector<std::string>& lines);
    void pollBootstrap(std::vector<std::string>& lines);
    void pollRegistrations(std::vector<std::string>& lines);
    // Requests of the instrumentation channel worth a line: the agent classes (4), the capability and event
    // sets (12, 13), classes offered (3, 6).
    void pollRequests(std::vector<std::string>& lines);
    void pollCommands(std::vector<std::string>& lines);
    JournalEvent decodeEvent(size_t channel, const EventRecord& record, CachedTextTable& texts);

    const std::chrono::steady_clock::time_point m_startedAt = std::chrono::steady_clock::now();
    FakeCollector m_collector;
    std::shared_ptr<BootstrapBehaviour> m_bootstrap;
    std::shared_ptr<HostControlBehaviour> m_control;

    std::mutex m_journalMutex;
    std::vector<ChannelState> m_channels;
    std::vector<JournalEvent> m_events;
    std::vector<std::string> m_lines;
    // Lines of m_lines that poll() returned already.
    size_t m_linesPolled = 0;
    std::vector<JournalCommand> m_commands;
    // Per bootstrap conversation: 0 nothing told yet, 1 its request, 2 its end.
    std::vector<int> m_bootstrapsTold;
    size_t m_registrations = 0;
    size_t m_javaRegistrations = 0;
    size_t m_exchangesSeen = 0;
    size_t m_requestsSeen = 0;
    size_t m_errorsSeen = 0;
};

}  // namespace testsupport
