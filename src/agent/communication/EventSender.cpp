/*
 * Turns the agent's events into records and sends them over a channel of their own. A send
 * operation packs its arguments and calls addEvent, which lets the provider prepare, takes a block
 * from the pool, writes the record and commits or reverts the chain. Events without arguments can
 * be queued and are written into a block the pool offers later. Two timer threads run registered
 * runnables at a fixed rhythm; they start with the registering connect, so runnables must be added
 * before it. Lost records are counted, and shutdown stops the timer threads, then the pool, then
 * logs off.
 */
#include "agent/communication/EventSender.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <thread>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/SendStrategy.h"
#include "metrics/CpuConsumption.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "technology/shared/event/MethodEventProviders.h"
#include "technology/shared/event/PathEventProviders.h"
#include "technology/shared/event/PingEventProvider.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/Properties.h"
#include "util/Runnable.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"
#include "util/TextRef.h"

namespace agent {
namespace communication {

namespace sev = technology::shared::event;

namespace {

// The fields every link event carries.
sev::InsertLinkArguments linkArguments(int32_t tagId, int32_t entryTagHopCount, int32_t exitTagHopCount,
                                       int8_t taggingSensorId, int64_t tickCount) {
    sev::InsertLinkArguments args;
    args.m_tagId = tagId;
    args.m_entryTagHopCount = entryTagHopCount;
    args.m_exitTagHopCount = exitTagHopCount;
    args.m_taggingSensorId = taggingSensorId;
    args.m_tickCount = tickCount;
    return args;
}

// The index tells the two threads apart in TimerThread::run and is handed to the clock. The wall
// clock ignores it, but a clock set through m_clock can time each thread separately.
constexpr int32_t kTimerThreadIndex = 1;
constexpr int32_t kPingThreadIndex = 0;

// Keeps null apart from empty: a null text has null bytes and CCSID 0, whereas an empty text keeps
// its own pointer and CCSID.
sev::TextArgument textOf(const util::TextRef* text) {
    if (text == nullptr) {
        return sev::TextArgument(nullptr, 0, 0);
    }
    return sev::TextArgument(text->getBytes(), text->getLength(), text->getCcsid());
}

// A null text of a path start is sent as an empty ASCII text.
sev::TextArgument textOrEmpty(const util::TextRef* text) {
    if (text == nullptr) {
        return sev::TextArgument("", 0, Buffer::kCcsidAscii);
    }
    return textOf(text);
}

// For lists that own their items. Clearing the list afterwards leaves no dangling pointers, so a
// second call finds nothing to delete.
template <typename T>
void deleteAll(util::ArrayList<T*>& list) {
    for (T* item : list) {
        delete item;
    }
    list.clear();
}

}  // namespace

// ---- timer clock and tick bookkeeping

int64_t EventSender::TimerClock::now(int32_t) {
    // Wall time in microseconds: 2 s and 5 us give 2000005. The cast comes before the
    // multiplication, because a 32-bit time_t would overflow in it. This time can jump when the
    // system clock is set; nextTick copes with that.
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A negative wait is raised to 0 and so expires at once. runTimerThread takes true as a signal and
// false as an elapsed period.
bool EventSender::TimerClock::wait(int32_t, util::Condition& condition, int64_t micros) {
    return condition.timedWait(micros > 0 ? micros : 0);
}

// Plans the next run on the grid of earlier ones, so that small delays do not add up. With a
// period of 1000000, a run planned for 5000000 that happens at 5200000 has a drift of 200000,
// waits 800000 and is planned for 6000000. On the first tick m_nextRun is 0 and no drift is
// computed.
EventSender::TickState EventSender::nextTick(const TickState& state, int64_t now, int64_t period) {
    TickState next = state;
    if (state.m_nextRun != 0 && period > 0) {
        // The remainder drops whole missed periods and clock jumps, so the wait stays near one
        // period however far now is from the plan.
        int64_t drift = (now - state.m_nextRun) % period;
        // Folds the drift to the nearer grid point. A run planned for 5000000 that happens at
        // 7900000 leaves 900000, which becomes -100000: the wait is 1100000 and the next run falls
        // on 9000000.
        if (drift > period / 2) {
            drift -= period;
        } else if (drift < -(period / 2)) {
            drift += period;
        }
        next.m_drift = drift;
    }
    next.m_wait = period - next.m_drift;
    next.m_nextRun = now + next.m_wait;
    return next;
}

// ---- construction

EventSender::EventSender(BaseAgent* agent, Configuration* configuration, SendStrategy* sendStrategy)
    : Client(agent, configuration),
      m_skippedEvents(0),
      m_skippedPathStarts(0),
      m_senderPool(agent->getPool(), kPoolName),
      m_sendStrategy(sendStrategy),
      m_bufferManager(nullptr),
      m_pingCondition(nullptr),
      m_timerCondition(nullptr),
      m_runnablesLock(nullptr),
      m_pingRunnables(kQueueCapacity),
      m_timerRunnables(kQueueCapacity),
      m_refusedRunnables(4),
      m_threadsStarted(false),
      m_connected(false),
      m_shuttingDown(false),
      m_shutDown(false),
      m_forkedChild(false),
      m_captureEventStatistics(0),
      m_skippedEventsBuffer(nullptr),
      m_eventQueueLock(nullptr),
      m_eventQueue(kQueueCapacity),
      m_queuedCount(0),
      m_subAgentMode(false),
      m_clock(nullptr),
      m_insertLinkProvider(nullptr),
      m_insertAsyncLinkProvider(nullptr),
      m_insertCustomLinkProvider(nullptr),
      m_startRootPathProvider(nullptr),
      m_startPathProvider(nullptr),
      m_startLinkedRootPathProvider(nullptr),
      m_endPathProvider(nullptr),
      m_methodEntryProvider(nullptr),
      m_methodExitProvider(nullptr),
      m_methodExceptionProvider(nullptr),
      m_exceptionProvider(nullptr),
      m_exceptionWithErrorTypeProvider(nullptr),
      m_logProvider(nullptr),
      m_unregisterSubAgentProvider(nullptr),
      m_runtimeSuspensionProvider(nullptr),
      m_connectionPoolProvider(nullptr),
      m_agentErrorProvider(nullptr),
      m_webserverMetricsProvider(nullptr),
      m_dbStatementAggregateProvider(nullptr),
      m_compilationTimeProvider(nullptr),
      m_cloudDetectedProvider(nullptr),
      m_registerSubAgentProvider(nullptr),
      m_metricsProvider(nullptr) {
    // The pointers were set to null above, so release can delete whatever exists at the point
    // where a constructor below throws.
    try {
        m_skippedEventsBuffer = new SkippedEventsBuffer(m_senderPool.get());
        m_runtimeSuspensionProvider = new sev::RuntimeSuspensionEventProvider(agent);
        m_runnablesLock = new util::NonReentrantAtomicLock(m_senderPool.get(), kRunnablesLockName);
        m_pingCondition = new util::Condition(m_senderPool.get());
        m_timerCondition = new util::Condition(m_senderPool.get());
        m_insertLinkProvider = new sev::InsertLinkEventProvider(agent);
        m_insertAsyncLinkProvider = new sev::InsertAsyncLinkEventProvider(agent);
        m_insertCustomLinkProvider = new sev::InsertCustomLinkEventProvider(agent);
        m_startRootPathProvider = new sev::StartRootPathEventProvider(agent);
        m_startPathProvider = new sev::StartPathEventProvider(agent);
        m_startLinkedRootPathProvider = new sev::StartLinkedRootPathEventProvider(agent);
        m_endPathProvider = new sev::EndPathEventProvider(agent);
        m_methodEntryProvider = new sev::MethodEntryEventProvider(agent);
        m_methodExitProvider = new sev::MethodExitEventProvider(agent);
        m_methodExceptionProvider = new sev::MethodExceptionEventProvider(agent);
        m_exceptionProvider = new sev::ExceptionEventProvider(agent);
        m_exceptionWithErrorTypeProvider = new sev::ExceptionEventProviderWithErrorType(agent);
        m_logProvider = new sev::LogEventProvider(agent);
        m_connectionPoolProvider = new sev::ConnectionPoolEventProvider(agent);
        m_agentErrorProvider = new sev::AgentErrorEventProvider(agent);
        m_registerSubAgentProvider = new sev::RegisterSubAgentEventProvider(agent);
        m_unregisterSubAgentProvider = new sev::UnregisterSubAgentEventProvider(agent);
        m_webserverMetricsProvider = new sev::WebserverMetricsEventProvider(agent);
        m_dbStatementAggregateProvider = new sev::DBStatementAggregateEventProvider(agent);
        m_compilationTimeProvider = new sev::CompilationTimeEventProvider(agent);
        m_cloudDetectedProvider = new sev::CloudDetectedEventProvider(agent);
        m_metricsProvider = new sev::MetricsEventProvider(agent);
        // A strategy passed in becomes this object's property just like the one made here: release
        // deletes it in both cases, even when this constructor fails.
        if (m_sendStrategy == nullptr) {
            m_sendStrategy = new technology::shared::NonBlockingSendStrategy(this);
        }
        // The caller's configuration wins, then the agent's; with neither, the pool gets its
        // built-in defaults.
        Configuration* settings = configuration != nullptr ? configuration : agent->getConfiguration();
        m_bufferManager = new technology::shared::FixedSizeBufferManager(
            agent, m_sendStrategy,
            settings != nullptr ? settings->getEventBufferParameter1()
                                : technology::shared::FixedSizeBufferManager::kDefaultSaturationPercent,
            settings != nullptr ? settings->getEventBufferParameter2()
                                : technology::shared::FixedSizeBufferManager::kDefaultBufferSize,
            settings != nullptr ? settings->getEventBufferCount()
                                : technology::shared::FixedSizeBufferManager::kDefaultBufferCount);
        // Made before the listener is registered, because sendQueuedEvent, which the pool reaches
        // through the listener, takes this lock.
        m_eventQueueLock = new util::NonReentrantAtomicLock(m_senderPool.get(), kEventQueueLockName);
        m_bufferManager->setBufferListener(this);
        // Read once here. The mode decides whether records carry a sub-agent id, so it must not
        // change while records are being written.
        m_subAgentMode = readSubAgentMode();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the parts made so
        // far are freed here before the exception goes on.
        release();
        throw;
    }
}

// An owner may already have called shutdown; the second call returns at once and just the freeing
// is left.
EventSender::~EventSender() {
    try {
        shutdown();
    } catch (...) {
        // A destructor never throws; shutdown logs its own failures.
    }
    release();
}

// Runs once per object, from the failed constructor or from the destructor. The provider pointers
// are not reset, so a second run would free them twice. Null pointers are fine, as delete ignores
// them.
void EventSender::release() {
    // The pool first: its thread is gone, and nothing offers blocks to queued events any more.
    delete m_bufferManager;
    m_bufferManager = nullptr;
    // Freed after the pool, which was built with a pointer to it.
    delete m_sendStrategy;
    m_sendStrategy = nullptr;
    deleteAll(m_timerRunnables);
    deleteAll(m_pingRunnables);
    // Runnables that came too late to run are owned as well, so they are freed here with the
    // accepted ones.
    deleteAll(m_refusedRunnables);
    delete m_metricsProvider;
    delete m_cloudDetectedProvider;
    delete m_compilationTimeProvider;
    delete m_dbStatementAggregateProvider;
    delete m_webserverMetricsProvider;
    delete m_unregisterSubAgentProvider;
    delete m_registerSubAgentProvider;
    delete m_agentErrorProvider;
    delete m_connectionPoolProvider;
    delete m_logProvider;
    delete m_exceptionWithErrorTypeProvider;
    delete m_exceptionProvider;
    delete m_methodExceptionProvider;
    delete m_methodExitProvider;
    delete m_methodEntryProvider;
    delete m_endPathProvider;
    delete m_startLinkedRootPathProvider;
    delete m_startPathProvider;
    delete m_startRootPathProvider;
    delete m_insertCustomLinkProvider;
    delete m_insertAsyncLinkProvider;
    delete m_insertLinkProvider;
    delete m_runtimeSuspensionProvider;
    // The locks and conditions go late, when the pool and the runnables that could still lead to
    // them are gone.
    delete m_eventQueueLock;
    delete m_skippedEventsBuffer;
    delete m_timerCondition;
    delete m_pingCondition;
    delete m_runnablesLock;
}

// Either property is enough: the sub-technology "z" or the agent type "master". Without properties
// the mode is off and records have no sub-agent id.
bool EventSender::readSubAgentMode() {
    util::Properties* properties = getAgent()->getAgentProperties();
    if (properties == nullptr) {
        return false;
    }
    const util::String subTechType = properties->getString(util::String(kSubTechTypeProperty), nullptr);
    if (subTechType == util::String("z")) {
        return true;
    }
    return properties->getString(util::String(kAgentTypeProperty), nullptr) == util::String("master");
}

// ---- the one routine

bool EventSender::addEvent(event::EventProvider& provider, int32_t subAgentId,
                           const event::EventArguments& arguments) {
    // A forked child's copy sends nothing; its pool's locks may have been held by the parent's threads.
    if (m_forkedChild.load(std::memory_order_relaxed)) {
        return false;
    }
    // The provider decides here, before a block is taken, whether there is anything to send. If
    // not, the call counts as a success and no event is recorded as skipped.
    if (!provider.prepare(*this, subAgentId, arguments)) {
        return true;
    }
    const int32_t type = provider.getEventType();
    // The type goes along with the request, so the pool can treat event types differently when
    // blocks run short. Null means that this event is refused, and the caller does not wait for a
    // block.
    EventBuffer* head = m_bufferManager != nullptr ? m_bufferManager->requestBuffer(type) : nullptr;
    if (head == nullptr) {
        if (isLoggable(util::Log::kFinest)) {
            log(util::Log::kFinest, "(EventType: %d) No Buffer available - discarding Message", type);
        }
        // Refused events are counted even when the log level hides the message above.
        incrementSkippedEvents(type);
        return false;
    }
    return writeRecord(provider, head, subAgentId, arguments);
}

// addEvent for a block that is already in hand. The block is used up on every path: reverted when
// the provider has nothing to send, otherwise committed or discarded by writeRecord.
bool EventSender::writeEvent(event::EventProvider& provider, EventBuffer* block, int32_t subAgentId,
                             const event::EventArguments& arguments) {
    if (!provider.prepare(*this, subAgentId, arguments)) {
        m_bufferManager->revertBuffer(block);
        return true;
    }
    return writeRecord(provider, block, subAgentId, arguments);
}

// Writes one record and ends its chain exactly once: releaseBuffer commits it, a refused commit
// has the pool discard it, and every other failure reverts it. The caller must not touch head
// afterwards, whatever the result. The event's exceptions stop here, so instrumented code does not
// see them.
bool EventSender::writeRecord(event::EventProvider& provider, EventBuffer* head, int32_t subAgentId,
                              const event::EventArguments& arguments) {
    const int32_t type = provider.getEventType();
    // A record the pool cannot seal (too long) is discarded there, and then reported like every other
    // discarded record.
    bool discardedByPool = false;
    try {
        // Must be the first field, because the pool later merges the record length into this int32
        // when it seals the record.
        head->putInt(type);
        if (m_subAgentMode) {
            // Follows the type directly and before the provider's fields, so it has the same place
            // in records of every type.
            head->putInt(subAgentId);
        }
        // A provider that answers false gives up its record; the bytes it wrote are dropped with
        // the chain below.
        if (provider.write(*this, head, subAgentId, arguments)) {
            if (m_bufferManager->releaseBuffer(head)) {
                return true;
            }
            discardedByPool = true;
        }
    } catch (const Buffer::BufferOverflowException&) {
        // the chain ran out of blocks: discarded below
    } catch (const std::exception& e) {
        log(util::Log::kWarning,
            "Exception occurred while processing EventType %d: %s Event will be skipped.", type, e.what());
    } catch (...) {
        log(util::Log::kWarning,
            "Exception occurred while processing EventType %d: %s Event will be skipped.", type, "unknown");
    }
    if (isLoggable(util::Log::kFine)) {
        log(util::Log::kFine, "(EventType %d) Message could not be written to Buffer - discarding.", type);
    }
    incrementSkippedEvents(type);
    // After a refused releaseBuffer the pool has already ended the chain. Reverting it again would
    // hand the same blocks back twice.
    if (!discardedByPool) {
        m_bufferManager->revertBuffer(head);
    }
    return false;
}

// Lost path starts are counted apart from other events. The counters are atomic because any thread
// that sends an event may come here.
void EventSender::incrementSkippedEvents(int32_t eventType) {
    if (eventType == technology::shared::FixedSizeBufferManager::kStartRootPathType ||
        eventType == kStartPathType) {
        m_skippedPathStarts.fetch_add(1);
    } else {
        m_skippedEvents.fetch_add(1);
    }
}

// Adds the counts back instead of setting them, so events skipped since they were taken are kept:
// 5 restored onto 2 new ones gives 7.
void EventSender::restoreSkippedCounts(int32_t skippedEvents, int32_t skippedPathStarts) {
    m_skippedEvents.fetch_add(skippedEvents);
    m_skippedPathStarts.fetch_add(skippedPathStarts);
}

// ---- queued events

void EventSender::queueEvent(event::EventProvider* provider, int32_t subAgentId) {
    // A null provider is ignored. A queued provider is kept by pointer and not deleted by this
    // class, so it has to stay valid until its entry is taken out.
    if (provider == nullptr) {
        return;
    }
    QueuedEvent queued;
    queued.m_provider = provider;
    queued.m_subAgentId = subAgentId;
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_eventQueueLock);
    m_eventQueue.add(queued);
    // Stored while the lock is held, so it matches the list. sendQueuedEvent can then see an empty
    // queue without taking the lock.
    m_queuedCount.store(m_eventQueue.size(), std::memory_order_release);
}

int32_t EventSender::getQueuedEventCount() const {
    return m_queuedCount.load(std::memory_order_acquire);
}

// Offers a free block to the newest queued event. True means the block was used up here, whether
// committed or reverted; false means it still belongs to the caller.
bool EventSender::sendQueuedEvent(EventBuffer* block) {
    // The cheap way out for the usual empty queue. A count that is just changing does no harm,
    // since the list is checked again under the lock.
    if (m_queuedCount.load(std::memory_order_acquire) == 0) {
        return false;
    }
    QueuedEvent queued;
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(m_eventQueueLock);
        // Another thread may have taken the last entry between the count above and the lock.
        if (m_eventQueue.isEmpty()) {
            return false;
        }
        // Entries leave from the end, so nothing has to be moved up. With A queued before B, B is
        // sent first.
        const int last = m_eventQueue.size() - 1;
        queued = m_eventQueue.get(last);
        m_eventQueue.removeAt(last);
        m_queuedCount.store(m_eventQueue.size(), std::memory_order_release);
    }
    const int32_t type = queued.m_provider->getEventType();
    // The entry is already out of the queue, so during shutdown it is dropped for good and the
    // block goes back to the caller unused.
    if (isShuttingDown()) {
        if (debugShutdown()) {
            log(util::Log::kDebug, "Dropping %sEvent (event id: %d) during EventSender shutdown",
                type == kPingType               ? "Ping"
                : type == kBufferStatisticsType ? "BufferStatistics"
                                                : "",
                type);
        }
        return false;
    }
    // Runs without the queue's lock, so a provider may queue a further event. The result is not
    // needed, because the block is used up either way.
    writeEvent(*queued.m_provider, block, queued.m_subAgentId, event::EventArguments::none());
    return true;
}

void EventSender::recordsLost(uint64_t count) {
    // The ping's field is an int32; one call never adds more than fits in it.
    const uint64_t cap = static_cast<uint64_t>(INT32_MAX);
    // A count of 5000000000 adds 2147483647.
    m_skippedEvents.fetch_add(static_cast<int32_t>(count > cap ? cap : count));
}

// ---- connection

int EventSender::connect(int32_t reason) {
    // Down for the whole attempt, so isEventChannelConnected answers false until the new
    // connection is fully set up.
    m_connected.store(false, std::memory_order_release);
    setSocketTimeout(m_timing.m_socketTimeout);
    int status;
    try {
        status = Client::connect(reason);
        if (status == kStatusOk) {
            // The strategy learns of the new connection before the flag below lets others use the
            // channel.
            m_sendStrategy->attachConnection();
            // Texts the metric events cached were defined on an earlier connection, which the Collector
            // reads on its own: the events of this one define them again. Emptied before the channel counts
            // as connected, when the timer thread sends no metric event.
            getAgent()->resetMetricTextCaches();
            m_connected.store(true, std::memory_order_release);
            log(util::Log::kInfo, "Eventsender channel connected successfully");
        }
        // Depends on the reason and not on the status: the threads start even when this first
        // attempt failed, and the pool's thread can then reconnect later.
        if (reason == kReasonRegister) {
            startThreads();
        }
    } catch (const std::exception& e) {
        log(util::Log::kWarning, "Exception: %s", e.what());
        return kStatusProtocolError;
    }
    return status;
}

// Needs the flag as well as the base class's state, since the socket can be connected while
// connect is still attaching the strategy and emptying the text caches.
bool EventSender::isEventChannelConnected() {
    return m_connected.load(std::memory_order_acquire) && isConnected();
}

void EventSender::reconnectEventChannel() {
    InstrumentorClient* instrumentation = getAgent()->getInstrumentorClient();
    // The cheap local checks come before the ping, which costs a round trip on the other channel.
    // A sender that is shutting down must not open a new connection.
    if (instrumentation == nullptr || !instrumentation->isConnectedLocked() || !isRetryAllowed() ||
        isShuttingDown()) {
        return;
    }
    // A Collector that does not answer on the instrumentation channel would not take this channel either.
    if (instrumentation->ping() != kStatusOk) {
        return;
    }
    // A failure is just logged; the pool's thread tries again at its next interval.
    if (reconnect() != kStatusOk) {
        log(util::Log::kWarning, "Event channel reconnect failed: %s", getLastError().what());
    }
}

void EventSender::abortEventChannel() {
    shutdownConnection();
    // The pool's thread may sleep with nothing to send; it would otherwise find the channel down only at the
    // next commit, and nothing is committed while the channel is down.
    if (m_bufferManager != nullptr) {
        m_bufferManager->wake();
    }
}

void EventSender::logOffEventChannel() {
    logOff(false, false);
}

// The form without final events, for callers that know just the base class's signature.
int EventSender::logOff(bool keepOpen) {
    return logOff(keepOpen, false);
}

int EventSender::logOff(bool keepOpen, bool sendFinalEvents) {
    // The flush may write on the calling thread (an application's): a Collector that went away must fail the
    // write, not raise SIGPIPE in the host process.
    util::Signal::AutoBlockSigPipe noSigPipe;
    // Without a connection there is nothing to flush, and the call goes straight to the base
    // class.
    if (m_connected.load(std::memory_order_acquire)) {
        try {
            // Final events make sense only when the channel closes for good; with keepOpen it goes
            // on.
            if (!keepOpen && sendFinalEvents) {
                sev::PingEventProvider ping(getAgent());
                sev::EventSenderEOFEventProvider eof(getAgent());
                // Added before the end-of-stream event, so that the latter is the last of the two
                // on the wire.
                addEvent(ping, -1, event::EventArguments::none());
                addEvent(eof, -1, event::EventArguments::none());
            }
            if (debugShutdown()) {
                log(util::Log::kDebug, "Trying to flush buffers for %llds",
                    static_cast<long long>(m_timing.m_logOffFlush / 1000000));
            }
            // Waits for at most m_logOffFlush. A failure is logged and the log-off continues, so a
            // broken connection cannot keep the channel open.
            m_bufferManager->flush(m_timing.m_logOffFlush);
        } catch (const std::exception& e) {
            log(util::Log::kWarning, "Exception flushing buffers: %s", e.what());
        }
        // Cleared after the flush, because isEventChannelConnected reads it and would report the
        // channel as down while records are still being written.
        m_connected.store(false, std::memory_order_release);
    }
    return Client::logOff(keepOpen);
}

// Leaves the disconnect to the pool's thread, the channel's writer, and waits for it. requestFlush
// makes that thread send what is pending and then call logOffEventChannel; this thread polls until
// the channel is down or the time is up.
void EventSender::sendEofAndDisconnect(int64_t timeoutMicros) {
    if (!isEventChannelConnected()) {
        log(util::Log::kWarning, "EventSender no longer connected, EOF event cannnot be sent anymore");
        return;
    }
    sev::EventSenderEOFEventProvider eof(getAgent());
    addEvent(eof, -1, event::EventArguments::none());
    // A steady clock, so that setting the system time neither cuts the wait short nor stretches
    // it.
    const auto start = std::chrono::steady_clock::now();
    m_bufferManager->requestFlush(timeoutMicros);
    while (isEventChannelConnected() &&
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                   .count() < timeoutMicros) {
        std::this_thread::sleep_for(std::chrono::microseconds(m_timing.m_disconnectPoll));
    }
    // The flush did not finish in time. Cutting the connection frees the pool's thread if it is
    // blocked in a write; records still pending may be lost.
    if (isEventChannelConnected()) {
        log(util::Log::kWarning,
            "Failed to disconnect EventSender in time, Agent could not log off properly");
        abortEventChannel();
    }
}

void EventSender::shutdown() {
    // Lets the first caller through. A later or concurrent caller returns at once, possibly before
    // the first one has finished.
    if (m_shuttingDown.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (isLoggable(util::Log::kFine)) {
        log(util::Log::kFine, "Shutting down EventSender");
    }
    {
        // The handles startThreads made, whichever thread made them.
        util::AutoLock<util::NonReentrantAtomicLock> lock(m_runnablesLock);
    }
    try {
        // Both threads are woken before either is joined: neither waits out its period.
        m_timerCondition->signal();
        m_pingCondition->signal();
        // Each timer thread is joined before the pool stops, since its runnables may still add
        // events to the pool.
        stopTimerThread(m_timerThread, m_timerCondition, "timerThread");
        stopTimerThread(m_pingThread, m_pingCondition, "pingThread");
        if (debugShutdown()) {
            log(util::Log::kDebug, "Waiting for BufferManager to shutdown");
        }
        m_bufferManager->shutdown();
        if (debugShutdown()) {
            log(util::Log::kDebug, "Waiting for BufferManager to shutdown: done");
        }
    } catch (const std::exception& e) {
        log(util::Log::kSevere, "Exception shutting down buffer manager: %s", e.what());
    }
    // Stands outside the try block, so the log-off happens even when stopping the threads or the
    // pool failed.
    logOff(false, true);
}

// Ends the timer threads early without waiting for them and leaves the pool and the channel
// running. A later shutdown still joins them, which is then quick. Repeated calls do nothing.
void EventSender::requestTimerStop() {
    if (isShuttingDown() || m_timerStopRequested.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // A signal stays pending until taken: a thread that is not waiting yet finds it at its next wait.
    m_timerCondition->signal();
    m_pingCondition->signal();
}

// Called in a child made by fork, where just the calling thread exists. It cuts the child's copy
// loose from the parent's threads and connection without waiting for either.
void EventSender::detachInForkedChild() {
    m_forkedChild.store(true, std::memory_order_relaxed);
    // Makes a later shutdown, including the destructor's, return at once instead of signalling and
    // joining threads the child does not have.
    m_shuttingDown.store(true, std::memory_order_release);
    m_connected.store(false, std::memory_order_release);
    // The handles name threads of the parent: joining them would wait for ever.
    (void)m_timerThread.release();
    (void)m_pingThread.release();
    if (m_bufferManager != nullptr) {
        m_bufferManager->forgetThreadInForkedChild();
    }
    getConnection().detachInForkedChild();
    if (isLoggable(util::Log::kFine)) {
        log(util::Log::kFine, "EventSender: connection of the parent process released in forked child");
    }
}

void EventSender::stopTimerThread(std::unique_ptr<util::AprThread>& thread, util::Condition* condition,
                                  const char* name) {
    // Null when startThreads has not run, for example when no registering connect took place.
    if (thread == nullptr) {
        return;
    }
    if (debugShutdown()) {
        log(util::Log::kDebug, "Waiting for EventSender %s to exit", name);
    }
    // shutdown has signalled already; a second signal does no harm to a thread that is about to
    // end and covers callers that did not.
    condition->signal();
    try {
        thread->join();
    } catch (const std::exception&) {
        // never started: nothing to wait for
    }
    if (debugShutdown()) {
        log(util::Log::kDebug, "Waiting for EventSender %s to exit: done", name);
    }
    // Freed after the join, when the thread no longer uses its target or its condition.
    thread.reset();
}

// ---- timer threads

bool EventSender::addTimerRunnable(util::Runnable* runnable) {
    return addRunnable(m_timerRunnables, runnable);
}

bool EventSender::addPingRunnable(util::Runnable* runnable) {
    return addRunnable(m_pingRunnables, runnable);
}

// Takes ownership of a non-null runnable even when it answers false, so the caller must not delete
// it in either case.
bool EventSender::addRunnable(RunnableList& list, util::Runnable* runnable) {
    if (runnable == nullptr) {
        return false;
    }
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_runnablesLock);
    // Checked under the lock that startThreads holds while it sets the flag. From then on the
    // lists stay unchanged, which lets the threads walk them without a lock.
    if (m_threadsStarted.load(std::memory_order_acquire)) {
        // Too late to run: kept (never run) and freed with the sender, so that no caller is left with a freed
        // object.
        m_refusedRunnables.add(runnable);
        return false;
    }
    list.add(runnable);
    return true;
}

void EventSender::startThreads() {
    // The thread handles are made under the lock that shutdown takes before it joins them: shutdown may run
    // on another thread (the controller's, on a restart command) that must see them whole. A shutdown that
    // took the lock first has begun: threads made now would never be joined by it.
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_runnablesLock);
    // The shutdown test comes first, so a refused start does not mark the threads as started. The
    // exchange lets one call through; later registering connects find the flag set.
    if (isShuttingDown() || m_threadsStarted.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The pool runs before the timer threads, whose runnables may add events from their first tick
    // on.
    m_bufferManager->start();
    // The targets are members because the thread objects get plain pointers to them; they must
    // live until the threads have been joined.
    m_pingTarget.reset(new TimerThread(*this, kPingThreadIndex));
    m_timerTarget.reset(new TimerThread(*this, kTimerThreadIndex));
    m_pingThread.reset(new util::AprThread(m_pingTarget.get(), nullptr, m_senderPool.get()));
    m_pingThread->start(util::AprThread::kAgentThreadStackSize);
    m_timerThread.reset(new util::AprThread(m_timerTarget.get(), nullptr, m_senderPool.get()));
    m_timerThread->start(util::AprThread::kAgentThreadStackSize);
}

// The entry of both threads. The index picks the name, the condition and the list of runnables.
// Nothing may be thrown out of a thread's entry, so whatever escapes the loop is logged and the
// thread ends.
void* EventSender::TimerThread::run(apr_thread_t* thread, void*) {
    try {
        util::CpuConsumption* cpu = m_sender.getAgent()->getCpuConsumption();
        if (m_index == kTimerThreadIndex) {
            if (cpu != nullptr) {
                cpu->registerCurrentThread(util::String(kTimerThreadName));
            }
            m_sender.onTimerThreadStart();
            if (m_sender.isLoggable(util::Log::kFine)) {
                m_sender.log(util::Log::kFine, "Timer thread started.");
            }
            // The last argument turns on the tick and exit hooks, so they run on the timer thread
            // and not a second time on the ping thread.
            m_sender.runTimerThread(thread, m_index, *m_sender.m_timerCondition, m_sender.m_timerRunnables,
                                    true);
        } else {
            if (cpu != nullptr) {
                cpu->registerCurrentThread(util::String(kPingThreadName));
            }
            if (m_sender.isLoggable(util::Log::kFine)) {
                m_sender.log(util::Log::kFine, "Ping thread started.");
            }
            m_sender.runTimerThread(thread, m_index, *m_sender.m_pingCondition, m_sender.m_pingRunnables,
                                    false);
        }
    } catch (const std::exception& e) {
        m_sender.log(util::Log::kWarning, "Exception occurred in timer thread: %s", e.what());
    } catch (...) {
        m_sender.log(util::Log::kWarning, "Unexpected exception occurred in timer thread.");
    }
    return nullptr;
}

// The loop of both threads: wait, run the hook and the runnables, plan the next tick. It ends on
// shutdown, on a stop request or when retries are no longer allowed.
void EventSender::runTimerThread(apr_thread_t* thread, int32_t index, util::Condition& condition,
                                 RunnableList& runnables, bool hooks) {
    if (isLoggable(util::Log::kFine) || debugCpuMetrics()) {
        log(util::Log::kInfo, "Native timer thread started.");
    }
    TimerClock& timerClock = clock();
    // No run is planned yet, so the first tick comes after one full period and sets the grid for
    // the later ones.
    TickState state = {m_timing.m_period, 0, 0};
    auto stopping = [this] {
        return isShuttingDown() || m_timerStopRequested.load(std::memory_order_acquire);
    };
    while (!stopping() && isRetryAllowed()) {
        // A signal goes back to the loop condition, which ends the thread if a stop was asked for.
        // Otherwise the whole wait starts over without a tick.
        if (timerClock.wait(index, condition, state.m_wait)) {
            if (debugShutdown()) {
                log(util::Log::kDebug, "Shutting down thread: %d", index);
            }
            continue;
        }
        // A stop may be requested just as the wait runs out; the runnables must not start then.
        if (stopping()) {
            break;
        }
        try {
            util::CpuConsumption* cpu = getAgent()->getCpuConsumption();
            if (cpu != nullptr) {
                cpu->updateCurrentThread();
            }
            // Taken before the work, so its duration shows up as drift. With a period of 1 s and
            // 0.2 s of work, the second tick comes 0.2 s late and then waits 0.8 s; later ticks
            // stay 1 s apart.
            const int64_t now = timerClock.now(index);
            if (hooks) {
                // Runs on every tick, whereas the runnables below need a connected channel. A tick
                // without a channel is skipped for them and not made up later.
                onTimerTick();
            }
            if (isEventChannelConnected()) {
                for (util::Runnable* runnable : runnables) {
                    runnable->run(thread, this);
                }
            }
            const TickState next = nextTick(state, now, m_timing.m_period);
            if (debugEvents()) {
                log(util::Log::kDebug, "EventSender::runTimerThread: start=%lld nextRun=%lld drift=%lld",
                    static_cast<long long>(now), static_cast<long long>(state.m_nextRun),
                    static_cast<long long>(next.m_drift));
            }
            // Not reached when a hook or runnable throws. The old plan then stays, and the
            // remainder in nextTick removes the missed period at the next tick.
            state = next;
        } catch (const std::exception& e) {
            log(util::Log::kWarning, "Exception occurred in timer thread: %s", e.what());
        } catch (...) {
            // An exception costs the rest of this tick, including the runnables after the one that
            // threw, but the thread goes on.
            log(util::Log::kWarning, "Unexpected exception occurred in timer thread.");
        }
    }
    // Reached by each regular way out of the loop, on the thread that also ran the tick hook.
    if (hooks) {
        onTimerThreadExit();
    }
}

EventSender::TimerClock& EventSender::clock() {
    // Created at the first call; C++ makes this initialization thread-safe, which matters because
    // both timer threads come here.
    static TimerClock wallClock;
    return m_clock != nullptr ? *m_clock : wallClock;
}

// ---- send operations

bool EventSender::sendInsertLink(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                 int8_t taggingSensorId, int64_t tickCount) {
    // The short form has no exit hop count and passes -1 in its place.
    return sendInsertLinkEx(subAgentId, tagId, entryTagHopCount, -1, taggingSensorId, tickCount);
}

bool EventSender::sendInsertLinkEx(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                   int32_t exitTagHopCount, int8_t taggingSensorId, int64_t tickCount) {
    sev::InsertLinkArguments args =
        linkArguments(tagId, entryTagHopCount, exitTagHopCount, taggingSensorId, tickCount);
    return addEvent(*m_insertLinkProvider, subAgentId, args);
}

bool EventSender::sendInsertAsyncLink(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                      int8_t taggingSensorId, int64_t tickCount) {
    return sendInsertAsyncLinkEx(subAgentId, tagId, entryTagHopCount, -1, taggingSensorId, tickCount);
}

bool EventSender::sendInsertAsyncLinkEx(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                        int32_t exitTagHopCount, int8_t taggingSensorId, int64_t tickCount) {
    sev::InsertLinkArguments args =
        linkArguments(tagId, entryTagHopCount, exitTagHopCount, taggingSensorId, tickCount);
    return addEvent(*m_insertAsyncLinkProvider, subAgentId, args);
}

bool EventSender::sendInsertCustomLink(int32_t subAgentId, int32_t tagId, int32_t entryTagHopCount,
                                       int8_t taggingSensorId, int64_t tickCount, int32_t linkType,
                                       const uint8_t* customTag, int32_t customTagLength) {
    // The custom tag is passed on by pointer and length. addEvent writes the record before it
    // returns, so the caller's bytes have to stay valid until then.
    sev::InsertLinkArguments args = linkArguments(tagId, entryTagHopCount, -1, taggingSensorId, tickCount);
    args.m_linkType = linkType;
    args.m_customTag = customTag;
    args.m_customTagLength = customTagLength;
    return addEvent(*m_insertCustomLinkProvider, subAgentId, args);
}

bool EventSender::sendStartRootPathBasic(int32_t subAgentId, int32_t tagId, const util::TextRef* tagInfo,
                                         int8_t flags, int32_t value, const util::TextRef* secondText,
                                         int64_t tickCount) {
    return sendStartRootPath(subAgentId, tagId, tagInfo, flags, value, secondText, tickCount, nullptr,
                             nullptr);
}

// The full form behind sendStartRootPathBasic. Null texts become empty ones here, while a missing
// cross or customTag leaves the defaults of the argument structure.
bool EventSender::sendStartRootPath(int32_t subAgentId, int32_t tagId, const util::TextRef* tagInfo,
                                    int8_t flags, int32_t value, const util::TextRef* secondText,
                                    int64_t tickCount, const int32_t* cross, const CustomTagRef* customTag) {
    sev::StartRootPathArguments args;
    args.m_tagId = tagId;
    args.m_tagInfo = textOrEmpty(tagInfo);
    args.m_flags = flags;
    args.m_value = value;
    args.m_secondText = textOrEmpty(secondText);
    args.m_tickCount = tickCount;
    // cross must point to at least four values when it is given.
    if (cross != nullptr) {
        for (int i = 0; i < 4; ++i) {
            args.m_cross[i] = cross[i];
        }
    }
    // A text tag keeps its CCSID and a binary one is sent with CCSID 0, since its bytes have no
    // character set. Other kinds are treated like no tag.
    if (customTag != nullptr && customTag->m_kind == CustomTagRef::kText) {
        args.m_customTag = sev::TextArgument(customTag->m_bytes, customTag->m_length, customTag->m_ccsid);
    } else if (customTag != nullptr && customTag->m_kind == CustomTagRef::kBinary) {
        args.m_customTag = sev::TextArgument(customTag->m_bytes, customTag->m_length, 0);
    }
    return addEvent(*m_startRootPathProvider, subAgentId, args);
}

bool EventSender::sendStartPath(int32_t subAgentId, const sev::StartPathArguments& arguments) {
    return addEvent(*m_startPathProvider, subAgentId, arguments);
}

bool EventSender::sendStartLinkedRootPath(int32_t subAgentId, const sev::StartPathArguments& arguments) {
    return addEvent(*m_startLinkedRootPathProvider, subAgentId, arguments);
}

// Ends a path and carries its number of skipped events. The number must not vanish with a lost
// record, so a failure also stores it by tag.
bool EventSender::addEndPathEvent(int32_t subAgentId, int32_t tagId, int32_t skippedEvents, int32_t flags) {
    sev::EndPathArguments args;
    args.m_tagId = tagId;
    args.m_skippedEvents = skippedEvents;
    args.m_flags = flags;
    if (addEvent(*m_endPathProvider, subAgentId, args)) {
        return true;
    }
    // Comes on top of the general count that addEvent raised: that one covers this lost record,
    // this one the path's own skipped events.
    m_skippedEventsBuffer->add(tagId, skippedEvents);
    return false;
}

// Collects the values for the provider. The argument and attachment lists are passed by pointer
// and may be null as far as this method is concerned; they must stay unchanged until it returns.
bool EventSender::addMethodEntryEvent(int32_t subAgentId, int64_t methodId, int32_t serialNo,
                                      int64_t tickCount, int64_t cpuTime,
                                      const util::ArrayList<CapturedArgument>* arguments,
                                      uint32_t argumentBitSet, int32_t tagId, int32_t tagHopCount,
                                      const util::ArrayList<Attachment*>* attachments) {
    sev::MethodEntryArguments args;
    args.m_methodId = methodId;
    args.m_serialNo = serialNo;
    args.m_tickCount = tickCount;
    args.m_cpuTime = cpuTime;
    args.m_arguments = arguments;
    args.m_argumentBitSet = argumentBitSet;
    args.m_tagId = tagId;
    args.m_tagHopCount = tagHopCount;
    args.m_attachments = attachments;
    return addEvent(*m_methodEntryProvider, subAgentId, args);
}

bool EventSender::addMethodExitEvent(int32_t subAgentId, int32_t serialNo, int64_t tickCount, int64_t cpuTime,
                                     const util::ArrayList<CapturedArgument>* returnValue,
                                     int32_t tagHopCount, const util::ArrayList<Attachment*>* attachments) {
    sev::MethodExitArguments args;
    args.m_serialNo = serialNo;
    args.m_tickCount = tickCount;
    args.m_cpuTime = cpuTime;
    args.m_returnValue = returnValue;
    args.m_tagHopCount = tagHopCount;
    args.m_attachments = attachments;
    return addEvent(*m_methodExitProvider, subAgentId, args);
}

bool EventSender::sendMethodException(int32_t subAgentId, int32_t serialNo, int64_t tickCount,
                                      int64_t cpuTime, const util::ArrayList<CapturedArgument>* returnValue,
                                      int32_t tagHopCount, const util::ArrayList<Attachment*>* attachments) {
    // Uses the same arguments as a normal exit; the provider alone makes it an exception record.
    sev::MethodExitArguments args;
    args.m_serialNo = serialNo;
    args.m_tickCount = tickCount;
    args.m_cpuTime = cpuTime;
    args.m_returnValue = returnValue;
    args.m_tagHopCount = tagHopCount;
    args.m_attachments = attachments;
    return addEvent(*m_methodExceptionProvider, subAgentId, args);
}

bool EventSender::sendExceptionShort(int32_t subAgentId, int64_t methodId, int64_t tickCount,
                                     const util::TextRef* message, const util::TextRef* throwableClass,
                                     int32_t tagId, int32_t tagHopCount) {
    sev::ExceptionArguments args;
    args.m_methodId = methodId;
    args.m_tickCount = tickCount;
    // textOf keeps a null message null, unlike the path starts, which send an empty text instead.
    args.m_message = textOf(message);
    args.m_throwableClass = textOf(throwableClass);
    args.m_tagId = tagId;
    args.m_tagHopCount = tagHopCount;
    return sendExceptionEvent(*m_exceptionProvider, subAgentId, args);
}

bool EventSender::sendExceptionWithErrorTypeShort(int32_t subAgentId, int64_t methodId, int64_t tickCount,
                                                  const util::TextRef* message,
                                                  const util::TextRef* throwableClass, int32_t tagId,
                                                  int32_t tagHopCount, int32_t errorType) {
    sev::ExceptionArguments args;
    args.m_methodId = methodId;
    args.m_tickCount = tickCount;
    args.m_message = textOf(message);
    args.m_throwableClass = textOf(throwableClass);
    args.m_tagId = tagId;
    args.m_tagHopCount = tagHopCount;
    // The flag and the provider belong together: the flag marks m_errorType as set for the
    // provider that writes it.
    args.m_hasErrorType = true;
    args.m_errorType = errorType;
    return sendExceptionEvent(*m_exceptionWithErrorTypeProvider, subAgentId, args);
}

bool EventSender::sendException(int32_t subAgentId, const sev::ExceptionArguments& arguments) {
    // Works on a copy, because the caller's structure is const and its flag may not suit this
    // provider. An error type set by the caller is switched off here.
    sev::ExceptionArguments args = arguments;
    args.m_hasErrorType = false;
    return sendExceptionEvent(*m_exceptionProvider, subAgentId, args);
}

bool EventSender::sendExceptionWithErrorType(int32_t subAgentId, const sev::ExceptionArguments& arguments,
                                             int32_t errorType) {
    // The copy takes the error type from the parameter, whatever the caller's structure held.
    sev::ExceptionArguments args = arguments;
    args.m_hasErrorType = true;
    args.m_errorType = errorType;
    return sendExceptionEvent(*m_exceptionWithErrorTypeProvider, subAgentId, args);
}

// The common end of the four exception operations, so that a step for all exceptions needs a
// single place.
bool EventSender::sendExceptionEvent(event::EventProvider& provider, int32_t subAgentId,
                                     const sev::ExceptionArguments& arguments) {
    return addEvent(provider, subAgentId, arguments);
}

bool EventSender::sendLog(int32_t subAgentId, int64_t methodId, int64_t tickCount, const char* loggerName,
                          int32_t loggerNameLength, int16_t loggerNameCcsid, const char* message,
                          int32_t messageLength, int16_t messageCcsid, int32_t level, int32_t tagId,
                          int32_t tagHopCount) {
    sev::LogArguments args;
    args.m_methodId = methodId;
    args.m_tickCount = tickCount;
    args.m_loggerName = sev::TextArgument(loggerName, loggerNameLength, loggerNameCcsid);
    args.m_message = sev::TextArgument(message, messageLength, messageCcsid);
    args.m_level = level;
    args.m_tagId = tagId;
    args.m_tagHopCount = tagHopCount;
    return addEvent(*m_logProvider, subAgentId, args);
}

bool EventSender::sendLogEx(int32_t subAgentId, int64_t methodId, int64_t tickCount,
                            const util::TextRef* loggerName, const util::TextRef* message, int32_t level,
                            int32_t tagId, int32_t tagHopCount) {
    // Unpacks both texts into the plain form sendLog takes. A null text arrives there as null
    // bytes with length 0 and CCSID 0.
    const sev::TextArgument logger = textOf(loggerName);
    const sev::TextArgument text = textOf(message);
    return sendLog(subAgentId, methodId, tickCount, static_cast<const char*>(logger.m_bytes), logger.m_length,
                   logger.m_ccsid, static_cast<const char*>(text.m_bytes), text.m_length, text.m_ccsid, level,
                   tagId, tagHopCount);
}

bool EventSender::sendMethodId(int32_t, int32_t, int32_t, const char*, const char*, const char*) {
    return false;
}

bool EventSender::sendSampling(int32_t, int32_t, int8_t, int64_t, int16_t, int16_t, const int32_t*) {
    return false;
}

bool EventSender::sendAmbientSampling(int32_t, int32_t, int8_t, int64_t, int16_t, int16_t, const int32_t*,
                                      int32_t) {
    return false;
}

bool EventSender::sendSamplingStatistics(int32_t, int64_t, util::Counter*, util::Counter*, util::Counter*,
                                         util::Counter*, util::Counter*) {
    return false;
}

bool EventSender::sendUnregisterSubAgent(int32_t subAgentId) {
    return addEvent(*m_unregisterSubAgentProvider, subAgentId, event::EventArguments::none());
}

bool EventSender::sendRuntimeSuspension(int32_t subAgentId, int64_t start, int64_t end, int32_t reason) {
    sev::RuntimeSuspensionArguments args;
    args.m_start = start;
    // Keeps the duration from turning negative: a start of 100 with an end of 90 is sent as 100 to
    // 100.
    args.m_end = end < start ? start : end;
    // Keeps just the low 8 bits, so the reason has to lie between -128 and 127.
    args.m_reason = static_cast<int8_t>(reason);
    return addEvent(*m_runtimeSuspensionProvider, subAgentId, args);
}

bool EventSender::sendConnectionPool(int32_t subAgentId, int32_t poolId, int32_t value,
                                     const util::TextRef* text1, const util::TextRef* text2,
                                     const util::TextRef* text3, const util::TextRef* text4,
                                     const util::TextRef* text5, const util::TextRef* text6,
                                     int32_t secondValue, const util::TextRef* text7) {
    sev::ConnectionPoolArguments args;
    args.m_poolId = poolId;
    args.m_value = value;
    // The order of the parameters is the order in the record. The seventh text travels apart from
    // these six, after the second value.
    const util::TextRef* texts[sev::ConnectionPoolArguments::kTexts] = {text1, text2, text3,
                                                                        text4, text5, text6};
    std::copy(texts, texts + sev::ConnectionPoolArguments::kTexts, args.m_texts);
    args.m_secondValue = secondValue;
    args.m_lastText = text7;
    return addEvent(*m_connectionPoolProvider, subAgentId, args);
}

bool EventSender::sendThreadInfo(int32_t, int32_t, const char*, const char*) {
    return true;
}

bool EventSender::sendAgentError(int32_t subAgentId, int32_t first, int32_t second,
                                 const char* const* message) {
    sev::AgentErrorArguments args;
    args.m_first = first;
    args.m_second = second;
    args.m_message = message;
    return addEvent(*m_agentErrorProvider, subAgentId, args);
}

bool EventSender::sendWebserverMetrics(int32_t subAgentId, const sev::WebserverMetricsArguments& values) {
    return addEvent(*m_webserverMetricsProvider, subAgentId, values);
}

bool EventSender::sendDBStatementAggregate(int32_t subAgentId, int32_t a, int32_t b,
                                           const util::String* statement, int32_t c, int32_t d,
                                           int32_t timesCount, const sev::DBStatementTimes* times,
                                           int32_t resultsCount, const sev::DBStatementResult* results) {
    sev::DBStatementAggregateArguments args;
    args.m_a = a;
    args.m_b = b;
    args.m_statement = statement;
    args.m_c = c;
    args.m_d = static_cast<int8_t>(d);
    // Both counts are narrowed to int16, so callers have to keep them at or below 32767. Each
    // count must match the array passed with it.
    args.m_timesCount = static_cast<int16_t>(timesCount);
    args.m_times = times;
    args.m_resultsCount = static_cast<int16_t>(resultsCount);
    args.m_results = results;
    return addEvent(*m_dbStatementAggregateProvider, subAgentId, args);
}

bool EventSender::sendCompilationTime(int32_t subAgentId, int32_t value, int64_t time1, int64_t time2,
                                      int64_t time3, const util::TextRef* text) {
    sev::CompilationTimeArguments args;
    args.m_value = value;
    // The three times keep the order of the parameters.
    args.m_times[0] = time1;
    args.m_times[1] = time2;
    args.m_times[2] = time3;
    args.m_text = text;
    return addEvent(*m_compilationTimeProvider, subAgentId, args);
}

bool EventSender::sendCloudDetected(const util::TextRef* text) {
    sev::CloudDetectedArguments args;
    // A null text still produces an event, with the defaults of the argument structure.
    if (text != nullptr) {
        args.m_bytes = text->getBytes();
        args.m_length = text->getLength();
        args.m_ccsid = text->getCcsid();
    }
    // There is no sub-agent parameter here, so -1 takes the place of the id.
    return addEvent(*m_cloudDetectedProvider, -1, args);
}

bool EventSender::sendRegisterSubAgent(int32_t subAgentId, const util::Properties* properties,
                                       int16_t ccsid) {
    // Refused before addEvent, so the missing properties cause a warning but no skipped event in
    // the counters.
    if (properties == nullptr) {
        log(util::Log::kWarning, "Failed to register subAgent %08x: no agent properties defined!",
            static_cast<uint32_t>(subAgentId));
        return false;
    }
    sev::RegisterSubAgentArguments args;
    args.m_properties = properties;
    args.m_ccsid = ccsid;
    return addEvent(*m_registerSubAgentProvider, subAgentId, args);
}

// The map is passed by pointer and read while the record is written, so it must not change during
// the call.
bool EventSender::sendMetrics(int32_t subAgentId, int8_t kind, const sev::MetricMap* metrics) {
    sev::MetricsArguments args;
    args.m_kind = kind;
    args.m_metrics = metrics;
    return addEvent(*m_metricsProvider, subAgentId, args);
}

// ---- logging

bool EventSender::isLoggable(int32_t level) const {
    // Works without a log, as nothing is loggable then. Callers ask first when building the
    // message would cost something on a busy path.
    util::Log* log = getAgent()->getLog();
    return log != nullptr && log->isLoggable(level);
}

// Checks the level itself, so callers may use it directly. The format follows printf, and its
// arguments must match it because the compiler sees them as variadic.
void EventSender::log(int32_t level, const char* format, ...) const {
    util::Log* agentLog = getAgent()->getLog();
    if (agentLog == nullptr || !agentLog->isLoggable(level)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    agentLog->logV(level, format, arguments);
    va_end(arguments);
}

// Needs the switch as well as the debug level, since the messages it guards are logged at that
// level. The configuration and its flags may both be missing, which counts as off.
bool EventSender::debugShutdown() const {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugShutdownNative.get() && isLoggable(util::Log::kDebug);
}

bool EventSender::debugEvents() const {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugEventsNative.get() && isLoggable(util::Log::kDebug);
}

// Does not ask for the debug level, because the message it enables in runTimerThread is logged as
// info.
bool EventSender::debugCpuMetrics() const {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugLogInternalCPUMetricsNative.get();
}

}  // namespace communication
}  // namespace agent
