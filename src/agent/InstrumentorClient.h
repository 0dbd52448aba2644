#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/Client.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/ArrayList.h"
#include "util/Mutex.h"

namespace util {
class Bitset;
class Condition;
class Properties;
class TextRef;
}  // namespace util

namespace agent {

class AbortFlag;
class BaseAgent;
class Configuration;

// The instrumentation channel (type 101): the first channel an agent opens and the one every other channel
// depends on (they do not connect while it is down). It registers the agent with a Collector, agrees on the
// timer, the event buffer values and the agent's properties, hands recovery information back and forth
// after a Collector switch, carries the agent's requests about instrumentation and is kept alive by its own
// "instrumentor" monitor thread, which pings the Collector while the channel is up and, while it is down,
// cuts the other channels off and walks the Collector endpoints and groups of the configuration.
//
// Opening, after the common handshake parts of Client (each answer handled by handleHandshakeResponse):
//   agent      int32 property count, the handshake properties (texts in the Collector's charset)
//   Collector  int32 timer type, int32 timer counter (first registration, reason 2, only)
//   agent      int64 tick frequency, int64 current ticks
//   Collector  int32 final status (402 and 403 start a recovery exchange after any answer)
//   Collector  int32 property count (at most 999), short-text pairs
//   agent      request 31 with the merged properties; request 13 for every set in the recovery store
//
// Requests (int32 code, payload, one flush; the answer is read right after). Requests marked "caller" are
// meant to be called with the socket mutex held across several requests (lockSocket / unlockSocket); all of
// them also take the re-entrant mutex themselves. Apart from the ping, the log-off and the sub-agent
// registration they let util::ConnectionError reach the caller.
//   5   logOff                      byte reason                                   -> int32
//   10  sendPingRequest / ping      -                                             -> int32 status
//   12  sendPotentialSet (caller)   [int32 12] byte kind, bit set                 -> readAllowedSet: bit set
//   13  sendActiveSet               byte kind, bit set                            -> nothing
//   24  registerMethodTransformation (caller)  int32 id, text, text, int32 value, int32 n, n texts -> int32
//   27  requestPseudoMethods        int32 argument                                -> int32 status [n, n
//   int32] 28  sendTransformationStatistics  int16 0, int16 24, int64 x3                 -> nothing 28
//   sendResourceExhausted       int16 1, int16 length+6, int32 flags, text, int32, int32 -> 4 bytes 29
//   sendIdList (caller)         int32 id, int16 n, n bytes                    -> int32 status 30  sendIdPair
//   (caller)         int32 id, byte value                          -> int32 status 31  sendAgentProperties
//   (caller) / updateAgentProperties   int32 n, n pairs  -> nothing 34  registerSubAgent            int32 id,
//   int32 n, n pairs                    -> int32 status 39  setSubAgentStatus           int32 id, int32
//   status                        -> int32 status 40  registerExternalCall (caller)  int32 id, text -> int32
//   status
// Everything the Collector sends is checked before it sizes anything: a bad count or length, or a blob whose
// parity word does not match, is a protocol error (22) that closes the channel, sets the last error and
// stores nothing.
//
// Threads: every use of the connection goes through the socket mutex. The counters and flags are atomics.
// The monitor thread is started and stopped under a mutex of its own; stopMonitor wakes it and, when it is
// still inside a channel operation (a ping or a reconnect, possibly blocked in a read) after a short grace,
// shuts the channel's socket down before the join, so the join never waits for a stalled Collector. Lock
// order: socket mutex, then the recovery store's mutex.
class InstrumentorClient : public Client, private util::AprThreadTarget {
public:
    // Request codes.
    static constexpr int32_t kRequestLogOff = 5;
    static constexpr int32_t kRequestPing = 10;
    static constexpr int32_t kRequestPotentialSet = 12;
    static constexpr int32_t kRequestActiveSet = 13;
    static constexpr int32_t kRequestRegisterTransformation = 24;
    static constexpr int32_t kRequestPseudoMethods = 27;
    static constexpr int32_t kRequestStatistics = 28;
    static constexpr int32_t kRequestIdList = 29;
    static constexpr int32_t kRequestIdPair = 30;
    static constexpr int32_t kRequestAgentProperties = 31;
    static constexpr int32_t kRequestRegisterSubAgent = 34;
    static constexpr int32_t kRequestSubAgentStatus = 39;
    static constexpr int32_t kRequestExternalCall = 40;
    // Subtypes of request 28.
    static constexpr int16_t kStatisticsTransformation = 0;
    static constexpr int16_t kStatisticsResourceExhausted = 1;
    // The int32 that opens the recovery information, and the end marker after the class list.
    static constexpr int32_t kRecoveryInfoStart = 9;
    static constexpr int32_t kEndMarker = -1;

    // Handshake answers of this channel.
    static constexpr int32_t kResponseNeedRecoveryInfo = 402;
    static constexpr int32_t kResponseRecovery = 403;
    static constexpr int32_t kResponseNoRecovery = 404;
    static constexpr int32_t kResponseNoProfileMatch = 407;

    // Instrumentation states handed to the agent.
    static constexpr int32_t kStateRegistrationFailed = 1;
    static constexpr int32_t kStateNoProfileMatch = 2;
    static constexpr int32_t kStateLowMemory = 4;
    static constexpr int32_t kStateAgentLimitReached = 10;

    // Reasons of the Collector's "disable instrumentation" command that move the agent on.
    static constexpr int32_t kDisableLowMemory = 5;
    static constexpr int32_t kDisableAgentLimitReached = 10;

    // Log-off reasons.
    static constexpr int32_t kLogOffShutdown = 1;
    static constexpr int32_t kLogOffSwitchCollector = 2;

    // Status codes of this channel.
    static constexpr int32_t kStatusPingNotConnected = 103;
    static constexpr int32_t kStatusNoMonitor = 20012;
    static constexpr int32_t kStatusReconnectException = 20014;

    // Failed reconnects on one Collector group before the monitor moves to the next group.
    static constexpr int32_t kMaxFailures = 6;
    // The monitor pings every this many passes while the channel is up.
    static constexpr int32_t kPingPasses = 3;
    // Waits of the first registration between two connect attempts (microseconds).
    static constexpr int64_t kRegistrationRetryDelay = 500000;
    static constexpr int64_t kRegistrationRefusedDelay = 5000000;
    // Connect status of a refused connection (ECONNREFUSED).
    static constexpr int32_t kStatusConnectionRefused = 111;
    // Defaults of the event buffer values the handshake may agree on.
    static constexpr int32_t kDefaultBufferSaturationThreshold = 80;
    static constexpr int32_t kDefaultBufferSize = 96;
    // How long stopMonitor lets a monitor inside a channel operation finish before it shuts the socket down,
    // and the step of that wait (microseconds).
    static constexpr int64_t kStopGrace = 100000;
    static constexpr int64_t kStopGraceStep = 1000;
    // A start-up whose wait is spent (the launcher used it up) still gives its one registration attempt this
    // long (microseconds).
    static constexpr int64_t kMinimumRegistrationWait = 1000000;
    // Largest pseudo method list accepted from a Collector.
    static constexpr int32_t kMaxPseudoMethods = 1000000;

    static constexpr const char* kMonitorPoolName = "IncstrumentorClient_mpThreadMemoryPool";
    static constexpr const char* kMonitorThreadName = "instrumentor";

    // Neither argument is owned; both outlive the channel.
    InstrumentorClient(BaseAgent* agent, Configuration* configuration);
    // Logs off with reason 1, stopping the monitor. A subclass stops the monitor in its own destructor first,
    // so that the thread never calls into a half-destroyed object.
    ~InstrumentorClient() override;

    // ---- virtual operations, in slot order

    // The handshake property list (count and pairs).
    void sendHandshakeProperties(int32_t reason) override;
    // Timer and buffer agreement, the Collector's properties, request 31 and the stored sets.
    int finishHandshake(int32_t reason) override;
    // 402 to 408 as this channel handles them; anything else as Client.
    void handleHandshakeResponse(int32_t status) override;
    int32_t getClientType() override { return kInstrumentation; }
    // One reconnect (reason 8) with failure accounting; 20014 when an exception escaped.
    int reconnect() override;
    // sendPingRequest; a failure is logged as a disconnected channel.
    virtual int ping();
    virtual int32_t registerMethodTransformation(int32_t id, const util::TextRef& text1,
                                                 const util::TextRef& text2, int32_t value,
                                                 const util::ArrayList<const util::TextRef*>& texts);
    virtual int32_t registerExternalCall(int32_t id, const util::TextRef& text);
    // The low byte of each element; lists longer than 32767 are refused before anything is written.
    virtual int32_t sendIdList(int32_t id, const util::ArrayList<int32_t>& list);
    // Exactly one value byte (the low 8 bits of value).
    virtual int32_t sendIdPair(int32_t id, int32_t value);
    // Lets a subclass add its own handshake properties; the base adds none.
    virtual void addHandshakeProperties(int32_t reason, util::Properties& properties);
    // The class list inside the recovery information; the base writes int32 0 and int32 0 (no classes).
    virtual int sendClassInfos();
    // int32 -1 after the class list.
    virtual int sendEndMarker();

    // ---- handshake, recovery and log-off

    // The Collector's "agent.recoveryenabled" of the last handshake.
    bool isRecoveryEnabled() const { return m_recoveryEnabled.load(std::memory_order_relaxed); }
    // Unless keepOpen: stops the monitor when asked, sends request 5 with the reason when connected (errors
    // are logged, never raised) and closes the connection. With switchCollector the monitor is woken to
    // reconnect at once to the endpoint now current, with the Collector-switched flag set. Returns 0 or the
    // code of an error while closing.
    int logOff(int32_t reason, bool keepOpen, bool stopMonitor, bool switchCollector);
    using Client::logOff;
    // Answer 402: int32 9, the recovery store, the class list, the end marker, and the Collector's answer.
    int sendRecoveryInfo();
    // Answer 403: the recovery answer into the store (nothing stored when it is malformed).
    int receiveRecoveryData();

    // ---- requests

    // Request 10: 0 for 200, 22 for another answer, 103 when not connected (nothing sent); a connection
    // error is kept as the last error and its code returned.
    int sendPingRequest();
    // A ping asks the Collector whether this channel still reaches it; when not, the channel is closed
    // (sendPingRequest) and the monitor woken, so that it registers again at once. True when it answered.
    bool confirmConnection();
    // Request 12 (the code only with withCode): byte kind, the set.
    void sendPotentialSet(int32_t kind, const util::Bitset& set, bool withCode);
    // The answer to request 12: the set the Collector allows (owned by the caller).
    std::unique_ptr<util::Bitset> readAllowedSet();
    // Request 13: byte kind, the set. No answer.
    void sendActiveSet(int32_t kind, const util::Bitset& set);
    // Request 27 when connected; the values of a 200 answer, else an empty list.
    util::ArrayList<int32_t> requestPseudoMethods(int32_t argument);
    // Request 28 subtype 0 with the configured maximum average (transformationmaxavgwait). Returns 0.
    int sendTransformationStatistics(int64_t classCount, int64_t averageMillis);
    // Request 28 subtype 1; the Collector's four answer bytes go to the flags (null ones are skipped).
    // A null description is sent as an empty text.
    void sendResourceExhausted(int32_t flags, const char* description, int32_t count,
                               int32_t secondsSincePrevious, bool* answer1, bool* answer2, bool* answer3,
                               bool* answer4);
    // Request 31 with the map (count and pairs of one snapshot).
    void sendAgentProperties(const util::Properties& properties);
    // Copies the map into the agent's property map, then request 31 with it.
    void updateAgentProperties(const util::Properties& properties);
    // Request 34; -1 after a connection error (kept as the last error).
    int32_t registerSubAgent(int32_t id, const util::Properties* properties);
    // Request 39; a non-200 answer is logged.
    void setSubAgentStatus(int32_t id, int32_t status);

    // ---- registration, reconnect and monitor

    // The first registration: fetches the Collector list over the load-balancing channel, then connects
    // (reason 2) until it succeeds, is declined (70024 or the retry flag cleared), the abort flag answers
    // true, the agent stops or the configured wait (less what the launcher already waited) has passed. Each
    // exchange ends by the agent's start-up deadline (BaseAgent::setStartDeadline) when one is set; the
    // pauses between attempts end when the agent stops. Returns true.
    bool registerWithCollector(AbortFlag& abortFlag);
    // The registration's wait: the configuration's `wait` less what the launcher already waited, at least 0.
    int64_t getRegistrationWait() const;
    // Starts the "instrumentor" thread; 0 or the APR status of the failure.
    int startMonitor();
    // Stops and joins it; the join status, 20012 when no monitor runs.
    int stopMonitor();
    // Asks the running monitor to end and wakes it, without waiting: a shut-down that stops other threads
    // before this one lets it end meanwhile. stopMonitor still joins it (and shuts the channel down when the
    // monitor is busy past the grace).
    void requestMonitorStop();
    bool isMonitorRunning();
    // Cuts the event and control channels off while this channel is down (the agent's hooks).
    void interruptOtherChannels();

    // The agent's count of the Collector's "disable instrumentation" commands on this channel; returns the
    // new count.
    int32_t countDisableCommand() { return m_disableCommands.fetch_add(1, std::memory_order_relaxed) + 1; }

    // ---- state (for the agent and tests)

    int32_t getFailureCount() const { return m_failureCount.load(std::memory_order_relaxed); }
    int32_t getRejectionCount() const { return m_rejectionCount.load(std::memory_order_relaxed); }
    bool isCollectorSwitched() const { return m_collectorSwitched.load(std::memory_order_relaxed); }
    // Passes the monitor completed since it started (the pass ends where it starts to wait).
    int64_t getMonitorPasses() const { return m_monitorPasses.load(std::memory_order_relaxed); }

    // Waits: the monitor's period (the configuration's `ctimeout` until set) and the registration's pauses
    // after a failed and a refused connect (500 ms and 5 s by default), all in microseconds.
    void setMonitorPeriod(int64_t micros) { m_monitorPeriod.store(micros, std::memory_order_relaxed); }
    int64_t getMonitorPeriod() const;
    void setRegistrationDelays(int64_t retryMicros, int64_t refusedMicros) {
        m_registrationRetryDelay = retryMicros;
        m_registrationRefusedDelay = refusedMicros;
    }

protected:
    // Request 13 without taking the socket mutex (the caller holds it).
    void writeActiveSet(int32_t kind, const util::Bitset& set);

private:
    // One run of the monitor thread, from startMonitor to stopMonitor: the thread, its condition and flags.
    struct MonitorRun;

    // The monitor thread's body; the argument is its MonitorRun.
    void* run(apr_thread_t* thread, void* argument) override;
    void monitorLoop(MonitorRun& monitor);
    // One pass while the channel is down; true when the next pass is to start at once.
    bool reconnectPass();
    // Whether the monitor's thread-start line is written.
    bool isMonitorStartLogged() const;
    // The "host:port" text of the current Collector endpoint.
    util::String currentEndPoint() const;
    // Reports a refusal (406, 408) by the rule for trying the next Collector.
    void handleRefusal(int32_t status);
    // Builds the handshake property map.
    void buildHandshakeProperties(int32_t reason, util::Properties& properties);
    // Buffer agreement with the Collector's properties.
    void agreeOnBuffers(const util::Properties& received);
    // Signals the monitor condition when a monitor runs.
    void wakeMonitor();

    util::AprPool m_monitorPool;
    std::atomic<bool> m_recoveryEnabled;
    std::atomic<int32_t> m_failureCount;
    std::atomic<int32_t> m_rejectionCount;
    std::atomic<int32_t> m_pingPassCount;
    std::atomic<bool> m_collectorSwitched;
    // The running monitor, created by startMonitor and taken out by stopMonitor under m_monitorMutex (the
    // thread itself gets its run as its argument and never reads this member).
    MonitorRun* m_monitor;
    util::Mutex m_monitorMutex;
    std::atomic<int32_t> m_disableCommands;
    std::atomic<int64_t> m_monitorPasses;
    std::atomic<int64_t> m_monitorPeriod;  // 0: the configuration's ctimeout
    int64_t m_registrationRetryDelay;
    int64_t m_registrationRefusedDelay;
};

}  // namespace agent
