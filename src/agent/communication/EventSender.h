#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/Client.h"
#include "agent/communication/BufferListener.h"
#include "agent/communication/EventChannel.h"
#include "agent/communication/SkippedEventsBuffer.h"
#include "agent/communication/event/EventProvider.h"
#include "technology/shared/event/OnDemandEventProviders.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/ArrayList.h"

namespace util {
class Condition;
class Counter;
class NonReentrantAtomicLock;
class Properties;
class Runnable;
class String;
class TextRef;
}  // namespace util

namespace technology {
namespace shared {
class FixedSizeBufferManager;
namespace event {
class EndPathEventProvider;
class EventSenderEOFEventProvider;
class ExceptionEventProvider;
class ExceptionEventProviderWithErrorType;
class InsertAsyncLinkEventProvider;
class InsertCustomLinkEventProvider;
class InsertLinkEventProvider;
class LogEventProvider;
class MethodEntryEventProvider;
class MethodExceptionEventProvider;
class MethodExitEventProvider;
class StartLinkedRootPathEventProvider;
class StartPathEventProvider;
class StartRootPathEventProvider;
class UnregisterSubAgentEventProvider;
struct ExceptionArguments;
struct StartPathArguments;
}  // namespace event
}  // namespace shared
}  // namespace technology

namespace agent {

class Attachment;
struct CapturedArgument;

namespace communication {

class SendStrategy;

// A custom tag of a path start: kind 1 a text (bytes, length, CCSID), kind 2 binary (bytes, length), any
// other kind none.
struct CustomTagRef {
    static constexpr int32_t kText = 1;
    static constexpr int32_t kBinary = 2;
    int32_t m_kind = 0;
    const void* m_bytes = nullptr;
    int32_t m_length = 0;
    int16_t m_ccsid = 0;
};

// The agent's event channel (type 102, "Eventsender"). It owns the event buffer pool with its send strategy
// and "eventSender" thread, the providers of the events the core sends, the queue of periodic events
// waiting for a block, the skipped-event accounting and the two timer threads "nativeTimer" and "pingTimer".
//
// Every event goes through addEvent: the provider may decline (nothing sent, true); a pool block is taken
// for the provider's type (none free: the event is counted as skipped, false); the record head is written
// (type, and the sub-agent id in sub-agent mode); the provider writes its fields; the record is committed.
// Whatever the provider or the encoder raises, the record is reverted (no byte of it reaches the wire) and
// the event counted as skipped. Skipped path starts (types 38 and 39) have a counter of their own; the end of
// a path that could not be written is kept with its skipped count for the next ping.
//
// Hot path (the add and send operations, on the application's threads): no lock and no allocation beyond
// the pool's lock-free rings; debug lines only under debugEventsNative.
//
// Threads: the pool's thread is the channel's only writer while it runs; the timer threads run the
// registered runnables every period while the channel is connected; the event queue has its own lock
// ("eventQueueLock"), the skipped paths theirs. Runnables are accepted only before the timer threads start.
class EventSender : public Client, public EventChannel, public BufferListener {
public:
    static constexpr const char* kEventQueueLockName = "eventQueueLock";
    static constexpr const char* kRunnablesLockName = "EventSender_runnablesLock";
    static constexpr const char* kPoolName = "EventSender_pool";
    static constexpr const char* kTimerThreadName = "nativeTimer";
    static constexpr const char* kPingThreadName = "pingTimer";
    static constexpr const char* kSubTechTypeProperty = "agent.subtechtype";
    static constexpr const char* kAgentTypeProperty = "agent.type";
    static constexpr int32_t kQueueCapacity = 16;
    static constexpr int32_t kPingType = 29;
    static constexpr int32_t kBufferStatisticsType = 61;
    static constexpr int32_t kStartPathType = 39;

    // Waits and periods in microseconds; the designed values by default, injectable for tests (before the
    // first connect).
    struct Timing {
        int64_t m_period = 10000000;          // one timer tick
        int64_t m_socketTimeout = 300000000;  // of the channel's handshake
        int64_t m_logOffFlush = 2000000;      // flush of the final events
        int64_t m_disconnectPoll = 100000;    // sendEofAndDisconnect's look at the channel
    };

    // The clock and the waits of the timer threads (thread 1 "nativeTimer", 0 "pingTimer"); the wall clock
    // and the thread's condition by default.
    class TimerClock {
    public:
        virtual ~TimerClock() = default;
        // Wall time in microseconds.
        virtual int64_t now(int32_t thread);
        // Waits on condition for at most micros; true when it was signalled.
        virtual bool wait(int32_t thread, util::Condition& condition, int64_t micros);
    };

    // One tick's bookkeeping of a timer thread (Algorithms of the timer threads): wait, next run, drift.
    struct TickState {
        int64_t m_wait;
        int64_t m_nextRun;
        int64_t m_drift;
    };
    // The state after a tick that started at now: the drift from the grid of period (folded into
    // -period/2 .. +period/2) shortens or lengthens the next wait so that ticks come back to the grid.
    static TickState nextTick(const TickState& state, int64_t now, int64_t period);

    // sendStrategy is owned (null: a non-blocking strategy of this sender). Creates the pool with the
    // configuration's saturation percent, buffer size and buffer count, and reads the sub-agent mode from
    // the agent properties. Neither agent nor configuration is owned.
    EventSender(BaseAgent* agent, Configuration* configuration, SendStrategy* sendStrategy = nullptr);
    // Stops what still runs (shutdown), then deletes the runnables, providers, pool, strategy and queue.
    ~EventSender() override;

    // ---- Client
    int32_t getClientType() override { return kEventSender; }
    // Connects with a 300 s handshake time-out (the deadline of the whole handshake, cut short by the agent's
    // start-up wait or stop); the first registration (reason 2) starts the timer threads
    // and the pool's thread whether it succeeded or not. A std::exception gives 22 (logged).
    int connect(int32_t reason) override;
    // The pool's thread is the only writer: nothing to lock.
    void lockSocket() override {}
    void unlockSocket() override {}
    bool tryLockSocket(int64_t) override { return true; }
    // logOff (keepOpen, false).
    int logOff(bool keepOpen) override;

    // ---- timer hooks (the "nativeTimer" thread); empty here. A subclass that overrides them (or anything
    // else the threads call) stops the threads in its own destructor (shutdown).
    virtual void onTimerThreadStart() {}
    virtual void onTimerThreadExit() {}
    virtual void onTimerTick() {}

    // ---- send and add operations: true when written or declined by the provider
    virtual bool sendInsertLink(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                int8_t taggingSensorId, int64_t tickCount);
    virtual bool sendInsertLinkEx(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                  int32_t exitTagHopCount, int8_t taggingSensorId, int64_t tickCount);
    virtual bool sendInsertAsyncLink(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                     int8_t taggingSensorId, int64_t tickCount);
    virtual bool sendInsertAsyncLinkEx(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                       int32_t exitTagHopCount, int8_t taggingSensorId, int64_t tickCount);
    virtual bool sendInsertCustomLink(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                      int8_t taggingSensorId, int64_t tickCount, int32_t linkType,
                                      const uint8_t* customTag, int32_t customTagLength);
    // A cross record of four -1 and no custom tag.
    virtual bool sendStartRootPathBasic(int32_t subAgentId, int32_t tagId, const util::TextRef* tagInfo,
                                        int8_t flags, int32_t value, const util::TextRef* secondText,
                                        int64_t tickCount);
    // A null text becomes an empty text with CCSID 367; cross holds four int32 (null: four -1).
    virtual bool sendStartRootPath(int32_t subAgentId, int32_t tagId, const util::TextRef* tagInfo,
                                   int8_t flags, int32_t value, const util::TextRef* secondText,
                                   int64_t tickCount, const int32_t* cross, const CustomTagRef* customTag);
    virtual bool sendStartPath(int32_t subAgentId,
                               const technology::shared::event::StartPathArguments& arguments);
    virtual bool sendStartLinkedRootPath(int32_t subAgentId,
                                         const technology::shared::event::StartPathArguments& arguments);
    // When not written, the pair (tag id, skipped events) is kept for the next ping and false returned.
    virtual bool addEndPathEvent(int32_t subAgentId, int32_t tagId, int32_t skippedEvents, int32_t flags);
    virtual bool addMethodEntryEvent(int32_t subAgentId, int64_t methodId, int32_t serialNo,
                                     int64_t tickCount, int64_t cpuTime,
                                     const util::ArrayList<CapturedArgument>* arguments,
                                     uint32_t argumentBitSet, int32_t tagId, int32_t tagHopCount,
                                     const util::ArrayList<Attachment*>* attachments);
    virtual bool addMethodExitEvent(int32_t subAgentId, int32_t serialNo, int64_t tickCount, int64_t cpuTime,
                                    const util::ArrayList<CapturedArgument>* returnValue, int32_t tagHopCount,
                                    const util::ArrayList<Attachment*>* attachments);
    virtual bool sendMethodException(int32_t subAgentId, int32_t serialNo, int64_t tickCount, int64_t cpuTime,
                                     const util::ArrayList<CapturedArgument>* returnValue,
                                     int32_t tagHopCount, const util::ArrayList<Attachment*>* attachments);
    // Without frames.
    virtual bool sendExceptionShort(int32_t subAgentId, int64_t methodId, int64_t tickCount,
                                    const util::TextRef* message, const util::TextRef* throwableClass,
                                    int32_t tagId, int32_t tagHopCount);
    virtual bool sendExceptionWithErrorTypeShort(int32_t subAgentId, int64_t methodId, int64_t tickCount,
                                                 const util::TextRef* message,
                                                 const util::TextRef* throwableClass, int32_t tagId,
                                                 int32_t tagHopCount, int32_t errorType);
    // With frames (the arguments' frame arrays); the error type is taken only by the second operation.
    virtual bool sendException(int32_t subAgentId,
                               const technology::shared::event::ExceptionArguments& arguments);
    virtual bool sendExceptionWithErrorType(int32_t subAgentId,
                                            const technology::shared::event::ExceptionArguments& arguments,
                                            int32_t errorType);
    virtual bool sendLog(int32_t subAgentId, int64_t methodId, int64_t tickCount, const char* loggerName,
                         int32_t loggerNameLength, int16_t loggerNameCcsid, const char* message,
                         int32_t messageLength, int16_t messageCcsid, int32_t level, int32_t tagId,
                         int32_t tagHopCount);
    // The texts as counted texts (null: a null text).
    virtual bool sendLogEx(int32_t subAgentId, int64_t methodId, int64_t tickCount,
                           const util::TextRef* loggerName, const util::TextRef* message, int32_t level,
                           int32_t tagId, int32_t tagHopCount);
    // Method ids are sent by the shared event sender; here nothing is written and the answer is false.
    virtual bool sendMethodId(int32_t subAgentId, int32_t methodId, int32_t modifiers, const char* methodName,
                              const char* methodSignature, const char* classSignature);
    // Thread samples are sent by the shared event sender; here nothing is written and the answer is false.
    virtual bool sendSampling(int32_t subAgentId, int32_t id, int8_t threadState, int64_t tickCount,
                              int16_t unchangedFrames, int16_t newFrameCount, const int32_t* newFrames);
    virtual bool sendAmbientSampling(int32_t subAgentId, int32_t threadKey, int8_t threadState,
                                     int64_t tickCount, int16_t unchangedFrames, int16_t newFrameCount,
                                     const int32_t* newFrames, int32_t cpuTime);
    // The sampling statistics are sent by the shared event sender; here nothing is written and the answer
    // is false.
    virtual bool sendSamplingStatistics(int32_t subAgentId, int64_t cpuTime, util::Counter* transactionPassTime,
                                        util::Counter* ambientPassTime, util::Counter* transactionsPerPass,
                                        util::Counter* reserved, util::Counter* captureTime);
    virtual bool sendUnregisterSubAgent(int32_t subAgentId);

    // ---- send operations of the on-demand events
    // An end earlier than the start is sent as the start; the reason is sent as a byte.
    virtual bool sendRuntimeSuspension(int32_t subAgentId, int64_t start, int64_t end, int32_t reason);
    // Null texts are sent as null texts.
    virtual bool sendConnectionPool(int32_t subAgentId, int32_t poolId, int32_t value,
                                    const util::TextRef* text1, const util::TextRef* text2,
                                    const util::TextRef* text3, const util::TextRef* text4,
                                    const util::TextRef* text5, const util::TextRef* text6,
                                    int32_t secondValue, const util::TextRef* text7);
    // Thread infos are sent by the shared event sender; here nothing is written.
    virtual bool sendThreadInfo(int32_t subAgentId, int32_t threadIndex, const char* threadName,
                                const char* threadGroupName);
    // message points to the caller's NUL-terminated text pointer.
    virtual bool sendAgentError(int32_t subAgentId, int32_t first, int32_t second,
                                const char* const* message);
    virtual bool sendWebserverMetrics(int32_t subAgentId,
                                      const technology::shared::event::WebserverMetricsArguments& values);
    // d is cut to a byte, the two counts to 16 bits; a list with a count above 0 must be given.
    virtual bool sendDBStatementAggregate(int32_t subAgentId, int32_t a, int32_t b,
                                          const util::String* statement, int32_t c, int32_t d,
                                          int32_t timesCount,
                                          const technology::shared::event::DBStatementTimes* times,
                                          int32_t resultsCount,
                                          const technology::shared::event::DBStatementResult* results);
    virtual bool sendCompilationTime(int32_t subAgentId, int32_t value, int64_t time1, int64_t time2,
                                     int64_t time3, const util::TextRef* text);
    // Sub-agent id -1; a null text is sent as a null text with CCSID 0.
    virtual bool sendCloudDetected(const util::TextRef* text);
    // Without properties: a warning and false, nothing sent.
    virtual bool sendRegisterSubAgent(int32_t subAgentId, const util::Properties* properties, int16_t ccsid);
    // Null metrics: the kind and count 0.
    virtual bool sendMetrics(int32_t subAgentId, int8_t kind,
                             const technology::shared::event::MetricMap* metrics);

    // ---- EventChannel
    // The connected flag, the client's connected flag and the connection all say connected.
    bool isEventChannelConnected() override;
    util::SocketConnection* getEventConnection() override { return &getConnection(); }
    // While the instrumentation channel is connected, the retry flag set and the sender not shutting down:
    // a ping on the instrumentation channel and, only when it was answered, one reconnect, a failure logged
    // "Event channel reconnect failed: %s".
    void reconnectEventChannel() override;
    void logOffEventChannel() override;
    // Shuts the connection down (a write in progress fails at once) and wakes the pool's thread, which then
    // finds the channel down and reconnects.
    void abortEventChannel() override;

    // ---- BufferListener
    // Writes the newest queued event into block (pool's thread); false when nothing is queued, and during
    // shutdown (the event is dropped, the pool keeps the block).
    bool sendQueuedEvent(EventBuffer* block) override;
    bool hasQueuedEvents() override { return m_queuedCount.load(std::memory_order_acquire) > 0; }
    // Records the pool committed and then lost count as skipped events: the next ping reports them.
    void recordsLost(uint64_t count) override;

    // ---- the one routine of every event
    bool addEvent(event::EventProvider& provider, int32_t subAgentId, const event::EventArguments& arguments);
    // addEvent into a block the caller holds (a declined event reverts it and answers true).
    bool writeEvent(event::EventProvider& provider, EventBuffer* block, int32_t subAgentId,
                    const event::EventArguments& arguments);
    // Queues provider (not owned; one that takes no arguments) with the sub-agent id for the next freed
    // block.
    void queueEvent(event::EventProvider* provider, int32_t subAgentId);
    int32_t getQueuedEventCount() const;

    // ---- accounting
    void incrementSkippedEvents(int32_t eventType);
    int32_t takeSkippedEventCount() { return m_skippedEvents.exchange(0); }
    int32_t takeSkippedPathStartCount() { return m_skippedPathStarts.exchange(0); }
    // Gives back counts taken by a ping that could not be completed.
    void restoreSkippedCounts(int32_t skippedEvents, int32_t skippedPathStarts);
    SkippedEventsBuffer::List getSkippedEvents() { return m_skippedEventsBuffer->takeAll(); }
    void addSkippedEvents(const SkippedEventsBuffer::List& list, int32_t first) {
        m_skippedEventsBuffer->addAll(list, first);
    }
    SkippedEventsBuffer& getSkippedEventsBuffer() { return *m_skippedEventsBuffer; }

    // ---- state
    bool isShuttingDown() const { return m_shuttingDown.load(std::memory_order_acquire); }
    void setCaptureEventStatistics(bool capture) { m_captureEventStatistics.store(capture ? 1 : 0); }
    bool isCaptureEventStatistics() const { return m_captureEventStatistics.load() == 1; }
    bool isSubAgentMode() const { return m_subAgentMode; }
    technology::shared::FixedSizeBufferManager* getBufferManager() const { return m_bufferManager; }
    SendStrategy* getSendStrategy() const { return m_sendStrategy; }

    // ---- life cycle
    // Final events (ping and end of stream, unless keepOpen or not sendFinalEvents) and a flush of up to 2 s
    // while connected; then the connected flag is cleared and the connection closed (unless keepOpen).
    int logOff(bool keepOpen, bool sendFinalEvents);
    // Ends the stream for a move to another Collector: the end-of-stream event, the pool's thread flushes
    // for timeoutMicros and logs the channel off; after the time-out a channel still up is cut off.
    void sendEofAndDisconnect(int64_t timeoutMicros);
    // Once: stops both timer threads (woken at once) and the pool's thread, then logs off with final events.
    void shutdown();
    // Tells both timer threads to end (woken at once) without joining them, so that they end beside other
    // threads of the agent told at the same time; events are still taken and sent until shutdown, which
    // joins them and does all its other work as before.
    void requestTimerStop();
    // Only in a forked child, on its one thread (in place of shutdown, whose threads do not exist there and
    // whose writes would reach the parent's Collector connection): the sender counts as shut down, forgets
    // its threads and the pool's without waiting for them, lets go of the inherited connection
    // (util::SocketConnection::detachInForkedChild) and takes no more events. Nothing is written. The
    // child's copy is left for the process's end: its conditions may still count the parent's waiters.
    void detachInForkedChild();
    bool isDetachedInForkedChild() const { return m_forkedChild.load(std::memory_order_relaxed); }

    // ---- timer threads
    // Accepted (owned, run every tick) only before the threads start; afterwards refused: false, kept
    // unrun and freed with the sender.
    bool addTimerRunnable(util::Runnable* runnable);
    bool addPingRunnable(util::Runnable* runnable);
    // Starts the pool's thread and the "pingTimer" and "nativeTimer" threads (once, and never once shutdown
    // has begun); util::AprException when a thread cannot start.
    void startThreads();
    bool areThreadsStarted() const { return m_threadsStarted.load(std::memory_order_acquire); }

    void setTiming(const Timing& timing) { m_timing = timing; }
    const Timing& getTiming() const { return m_timing; }
    // Not owned; null: the wall clock. Set before the threads start.
    void setTimerClock(TimerClock* clock) { m_clock = clock; }

private:
    class TimerThread : public util::AprThreadTarget {
    public:
        TimerThread(EventSender& sender, int32_t index) : m_sender(sender), m_index(index) {}
        void* run(apr_thread_t* thread, void* argument) override;

    private:
        EventSender& m_sender;
        int32_t m_index;
    };

    struct QueuedEvent {
        event::EventProvider* m_provider = nullptr;
        int32_t m_subAgentId = 0;
    };

    typedef util::ArrayList<util::Runnable*> RunnableList;

    bool addRunnable(RunnableList& list, util::Runnable* runnable);
    // The tick loop of one thread.
    void runTimerThread(apr_thread_t* thread, int32_t index, util::Condition& condition,
                        RunnableList& runnables, bool hooks);
    void stopTimerThread(std::unique_ptr<util::AprThread>& thread, util::Condition* condition,
                         const char* name);
    // The record head and the provider's fields into head, committed; reverted and counted on any failure.
    bool writeRecord(event::EventProvider& provider, EventBuffer* head, int32_t subAgentId,
                     const event::EventArguments& arguments);
    bool sendExceptionEvent(event::EventProvider& provider, int32_t subAgentId,
                            const technology::shared::event::ExceptionArguments& arguments);
    bool readSubAgentMode();
    // Deletes what the sender owns (the pool first); for the destructor and a failed constructor.
    void release();
    TimerClock& clock();

    bool isLoggable(int32_t level) const;
    void log(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    bool debugShutdown() const;
    bool debugEvents() const;
    bool debugCpuMetrics() const;

    std::atomic<int32_t> m_skippedEvents;
    std::atomic<int32_t> m_skippedPathStarts;
    util::AprPool m_senderPool;
    SendStrategy* m_sendStrategy;
    technology::shared::FixedSizeBufferManager* m_bufferManager;
    std::unique_ptr<util::AprThread> m_pingThread;
    std::unique_ptr<util::AprThread> m_timerThread;
    std::unique_ptr<TimerThread> m_pingTarget;
    std::unique_ptr<TimerThread> m_timerTarget;
    util::Condition* m_pingCondition;
    util::Condition* m_timerCondition;
    util::NonReentrantAtomicLock* m_runnablesLock;
    RunnableList m_pingRunnables;
    RunnableList m_timerRunnables;
    RunnableList m_refusedRunnables;
    std::atomic<bool> m_threadsStarted;
    std::atomic<bool> m_connected;
    std::atomic<bool> m_shuttingDown;
    // Set by requestTimerStop; apart from m_shuttingDown, which keeps shutdown from running twice.
    std::atomic<bool> m_timerStopRequested{false};
    std::atomic<bool> m_shutDown;
    std::atomic<bool> m_forkedChild;
    std::atomic<int32_t> m_captureEventStatistics;
    SkippedEventsBuffer* m_skippedEventsBuffer;
    util::NonReentrantAtomicLock* m_eventQueueLock;
    util::ArrayList<QueuedEvent> m_eventQueue;
    std::atomic<int32_t> m_queuedCount;
    bool m_subAgentMode;
    Timing m_timing;
    TimerClock* m_clock;

    // Providers.
    technology::shared::event::InsertLinkEventProvider* m_insertLinkProvider;
    technology::shared::event::InsertAsyncLinkEventProvider* m_insertAsyncLinkProvider;
    technology::shared::event::InsertCustomLinkEventProvider* m_insertCustomLinkProvider;
    technology::shared::event::StartRootPathEventProvider* m_startRootPathProvider;
    technology::shared::event::StartPathEventProvider* m_startPathProvider;
    technology::shared::event::StartLinkedRootPathEventProvider* m_startLinkedRootPathProvider;
    technology::shared::event::EndPathEventProvider* m_endPathProvider;
    technology::shared::event::MethodEntryEventProvider* m_methodEntryProvider;
    technology::shared::event::MethodExitEventProvider* m_methodExitProvider;
    technology::shared::event::MethodExceptionEventProvider* m_methodExceptionProvider;
    technology::shared::event::ExceptionEventProvider* m_exceptionProvider;
    technology::shared::event::ExceptionEventProviderWithErrorType* m_exceptionWithErrorTypeProvider;
    technology::shared::event::LogEventProvider* m_logProvider;
    technology::shared::event::UnregisterSubAgentEventProvider* m_unregisterSubAgentProvider;
    technology::shared::event::RuntimeSuspensionEventProvider* m_runtimeSuspensionProvider;
    technology::shared::event::ConnectionPoolEventProvider* m_connectionPoolProvider;
    technology::shared::event::AgentErrorEventProvider* m_agentErrorProvider;
    technology::shared::event::WebserverMetricsEventProvider* m_webserverMetricsProvider;
    technology::shared::event::DBStatementAggregateEventProvider* m_dbStatementAggregateProvider;
    technology::shared::event::CompilationTimeEventProvider* m_compilationTimeProvider;
    technology::shared::event::CloudDetectedEventProvider* m_cloudDetectedProvider;
    technology::shared::event::RegisterSubAgentEventProvider* m_registerSubAgentProvider;
    technology::shared::event::MetricsEventProvider* m_metricsProvider;
};

}  // namespace communication
}  // namespace agent
