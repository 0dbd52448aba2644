#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>
#include <time.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/BufferListener.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "agent/communication/SendStrategy.h"
#include "metrics/CpuConsumption.h"
#include "util/AutoLock.h"
#include "util/BackOff.h"
#include "util/Log.h"
#include "util/Signal.h"

namespace technology {
namespace shared {

using agent::communication::EventBuffer;

static_assert(alignof(EventBuffer) == alignof(void*), "ring handles count in units of the header alignment");

namespace {

void* callocBlocks(size_t count, size_t size) {
    return std::calloc(count, size);
}

// Takes the taker lock, giving up at deadline (monotonic micros).
bool lockUntil(util::NonReentrantAtomicLock& lock, int64_t deadline, int64_t (*clock)()) {
    for (;;) {
        if (lock.tryLock()) {
            return true;
        }
        if (clock() >= deadline) {
            return false;
        }
        apr_sleep(1000);
    }
}

}  // namespace

// ---- construction

uint64_t FixedSizeBufferManager::blockStride(uint32_t bufferSize) {
    const uint64_t align = alignof(EventBuffer);
    const uint64_t bytes = static_cast<uint64_t>(sizeof(EventBuffer)) + bufferSize;
    return (bytes + align - 1) / align * align;
}

FixedSizeBufferManager::Settings FixedSizeBufferManager::validateSettings(int32_t saturationPercent,
                                                                          int32_t bufferSize,
                                                                          int32_t bufferCount, util::Log* log) {
    auto warn = [log](const char* what, int64_t value, int64_t used) {
        if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(util::Log::kWarning, "EventSender: %s %lld is out of range, using %lld", what,
                              static_cast<long long>(value), static_cast<long long>(used));
        }
    };
    Settings settings;
    settings.m_saturationPercent = static_cast<uint32_t>(saturationPercent);
    if (saturationPercent < 1 || saturationPercent > 100) {
        settings.m_saturationPercent = kDefaultSaturationPercent;
        warn("buffer saturation threshold", saturationPercent, settings.m_saturationPercent);
    }
    settings.m_bufferSize = static_cast<uint32_t>(bufferSize);
    if (bufferSize < static_cast<int32_t>(kMinBufferSize) || bufferSize > static_cast<int32_t>(kMaxBufferSize)) {
        settings.m_bufferSize = kDefaultBufferSize;
        warn("buffer size", bufferSize, settings.m_bufferSize);
    }
    int64_t count = bufferCount;
    if (count < 1) {
        count = kDefaultBufferCount;
        warn("buffer count", bufferCount, count);
    } else if (count > kMaxBufferCount) {
        count = kMaxBufferCount;
        warn("buffer count", bufferCount, count);
    }
    const uint64_t stride = blockStride(settings.m_bufferSize);
    if (static_cast<uint64_t>(count) * stride > kMaxBlockMemory) {
        const int64_t capped = static_cast<int64_t>(kMaxBlockMemory / stride);
        warn("buffer count", count, capped);
        count = capped;
    }
    settings.m_bufferCount = static_cast<uint32_t>(count);
    return settings;
}

FixedSizeBufferManager::FixedSizeBufferManager(agent::BaseAgent* agent,
                                               agent::communication::SendStrategy* sendStrategy,
                                               int32_t saturationPercent, int32_t bufferSize, int32_t bufferCount,
                                               BlockAllocator allocator)
    : BufferManager(sendStrategy,
                    validateSettings(saturationPercent, bufferSize, bufferCount, agent->getLog()).m_bufferSize),
      AgentLogging(agent),
      m_agent(agent),
      m_aprPool(agent->getPool(), kPoolName),
      m_debugFlags(nullptr),
      m_memory(nullptr),
      m_stride(0),
      m_count(0),
      m_threshold(0),
      m_saturationPercent(0),
      m_statistics(m_aprPool.get()),
      m_exited(m_aprPool.get()),
      m_takerLock(m_aprPool.get(), kTakerLockName),
      m_saturationReported(false),
      m_saturationToLog(false),
      m_refusedEmpty(0),
      m_refusedSaturation(0),
      m_oversized(0),
      m_reverted(0),
      m_lost(0),
      m_stagedRecords(0),
      m_parked(nullptr),
      m_lastSend(0),
      m_lastSample(0),
      m_stopping(false),
      m_threadDone(false),
      m_dropOnReconnect(false),
      m_requestedFlush(0),
      m_idleSleeps(0),
      m_sendPasses(0),
      m_sleeping(false),
      m_sendInterval(m_timing.m_sendInterval),
      m_wait(m_timing.m_wait) {
    const Settings settings = validateSettings(saturationPercent, bufferSize, bufferCount, nullptr);
    if (agent->getConfiguration() != nullptr) {
        m_debugFlags = agent->getConfiguration()->getDebugFlags();
    }
    m_saturationPercent = settings.m_saturationPercent;
    m_stride = static_cast<size_t>(blockStride(settings.m_bufferSize));
    if (allocator == nullptr) {
        allocator = &callocBlocks;
    }
    uint32_t count = settings.m_bufferCount;
    for (int32_t attempt = 1; attempt <= kAllocationAttempts && count > 0; ++attempt) {
        m_memory = static_cast<uint8_t*>(allocator(count, m_stride));
        if (m_memory != nullptr) {
            break;
        }
        logMessage(util::Log::kSevere,
                   "EventSender: Could not allocate %d buffers with %d bytes, we'll try to allocate %d buffers "
                   "instead ...",
                   static_cast<int>(count), static_cast<int>(settings.m_bufferSize), static_cast<int>(count / 2));
        count /= 2;
    }
    if (m_memory == nullptr) {
        throw std::bad_alloc();
    }
    m_count = count;
    m_threshold = static_cast<uint32_t>(static_cast<uint64_t>(m_saturationPercent) * m_count / 100);
    try {
        m_free.reset(new util::AtomicQueue(m_count));
        m_filled.reset(new util::AtomicQueue(m_count));
        m_staging.reset(new agent::communication::ByteBuffer(kStagingCapacity));
    } catch (...) {
        std::free(m_memory);
        throw;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        agent::communication::EventBuffer* fresh =
            reinterpret_cast<agent::communication::EventBuffer*>(m_memory + static_cast<size_t>(i) * m_stride);
        fresh->initBlock(this);
        m_free->put(indexOf(fresh));
    }
}

FixedSizeBufferManager::~FixedSizeBufferManager() {
    try {
        if (!m_stopping.load(std::memory_order_acquire) || m_thread != nullptr) {
            shutdown();
        }
        util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
        dropFilledBuffers();
    } catch (...) {
        // Nothing may leave a destructor.
    }
    std::free(m_memory);
}

// ---- producers

EventBuffer* FixedSizeBufferManager::requestBuffer(int32_t eventType) {
    if (eventType == kStartRootPathType) {
        const uint32_t free = m_free->size();
        const uint32_t inUse = free >= m_count ? 0 : m_count - free;
        if (inUse > m_threshold) {
            if (!m_saturationReported.exchange(true, std::memory_order_relaxed)) {
                // Logged by the pool's thread: the producer takes no lock.
                m_saturationToLog.store(true, std::memory_order_relaxed);
            }
            m_refusedSaturation.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        if (m_saturationReported.load(std::memory_order_relaxed)) {
            m_saturationReported.store(false, std::memory_order_relaxed);
        }
    }
    uint32_t index;
    if (!m_free->take(index)) {
        m_refusedEmpty.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return block(index);
}

bool FixedSizeBufferManager::releaseBuffer(EventBuffer* head) {
    if (head == nullptr) {
        return false;
    }
    if (debugEvents() && isLoggable(util::Log::kDebug)) {
        logMessage(util::Log::kDebug, "releasing event type %u of size %u", static_cast<unsigned>(head->firstInt()),
                   static_cast<unsigned>(head->recordLength()));
    }
    if (!head->sealRecord()) {
        m_oversized.fetch_add(1, std::memory_order_relaxed);
        head->clearChain();
        endChain(head, false, [this, head] { putFilled(head); });
        return false;
    }
    endChain(head, true, [this, head] { putFilled(head); });
    return true;
}

void FixedSizeBufferManager::revertBuffer(EventBuffer* head) {
    if (head == nullptr) {
        return;
    }
    m_reverted.fetch_add(1, std::memory_order_relaxed);
    head->clearChain();
    endChain(head, false, [this, head] { putFilled(head); });
}

void FixedSizeBufferManager::putFilled(EventBuffer* head) {
    // The ring has a slot for every block, so a put only finds its slot taken while the thread is between
    // its claim and its release of that slot: a matter of instructions.
    const uint32_t index = indexOf(head);
    while (!m_filled->put(index)) {
        util::cpuRelax();
    }
    wakeIfSleeping();
}

// ---- thread

void FixedSizeBufferManager::setTiming(const Timing& timing) {
    m_timing = timing;
    m_sendInterval = timing.m_sendInterval;
    m_wait = timing.m_wait;
}

void FixedSizeBufferManager::start() {
    if (m_thread != nullptr || m_stopping.load(std::memory_order_acquire)) {
        return;
    }
    m_threadDone.store(false, std::memory_order_release);
    std::unique_ptr<util::AprThread> thread(new util::AprThread(this, nullptr, m_agent->getPool()));
    thread->start(util::AprThread::kAgentThreadStackSize);
    m_thread = std::move(thread);
}

void* FixedSizeBufferManager::run(apr_thread_t* /*thread*/, void* /*argument*/) {
    const bool blocked = util::Signal::blockSigPipe();
    try {
        runSenderThread();
    } catch (...) {
        // A thread body never lets an exception out.
    }
    m_threadDone.store(true, std::memory_order_release);
    m_exited.signal();
    if (blocked) {
        util::Signal::unblockSigPipe(true);
    }
    return nullptr;
}

void FixedSizeBufferManager::runSenderThread() {
    if (isLoggable(util::Log::kFine) || debugCpuMetrics()) {
        logMessage(util::Log::kInfo, "EventSender thread started.");
    }
    util::CpuConsumption* cpu = m_agent->getCpuConsumption();
    if (cpu != nullptr) {
        cpu->registerCurrentThread(util::String(kThreadName));
    }
    bool increased = false;
    while (!m_stopping.load(std::memory_order_acquire)) {
        try {
            const bool flag = debugIncreasedTimeouts();
            if (flag != increased) {
                increased = flag;
                m_sendInterval = flag ? m_timing.m_increasedSendInterval : m_timing.m_sendInterval;
                m_wait = flag ? m_timing.m_increasedWait : m_timing.m_wait;
                logMessage(util::Log::kInfo,
                           flag ? "Increased timeouts of EventSender" : "Changing timeouts of EventSender to defaults");
            }
            if (m_saturationToLog.exchange(false, std::memory_order_relaxed)) {
                logMessage(util::Log::kFine, "Buffer saturation reached %d%%.",
                           static_cast<int>(static_cast<uint64_t>(m_threshold) * 100 / m_count));
            }
            if (!getSendStrategy()->isConnected()) {
                reconnectLoop();
                if (m_stopping.load(std::memory_order_acquire)) {
                    break;
                }
                if (m_dropOnReconnect.exchange(false)) {
                    util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
                    dropFilledBuffers();
                }
                m_agent->onEventChannelReconnected();
            }
            waitForFilledBuffers();
            const int64_t requested = m_requestedFlush.exchange(0);
            if (requested != 0) {
                flush(requested);
                agent::communication::EventChannel* eventChannel = channel();
                if (eventChannel != nullptr) {
                    eventChannel->logOffEventChannel();
                }
            } else {
                util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
                m_sendPasses.fetch_add(1, std::memory_order_relaxed);
                stageFilledBuffers(false, false, 0);
                if (stagedForTooLong(now())) {
                    sendStagingBuffer();
                }
            }
        } catch (const std::exception& e) {
            logMessage(util::Log::kFine, "Exception occurred while trying to send buffer: %s", e.what());
        } catch (...) {
            logMessage(util::Log::kFine, "Exception occurred while trying to send buffer: %s", "unknown");
        }
    }
    // The final flush of shutdown, on this thread: bounded by its time-out, and by shutdown cutting the
    // connection off when a write blocks longer.
    if (getSendStrategy()->isConnected()) {
        if (debugShutdown()) {
            logMessage(util::Log::kDebug, "Trying to flush buffers for %llds",
                       static_cast<long long>(m_timing.m_shutdownFlush / 1000000));
        }
        flush(m_timing.m_shutdownFlush);
    }
}

void FixedSizeBufferManager::reconnectLoop() {
    agent::communication::EventChannel* eventChannel = channel();
    while (!m_stopping.load(std::memory_order_acquire) && !getSendStrategy()->isConnected()) {
        const uint32_t seen = m_doorbell.sequence();
        if (m_stopping.load(std::memory_order_acquire)) {
            break;
        }
        if (m_doorbell.wait(seen, m_timing.m_reconnectInterval)) {
            continue;  // woken: shutdown, or a flush request that waits for the channel
        }
        if (m_stopping.load(std::memory_order_acquire) || eventChannel == nullptr) {
            continue;
        }
        try {
            eventChannel->reconnectEventChannel();
        } catch (const std::exception& e) {
            logMessage(util::Log::kWarning, "Exception occurred during reconnect: %s", e.what());
        }
    }
}

void FixedSizeBufferManager::waitForFilledBuffers() {
    util::CpuConsumption* cpu = m_agent->getCpuConsumption();
    while (!m_filled->hasEntry()) {
        const uint32_t seen = m_doorbell.sequence();
        if (m_stopping.load(std::memory_order_acquire) ||
            m_requestedFlush.load(std::memory_order_acquire) != 0 || !getSendStrategy()->isConnected()) {
            return;
        }
        bool idle;
        {
            util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
            unpark();
            idle = m_staging->position() == 0 && m_parked == nullptr;
        }
        if (idle) {
            if (cpu != nullptr) {
                cpu->updateCurrentThread();
            }
            sleepUntilWoken();
            continue;
        }
        // Staged bytes wait for the send interval, parked blocks for their slot: look again after one wait.
        if (m_doorbell.wait(seen, m_wait)) {
            return;
        }
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
        }
        util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
        unpark();
        if (stagedForTooLong(now())) {
            sendStagingBuffer();
        }
    }
}

void FixedSizeBufferManager::sleepUntilWoken() {
    const uint32_t seen = m_doorbell.sequence();
    // The announcement comes before the last look at the filled ring, and a producer claims its slot before
    // it reads the announcement (both sequentially consistent): either the look finds the claimed slot, or
    // the producer finds the thread announced and wakes it.
    m_sleeping.store(true, std::memory_order_seq_cst);
    if (!m_stopping.load(std::memory_order_acquire) &&
        m_requestedFlush.load(std::memory_order_acquire) == 0 && getSendStrategy()->isConnected()) {
        if (m_filled->hasNoClaimedEntry()) {
            m_idleSleeps.fetch_add(1, std::memory_order_relaxed);
            m_doorbell.wait(seen, util::Doorbell::kForever);
        } else if (!m_filled->hasEntry()) {
            // A producer is between its claim and its publication: it may have read the announcement too
            // early, so the wait has the bound of one wait.
            m_doorbell.wait(seen, m_wait);
        }
    }
    m_sleeping.store(false, std::memory_order_relaxed);
}

bool FixedSizeBufferManager::stagedForTooLong(int64_t time) const {
    return m_staging->position() > 0 && (time - m_lastSend > m_sendInterval || time < m_lastSend);
}

void FixedSizeBufferManager::sampleUsage(int64_t time) {
    if (time - m_lastSample <= m_timing.m_sampleInterval && time >= m_lastSample) {
        return;
    }
    const uint32_t free = m_free->size();
    m_statistics.add(free >= m_count ? 0 : static_cast<int64_t>(m_count - free));
    m_lastSample = time;
}

void FixedSizeBufferManager::stageFilledBuffers(bool sendNow, bool ignoreStopping, int64_t deadline) {
    unpark();
    uint32_t n = m_filled->size();
    uint32_t moved = 0;
    while ((n > 0 || m_filled->hasEntry()) && (ignoreStopping || !m_stopping.load(std::memory_order_acquire))) {
        // The clock is read for every 32nd record: often enough for the 50 ms samples and the deadline.
        if ((moved & 31) == 0) {
            const int64_t time = now();
            if (deadline != 0 && moved > 0 && time >= deadline) {
                break;
            }
            sampleUsage(time);
        }
        uint32_t index;
        if (!m_filled->take(index)) {
            break;
        }
        moveChain(block(index));
        ++moved;
        if (n > 0) {
            --n;
        }
    }
    if (sendNow && m_staging->position() > 0) {
        sendStagingBuffer();
    }
}

void FixedSizeBufferManager::moveChain(EventBuffer* head) {
    const bool committed = head->used() > 0;
    bool countedInBatch = false;
    for (EventBuffer* current = head; current != nullptr;) {
        EventBuffer* following = current->next();
        const uint32_t used = current->used();
        if (used > m_staging->remaining()) {
            try {
                sendStagingBuffer();
            } catch (...) {
                // The record goes with the failed batch: what is left of it comes back unsent.
                if (committed && !countedInBatch) {
                    countLost(1);
                }
                recycleChain(current);
                throw;
            }
            countedInBatch = false;
        }
        if (used > 0) {
            m_staging->put(current->data(), used);
            if (committed && !countedInBatch) {
                ++m_stagedRecords;
                countedInBatch = true;
            }
        }
        recycle(current);
        current = following;
    }
}

void FixedSizeBufferManager::recycleChain(EventBuffer* current) {
    while (current != nullptr) {
        EventBuffer* following = current->next();
        recycle(current);
        current = following;
    }
}

void FixedSizeBufferManager::recycle(EventBuffer* current) {
    current->resetBlock();
    agent::communication::BufferListener* listener = getBufferListener();
    if (listener != nullptr) {
        try {
            if (listener->sendQueuedEvent(current)) {
                return;
            }
        } catch (...) {
            // The listener must not throw; its block goes back to the free ring.
            current->resetBlock();
        }
    }
    if (m_parked == nullptr && m_free->put(indexOf(current))) {
        return;
    }
    // A producer is still between its claim and its release of the slot: keep the block for the next pass.
    EventBuffer** link = reinterpret_cast<EventBuffer**>(current->data());
    *link = m_parked;
    m_parked = current;
}

void FixedSizeBufferManager::unpark() {
    while (m_parked != nullptr) {
        EventBuffer* parked = m_parked;
        if (!m_free->put(indexOf(parked))) {
            return;
        }
        m_parked = *reinterpret_cast<EventBuffer**>(parked->data());
    }
}

void FixedSizeBufferManager::sendStagingBuffer() {
    m_staging->flip();
    const uint32_t requested = m_staging->remaining();
    int32_t sent = 0;
    try {
        sent = getSendStrategy()->send(*m_staging);
    } catch (const std::exception& e) {
        m_lastSend = now();
        logMessage(util::Log::kWarning, "Exception occurred while sending events: %s", e.what());
        m_staging->clear();
        countLost(m_stagedRecords);
        m_stagedRecords = 0;
        throw std::runtime_error("the staged events could not be sent");
    }
    m_lastSend = now();
    if (sent < 0 || static_cast<uint32_t>(sent) != requested) {
        logMessage(util::Log::kWarning, "Could not send all bytes: %d sent, %d requested to send", sent,
                   static_cast<int>(m_staging->remaining()));
        countLost(m_stagedRecords);
    }
    m_staging->clear();
    m_stagedRecords = 0;
}

void FixedSizeBufferManager::countLost(uint64_t count) {
    if (count == 0) {
        return;
    }
    m_lost.fetch_add(count, std::memory_order_relaxed);
    agent::communication::BufferListener* listener = getBufferListener();
    if (listener != nullptr) {
        listener->recordsLost(count);
    }
}

void FixedSizeBufferManager::dropFilledBuffers() {
    m_staging->clear();
    countLost(m_stagedRecords);
    m_stagedRecords = 0;
    uint32_t index;
    while (m_filled->take(index)) {
        EventBuffer* head = block(index);
        if (head->used() > 0) {
            countLost(1);
        }
        recycleChain(head);
    }
    unpark();
}

// ---- flush and shut-down

void FixedSizeBufferManager::flush(int64_t timeoutMicros) {
    const int64_t deadline = now() + (timeoutMicros > 0 ? timeoutMicros : 0);
    if (!lockUntil(m_takerLock, deadline, &FixedSizeBufferManager::now)) {
        logMessage(util::Log::kInfo, "BufferManager: could not flush all buffers in %i secs.",
                   static_cast<int>(timeoutMicros / 1000000));
        return;
    }
    try {
        flushLocked(timeoutMicros);
    } catch (...) {
        m_takerLock.unlock();
        throw;
    }
    m_takerLock.unlock();
}

void FixedSizeBufferManager::flushLocked(int64_t timeoutMicros) {
    const int64_t start = now();
    const int64_t deadline = start + (timeoutMicros > 0 ? timeoutMicros : 0);
    try {
        for (;;) {
            if (!getSendStrategy()->isConnected()) {
                break;
            }
            stageFilledBuffers(true, true, deadline);
            if (!m_filled->hasEntry() || now() >= deadline) {
                break;
            }
        }
    } catch (...) {
        // A failed write ends the flush; its records were counted.
    }
    if (m_filled->hasEntry() || m_staging->position() > 0) {
        logMessage(util::Log::kInfo, "BufferManager: could not flush all buffers in %i secs.",
                   static_cast<int>(timeoutMicros / 1000000));
    } else if (debugShutdown()) {
        logMessage(util::Log::kDebug, "BufferManager: successfully sent all buffers.");
    }
}

void FixedSizeBufferManager::requestFlush(int64_t timeoutMicros) {
    m_requestedFlush.store(timeoutMicros > 0 ? timeoutMicros : 1, std::memory_order_release);
    // The thread may be idle with nothing committed: wake it so the flush and log-off happen now.
    m_doorbell.ring();
}

void FixedSizeBufferManager::shutdown() {
    m_stopping.store(true, std::memory_order_release);
    if (m_thread == nullptr) {
        return;
    }
    m_doorbell.ring();
    // The thread flushes for at most the shutdown flush time; one more idle wait covers its last pass.
    const int64_t deadline = now() + m_timing.m_shutdownFlush + m_timing.m_wait;
    while (!m_threadDone.load(std::memory_order_acquire)) {
        const int64_t left = deadline - now();
        if (left <= 0) {
            break;
        }
        m_exited.timedWait(left);
    }
    if (!m_threadDone.load(std::memory_order_acquire)) {
        logMessage(util::Log::kInfo, "BufferManager: could not flush all buffers in %i secs.",
                   static_cast<int>(m_timing.m_shutdownFlush / 1000000));
        agent::communication::EventChannel* eventChannel = channel();
        if (eventChannel != nullptr) {
            eventChannel->abortEventChannel();
        }
    }
    try {
        m_thread->join();
    } catch (...) {
        // Joined or never started: nothing to wait for.
    }
    m_thread.reset();
}

// ---- statistics and counts

void FixedSizeBufferManager::getStatistics(util::Counter& out) {
    m_statistics.copyAndReset(out);
}

void FixedSizeBufferManager::forgetThreadInForkedChild() {
    m_stopping.store(true, std::memory_order_release);
    m_threadDone.store(true, std::memory_order_release);
    (void)m_thread.release();
    if (m_takerLock.isLocked()) {
        // Held by the parent's sender thread at the fork; this thread never took it.
        m_takerLock.unlock();
    }
}

void FixedSizeBufferManager::setReconnectFlag(bool dropOnReconnect) {
    m_dropOnReconnect.store(dropOnReconnect);
}

void FixedSizeBufferManager::wake() {
    m_doorbell.ring();
}

FixedSizeBufferManager::Counts FixedSizeBufferManager::getCounts() const {
    Counts counts;
    counts.m_refusedEmpty = m_refusedEmpty.load(std::memory_order_relaxed);
    counts.m_refusedSaturation = m_refusedSaturation.load(std::memory_order_relaxed);
    counts.m_oversized = m_oversized.load(std::memory_order_relaxed);
    counts.m_reverted = m_reverted.load(std::memory_order_relaxed);
    counts.m_lost = m_lost.load(std::memory_order_relaxed);
    return counts;
}

uint32_t FixedSizeBufferManager::getFreeCount() const {
    return m_free->size();
}

// ---- helpers

agent::communication::EventChannel* FixedSizeBufferManager::channel() const {
    agent::communication::SendStrategy* strategy = getSendStrategy();
    return strategy != nullptr ? strategy->getEventChannel() : nullptr;
}

int64_t FixedSizeBufferManager::now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool FixedSizeBufferManager::debugEvents() const {
    const agent::DebugFlags* flags = m_debugFlags;
    return flags != nullptr && flags->debugEventsNative.get();
}

bool FixedSizeBufferManager::debugShutdown() const {
    const agent::DebugFlags* flags = m_debugFlags;
    return flags != nullptr && flags->debugShutdownNative.get();
}

bool FixedSizeBufferManager::debugIncreasedTimeouts() const {
    const agent::DebugFlags* flags = m_debugFlags;
    return flags != nullptr && flags->debugIncreasedEventSenderTimeoutsNative.get();
}

bool FixedSizeBufferManager::debugCpuMetrics() const {
    const agent::DebugFlags* flags = m_debugFlags;
    return flags != nullptr && flags->debugLogInternalCPUMetricsNative.get();
}

}  // namespace shared
}  // namespace technology
