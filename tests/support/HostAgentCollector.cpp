/*
 * Plays the collector's side towards an agent and keeps a readable journal of what the agent did.
 * Commands wait in a queue until the newest control channel takes them, and the outcome of an
 * exchange is recorded under the control behaviour's own mutex. The journal is pulled, not pushed:
 * the public accessors lock the journal mutex and run update(), which takes snapshots from the
 * collector and its behaviours and uses stored positions to add just what is new. Decoded events
 * and commands are kept beside the text lines for tests that check values.
 */
#include "support/HostAgentCollector.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>
#include <utility>

#include "support/DumpStreams.h"
#include "support/DumpStreams.h"
#include "support/LoadBalancingPeer.h"
#include "support/ProviderEvents.h"

namespace testsupport {

namespace {

// Longest sleep of take() before it looks again whether its channel is closing or has been
// superseded; neither of these notifies the condition variable, as queue() does.
constexpr auto kIdleSlice = std::chrono::milliseconds(20);

// Joins the parts with dots: {8, 0, 1} gives "8.0.1", and an empty version gives an empty string.
std::string joinVersion(const std::vector<int32_t>& version) {
    std::string text;
    for (size_t i = 0; i < version.size(); ++i) {
        text += (i > 0 ? "." : "") + std::to_string(version[i]);
    }
    return text;
}

std::string commandName(int32_t code) {
    switch (code) {
        case kCommandInitialSetupCompleted:
            return "51 (initial set-up completed)";
        case kCommandProcessConfigProperties:
            return "117 (process metric pattern)";
        case kCommandRestartAgent:
            return "109 (restart agent)";
        default:
            return std::to_string(code);
    }
}

std::string eventName(uint8_t type) {
    switch (type) {
        case 29:
            return "ping";
        case kHostMetricEventType:
            return "host metrics";
        case kOSMetricEventType:
            return "OS metrics";
        case kProcessMetricEventType:
            return "process metrics";
        default:
            return "type " + std::to_string(type);
    }
}

}  // namespace

void HostControlBehaviour::queue(int32_t code, int32_t value) {
    QueuedCommand command;
    command.code = code;
    command.value = value;
    queue(command);
}

void HostControlBehaviour::queue(const QueuedCommand& command) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_commands.push_back(command);
    }
    // Wakes all waiters because threads of older control channels may still be waiting beside the
    // newest one; a single wake-up could go to a thread that just returns without taking the
    // command.
    m_queued.notify_all();
}

std::vector<JournalCommand> HostControlBehaviour::exchanges() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_exchanges;
}

// Blocks until there is a command for this channel, and returns false once the channel should stop
// serving. The wait releases the mutex, so queue() can add commands meanwhile.
bool HostControlBehaviour::take(CollectorChannel& channel, QueuedCommand& command) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Checked before the queue is touched, so a superseded channel leaves waiting commands for
        // its successor instead of removing one it would send to an old connection.
        if (channel.closeRequested() || channel.index() != m_newest) {
            return false;
        }
        if (!m_commands.empty()) {
            command = m_commands.front();
            m_commands.pop_front();
            return true;
        }
        m_queued.wait_for(lock, kIdleSlice);
    }
}

// Sends one command and waits for its answer. A failed write or read is caught and turned into a
// false result, and the exchange is recorded either way, so that the journal also shows commands
// that went unanswered.
bool HostControlBehaviour::exchange(CollectorChannel& channel, const QueuedCommand& command) {
    JournalCommand record;
    record.channel = channel.index();
    record.code = command.code;
    bool answered = true;
    try {
        channel.writeRaw(controlFrame(command.code, command.value, command.payload));
        if (command.readAnswer) {
            record.answerBytes = command.readAnswer(channel);
            // Set after the custom reader has returned, so 0 means that an answer came, with its
            // content in answerBytes. If the reader throws, the record keeps its initial answer.
            record.answer = 0;
        } else {
            record.answer = channel.readInt32();
        }
    } catch (const std::exception&) {
        answered = false;
    }
    {
        // Locked for the append alone, not during the network traffic above; otherwise a slow
        // agent would block queue() and exchanges().
        std::lock_guard<std::mutex> guard(m_mutex);
        m_exchanges.push_back(record);
    }
    // Comes after the record is stored and the mutex released, so code that reacts to the signal
    // by calling exchanges() finds this exchange and does not wait for the lock.
    channel.collector().signal();
    return answered;
}

// Runs the whole life of one control channel: the process pattern if there is one, then the set-up
// completed command, then queued commands until the channel ends or a newer one takes over. The
// first failed exchange ends it.
void HostControlBehaviour::serve(CollectorChannel& channel) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Keeps the highest index, so an older channel whose serving starts late cannot take the
        // commands back from a newer one.
        if (channel.index() > m_newest) {
            m_newest = channel.index();
        }
    }
    if (!m_processPattern.empty()) {
        QueuedCommand pattern;
        pattern.code = kCommandProcessConfigProperties;
        pattern.payload =
            WireWriter().int16(1).shortText("processmetrics.pattern").shortText(m_processPattern).bytes();
        if (!exchange(channel, pattern)) {
            return;
        }
    }
    QueuedCommand setUp;
    setUp.code = kCommandInitialSetupCompleted;
    if (!exchange(channel, setUp)) {
        return;
    }
    QueuedCommand command;
    while (take(channel, command)) {
        // The command has already left the queue and is not put back on failure; its record among
        // the exchanges is what remains of it.
        if (!exchange(channel, command)) {
            return;
        }
    }
}

HostAgentCollector::HostAgentCollector(const std::string& library, std::vector<int32_t> version,
                                       const std::string& processPattern)
    : m_bootstrap(std::make_shared<BootstrapBehaviour>()),
      m_control(std::make_shared<HostControlBehaviour>(processPattern)) {
    // A launcher hashes its stored library before it answers the offer: seconds in sanitizer builds.
    m_collector.setReadTimeout(kReadTimeoutMs);
    m_bootstrap->setScript(BootstrapScript::serving(library, std::move(version)));
    m_collector.setBehaviour(kBootstrapChannelType, m_bootstrap);
    // The list holds this collector's own loopback address and port, so an agent that asks where
    // to connect is sent back here.
    m_collector.setBehaviour(kLoadBalancingChannelType,
                             std::make_shared<LoadBalancingBehaviour>(std::vector<LoadBalancingAnswer>{
                                 LoadBalancingAnswer::list({"127.0.0.1:" + std::to_string(port())})}));
    m_collector.setBehaviour(kControlChannelType, m_control);
}

// Returns once the command is queued; the answer shows up later through commands() and the journal
// lines.
void HostAgentCollector::sendCommand(int32_t code, int32_t value) { m_control->queue(code, value); }

// readAnswer runs later, inside exchange() on whichever thread serves the control channel, so
// anything it captures must live until then. An empty function means that the answer is read as a
// single int32.
void HostAgentCollector::sendCommand(int32_t code, int32_t value, const std::string& payload,
                                     std::function<std::string(CollectorChannel&)> readAnswer) {
    QueuedCommand command;
    command.code = code;
    command.value = value;
    command.payload = payload;
    command.readAnswer = std::move(readAnswer);
    m_control->queue(command);
}

std::string HostAgentCollector::channelName(int32_t type) {
    switch (type) {
        case kBootstrapChannelType:
            return "bootstrap";
        case kInstrumentationChannelType:
            return "instrumentation";
        case kEventChannelType:
            return "event";
        case kControlChannelType:
            return "control";
        case kLoadBalancingChannelType:
            return "load balancing";
        case kThreadDumpChannelType:
            return "thread dump";
        case kHeapDumpChannelType:
            return "heap dump";
        default:
            return "type " + std::to_string(type);
    }
}

// Needs m_journalMutex held by the caller, as it moves all the journal's positions. Lines found in
// one update are grouped by source, not sorted by time: a command answered before a channel opened
// is still listed after it if both are found in the same call.
void HostAgentCollector::update() {
    std::vector<std::string> lines;
    pollBootstrap(lines);
    pollRegistrations(lines);
    pollRequests(lines);
    pollChannels(lines);
    pollCommands(lines);
    const std::vector<std::string> errors = m_collector.errors();
    // The position outlives the call, so an error is told once: with 2 seen and 3 present, only
    // errors[2] is added.
    for (; m_errorsSeen < errors.size(); ++m_errorsSeen) {
        lines.push_back("collector: channel failed: " + errors[m_errorsSeen]);
    }
    m_lines.insert(m_lines.end(), lines.begin(), lines.end());
}

// Returns the lines added since the previous poll(): with 5 lines and 3 already polled, the last
// 2. The other accessors may add lines through update() but leave this position alone, so their
// lines still come out here.
std::vector<std::string> HostAgentCollector::poll() {
    std::lock_guard<std::mutex> guard(m_journalMutex);
    update();
    std::vector<std::string> fresh(m_lines.begin() + static_cast<std::ptrdiff_t>(m_linesPolled),
                                   m_lines.end());
    m_linesPolled = m_lines.size();
    return fresh;
}

std::vector<std::string> HostAgentCollector::lines() {
    std::lock_guard<std::mutex> guard(m_journalMutex);
    update();
    return m_lines;
}

void HostAgentCollector::pollBootstrap(std::vector<std::string>& lines) {
    const std::vector<BootstrapRecord> records = m_bootstrap->records();
    // Progress per conversation: 0 nothing told, 1 request told, 2 end told. New records start at
    // 0.
    m_bootstrapsTold.resize(records.size(), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        const BootstrapRecord& record = records[i];
        const std::string prefix = "bootstrap #" + std::to_string(i + 1) + ": ";
        if (m_bootstrapsTold[i] == 0 && record.requestReceived) {
            std::ostringstream line;
            line << prefix << "launcher " << joinVersion(record.launcherVersion) << " pid " << record.pid
                 << " on '" << record.hostName.bytes << "' asks for agent '" << record.agentName.bytes
                 << "' (os " << record.os << ", arch " << record.architecture << ", " << record.bits
                 << " bit, technology " << record.technology << ")";
            lines.push_back(line.str());
            m_bootstrapsTold[i] = 1;
        }
        if (m_bootstrapsTold[i] < 2 && record.finished) {
            // The conversation ended without a received request, so the launcher is introduced
            // here before its outcome. When request and end are found in the same call, the block
            // above has already set 1 and this line is skipped.
            if (m_bootstrapsTold[i] == 0) {
                lines.push_back(prefix + "launcher " + joinVersion(record.launcherVersion) + " connected");
            }
            if (record.acknowledgement == kBootstrapDownloadRequest) {
                lines.push_back(prefix + "launcher asked for the library (210): " +
                                (record.librarySent ? "library sent" : "library NOT sent"));
            } else if (record.acknowledgement == kResponseOk) {
                lines.push_back(prefix + "launcher has this version already (200): no download");
            } else {
                lines.push_back(prefix + "conversation ended without an answer");
            }
            m_bootstrapsTold[i] = 2;
        }
    }
}

void HostAgentCollector::pollRegistrations(std::vector<std::string>& lines) {
    const std::vector<InstrumentationHandshake> handshakes = instrumentation().handshakes();
    size_t completed = 0;
    for (const InstrumentationHandshake& handshake : handshakes) {
        if (!handshake.completed) {
            continue;
        }
        // Numbers count completed handshakes only. With one registration told and the list done,
        // unfinished, done, the first counts as 1 and is skipped, the second is passed over, and
        // the third is told as #2.
        if (++completed <= m_registrations) {
            continue;
        }
        std::ostringstream line;
        line << "registration #" << completed << ":";
        const std::shared_ptr<CollectorChannel> channel = m_collector.channel(handshake.channel);
        // Without the channel the line has just the number and the properties below; the
        // registration still counts in m_registrations, but not as a Java one.
        if (channel) {
            const HandshakeInfo info = channel->handshake();
            line << " agent '" << info.agentName.bytes << "' pid " << info.pid << " on '" << info.hostName.bytes
                 << "' (" << info.osName.bytes << ", " << info.architecture.bytes << ", " << info.wordSize
                 << " bit), agent version " << info.version[0] << "." << info.version[1] << "." << info.version[2]
                 << "." << info.version[3] << ", reason " << info.reason << ", agent type " << info.agentType
                 << (info.agentType == 1 ? " (Java)" : info.agentType == 4 ? " (native)" : "");
            m_javaRegistrations += info.agentType == 1 ? 1 : 0;
        }
        for (const char* key : {"agent.subtechtype", "agent.bootstrap"}) {
            const auto found = handshake.properties.find(key);
            if (found != handshake.properties.end()) {
                line << ", " << key << "=" << found->second;
            }
        }
        lines.push_back(line.str());
        m_registrations = completed;
    }
}

void HostAgentCollector::pollRequests(std::vector<std::string>& lines) {
    const std::vector<InstrumentationRequest> requests = instrumentation().requests();
    // The position also advances past requests that the last branch skips, so they are not looked
    // at again.
    for (; m_requestsSeen < requests.size(); ++m_requestsSeen) {
        const InstrumentationRequest& request = requests[m_requestsSeen];
        // The first number selects the name of the set: 1 and 3 have words, others print as "set
        // kind N". A request without numbers shows as "set kind -1".
        const int64_t kind = request.numbers.empty() ? -1 : request.numbers[0];
        const std::string what = kind == 1 ? "capabilities" : kind == 3 ? "event notifications"
                                                                      : "set kind " + std::to_string(kind);
        std::ostringstream line;
        line << "instrumentation: ";
        if (request.code == kRequestPotentialSet || request.code == kRequestActiveSet) {
            line << (request.code == kRequestPotentialSet ? "potential " : "active ") << what << " {";
            for (int bit : request.set.setBits) {
                line << " " << bit;
            }
            line << " }";
        } else if (request.code == kRequestAgentClasses) {
            line << "agent classes requested";
        } else if (request.code == kRequestTransform || request.code == kRequestTransformTimed) {
            line << "class offered for transformation";
        } else {
            continue;
        }
        lines.push_back(line.str());
    }
}

void HostAgentCollector::pollChannels(std::vector<std::string>& lines) {
    const std::vector<std::shared_ptr<CollectorChannel>> channels = m_collector.channels();
    // Channel states are matched to channels by index and keep their progress between calls. The
    // resize must precede the loop, since growing the vector there could invalidate the state
    // reference.
    if (m_channels.size() < channels.size()) {
        m_channels.resize(channels.size());
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        CollectorChannel& channel = *channels[i];
        ChannelState& state = m_channels[i];
        const int32_t type = channel.type();
        // A channel of type -1 stays unannounced and is tried again at the next update. Bootstrap
        // channels are left to pollBootstrap(), and because closing is told for announced channels
        // only, they get no closing line either.
        if (!state.announced && type != -1 && type != kBootstrapChannelType) {
            lines.push_back("channel #" + std::to_string(i) + ": " + channelName(type) + " channel opened");
            state.announced = true;
        }
        // Comes before the closing check, so events already received are listed ahead of the
        // closing line. It does not depend on state.closed, so bytes that arrive between the two
        // steps are still picked up by the next update.
        if (type == kEventChannelType && channel.handshakeDone()) {
            pollEvents(i, channel, state, lines);
        }
        // state.closed makes this run once per channel. Dumps are decoded here because the stream
        // is complete only after the close.
        if (!state.closed && state.announced && channel.closed()) {
            if (type == kThreadDumpChannelType) {
                pollThreadDump(i, channel, lines);
            }
            if (type == kHeapDumpChannelType) {
                // When its last record came (the agent closes the channel after it), then the whole dump,
                // decoded.
                char ended[96];
                std::snprintf(ended, sizeof ended, "stream of %zu bytes ended at %.3f s",
                              channel.receivedSize(),
                              std::chrono::duration<double>(channel.closedAt() - m_startedAt).count());
                lines.push_back("heap dump #" + std::to_string(i) + ": " + ended);
                for (const std::string& line : summarizeHeapDump(readHeapDump(channel), kHeapDumpTopClasses)) {
                    lines.push_back("heap dump #" + std::to_string(i) + ": " + line);
                }
            }
            const std::string failure = channel.failure();
            lines.push_back("channel #" + std::to_string(i) + ": " + channelName(type) + " channel closed" +
                            (failure.empty() ? std::string() : " (" + failure + ")"));
            state.closed = true;
        }
    }
}

// Lines decoded before a break or an error are kept, and the notes on truncation and decoding
// failure follow them.
void HostAgentCollector::pollThreadDump(size_t index, CollectorChannel& channel, std::vector<std::string>& lines) {
    const DumpStream stream = readThreadDump(channel);
    const std::string prefix = "channel #" + std::to_string(index) + ": thread dump: ";
    for (const std::string& line : stream.lines()) {
        lines.push_back(prefix + line);
    }
    if (stream.truncated) {
        lines.push_back(prefix + "(broken off inside a record)");
    }
    if (!stream.error.empty()) {
        lines.push_back(prefix + "undecodable: " + stream.error);
    }
}

// Records may be split across polls: taken counts the bytes already fetched, while pending holds
// those not yet decoded. If 40 bytes arrive and the decoder consumes 30, taken grows by 40 and the
// last 10 stay in pending, to be joined by the next bytes.
void HostAgentCollector::pollEvents(size_t index, CollectorChannel& channel, ChannelState& state,
                                    std::vector<std::string>& lines) {
    const std::string fresh = channel.receivedAfterHandshake(state.taken);
    if (fresh.empty()) {
        return;
    }
    state.taken += fresh.size();
    state.pending += fresh;
    size_t consumed = 0;
    std::vector<EventRecord> records;
    try {
        records = decodeEventStream(state.pending, false, &consumed);
    } catch (const WireError& e) {
        lines.push_back("channel #" + std::to_string(index) + ": undecodable event stream: " + e.what());
        // Dropped while taken stays advanced, so the same bytes are not reported as undecodable at
        // every later poll.
        state.pending.clear();
        return;
    }
    state.pending.erase(0, consumed);
    for (const EventRecord& record : records) {
        // The text table belongs to this channel and event type, is created empty on first use and
        // lasts between polls. Decoders get it by reference, so records must pass through it once
        // and in stream order.
        JournalEvent event = decodeEvent(index, record, state.texts[record.type]);
        lines.push_back(event.line);
        // Moved last, because the line above still reads event.line.
        m_events.push_back(std::move(event));
    }
}

// Turns a decoding failure into an UNDECODABLE line instead of letting it escape, so the remaining
// records of the batch are still journalled. event.decoded is set only after a metric decoder has
// succeeded; tests should check it before using host or process.
JournalEvent HostAgentCollector::decodeEvent(size_t channel, const EventRecord& record, CachedTextTable& texts) {
    JournalEvent event;
    event.channel = channel;
    event.record = record;
    std::string fields;
    try {
        if (record.type == kHostMetricEventType) {
            event.host = decodeHostMetricRecord(record, texts);
            event.decoded = true;
            fields = describeHostMetricRecord(event.host);
        } else if (record.type == kProcessMetricEventType) {
            event.process = decodeProcessMetricRecord(record, texts);
            event.decoded = true;
            fields = describeProcessMetricRecord(event.process);
        } else {
            // Other types, OS metrics among them, have no typed record here. If the general
            // description fails too, the inner catch falls back to the size, such as "12 bytes",
            // and the line is not marked UNDECODABLE.
            try {
                fields = describeEventFields(record);
            } catch (const WireError&) {
                fields = std::to_string(record.length) + " bytes";
            }
        }
    } catch (const WireError& e) {
        fields = std::string("UNDECODABLE: ") + e.what();
    }
    event.line = "event: " + eventName(record.type) + ": " + fields;
    return event;
}

void HostAgentCollector::pollCommands(std::vector<std::string>& lines) {
    const std::vector<JournalCommand> exchanges = m_control->exchanges();
    for (; m_exchangesSeen < exchanges.size(); ++m_exchangesSeen) {
        const JournalCommand& command = exchanges[m_exchangesSeen];
        // Stored together with its line, so commands() and the text journal cover the same
        // exchanges. An answer of -1 is worded as no answer; a command with a custom reader shows
        // 0 when it succeeded.
        m_commands.push_back(command);
        lines.push_back("control: command " + commandName(command.code) +
                        (command.answer == -1 ? std::string(": the agent closed the channel without an answer")
                                              : ": answered " + std::to_string(command.answer)));
    }
}

// Like the other accessors, updates first and returns a copy, so the caller can go through it
// without the lock while the journal grows.
std::vector<JournalEvent> HostAgentCollector::events() {
    std::lock_guard<std::mutex> guard(m_journalMutex);
    update();
    return m_events;
}

std::vector<JournalEvent> HostAgentCollector::eventsOf(uint8_t type) {
    std::vector<JournalEvent> matching;
    // Moves out of the copy that events() returned, leaving the journal intact. The mutex must not
    // be held here, as events() locks it and std::mutex is not recursive.
    for (JournalEvent& event : events()) {
        if (event.record.type == type) {
            matching.push_back(std::move(event));
        }
    }
    return matching;
}

std::vector<JournalCommand> HostAgentCollector::commands() {
    std::lock_guard<std::mutex> guard(m_journalMutex);
    update();
    return m_commands;
}

size_t HostAgentCollector::registrations() {
    std::lock_guard<std::mutex> guard(m_journalMutex);
    update();
    return m_registrations;
}

// Counts registrations whose handshake gave agent type 1; native agents, type 4, appear in
// registrations() alone.
size_t HostAgentCollector::javaRegistrations() {
    std::lock_guard<std::mutex> guard(m_journalMutex);
    update();
    return m_javaRegistrations;
}

}  // namespace testsupport
