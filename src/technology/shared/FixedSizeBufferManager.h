#pragma once

#include <apr_thread_proc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/AgentLogging.h"
#include "agent/communication/BufferManager.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/AtomicQueue.h"
#include "util/Condition.h"
#include "util/Counter.h"
#include "util/Doorbell.h"
#include "util/NonReentrantAtomicLock.h"

namespace util {
class Log;
}

namespace agent {
class BaseAgent;
class DebugFlags;
namespace communication {
class ByteBuffer;
class EventBuffer;
class EventChannel;
class SendStrategy;
}  // namespace communication
}  // namespace agent

namespace technology {
namespace shared {

// The event buffer pool and its "eventSender" thread. All blocks come from one allocation made at
// construction: count blocks of a header (agent::communication::EventBuffer) and a data area of the buffer
// size. Producers on any thread take a block (requestBuffer), write a record into its chain and commit it
// (releaseBuffer) or discard it (revertBuffer); the thread copies committed records into a 512 KiB staging
// buffer and writes that raw to the event channel through the send strategy, returns the blocks, reconnects
// the channel while it is down and samples how many blocks are in use.
//
// Hot path (requestBuffer, releaseBuffer, revertBuffer and the encoder between them): no lock, no
// allocation, no wait. The free and the filled ring are lock-free (util::AtomicQueue): a producer claims its
// position with one compare-and-swap and never waits for another thread. A request that finds no free block,
// or a path start above the saturation threshold, returns null and is counted; nothing the thread or the
// network does can hold a producer up. (The one exception is the debug line of debugEventsNative.)
//
// The thread sleeps without a time limit while it has nothing to do (nothing committed, staged or parked, the
// channel up): a producer that commits or reverts a chain while it sleeps wakes it (the first one only: the
// sleeping flag is taken with an exchange, so the others pay one load), as do a flush request, shutdown and
// a channel cut off by another thread (wake). While records are staged it looks again every wait (30 ms) and
// sends them once the send interval passed, so committed records still go out in batches.
//
// Only one thread at a time takes committed records and sends ("taker"): the pool's thread, or a thread that
// flushes while holding the taker lock (waiting for it at most its own time-out). Every record that was
// committed and then not sent is counted as lost (getCounts): records dropped on reconnect
// (setReconnectFlag), records in a failed send, records left at destruction. A record that cannot be sealed
// (longer than 0xFFFFFF bytes) is discarded at commit and counted.
class FixedSizeBufferManager : public agent::communication::BufferManager,
                               private util::AprThreadTarget,
                               private agent::AgentLogging {
public:
    static constexpr int32_t kStartRootPathType = 38;
    // Configuration defaults and limits.
    static constexpr int32_t kDefaultSaturationPercent = 80;
    static constexpr int32_t kDefaultBufferSize = 96;
    static constexpr int32_t kDefaultBufferCount = 100000;
    static constexpr uint32_t kStagingCapacity = 0x80000;
    static constexpr uint32_t kMinBufferSize = 64;
    static constexpr uint32_t kMaxBufferSize = kStagingCapacity - 16;
    static constexpr uint32_t kMaxBufferCount = 1000000;
    static constexpr uint64_t kMaxBlockMemory = 512ull * 1024 * 1024;
    static constexpr int32_t kAllocationAttempts = 4;
    static constexpr const char* kThreadName = "eventSender";
    static constexpr const char* kTakerLockName = "BufferManager_takerLock";
    static constexpr const char* kPoolName = "FixedSizeBufferManager_pool";

    // The thread's waits and periods, in microseconds; injectable for tests (setTiming before start).
    struct Timing {
        int64_t m_sendInterval = 100000;           // staged bytes wait at most this long
        int64_t m_wait = 30000;                    // one wait for committed records while bytes are staged
        int64_t m_increasedSendInterval = 400000;  // with debugIncreasedEventSenderTimeoutsNative
        int64_t m_increasedWait = 120000;
        int64_t m_sampleInterval = 50000;       // statistics samples
        int64_t m_reconnectInterval = 1000000;  // between two reconnect attempts
        int64_t m_shutdownFlush = 10000000;     // final flush of shutdown
    };

    // The pool's settings after validation.
    struct Settings {
        uint32_t m_saturationPercent;
        uint32_t m_bufferSize;
        uint32_t m_bufferCount;
    };

    // What the pool refused, discarded or lost since construction.
    struct Counts {
        uint64_t m_refusedEmpty = 0;       // requests without a free block
        uint64_t m_refusedSaturation = 0;  // path starts above the threshold
        uint64_t m_oversized = 0;          // records over 0xFFFFFF bytes, discarded at commit
        uint64_t m_reverted = 0;           // records discarded by their writers
        uint64_t m_lost = 0;               // committed records that were not sent
    };

    // Allocates the zeroed block memory (count blocks of size bytes); null when it cannot.
    typedef void* (*BlockAllocator)(size_t count, size_t size);

    // The settings come from the configuration (saturation threshold percent, buffer size, buffer count) and
    // are checked first (validateSettings). The block memory is allocated with allocator (calloc when null);
    // when that fails the count is halved, up to kAllocationAttempts attempts in all, then std::bad_alloc.
    // agent and sendStrategy are not owned.
    FixedSizeBufferManager(agent::BaseAgent* agent, agent::communication::SendStrategy* sendStrategy,
                           int32_t saturationPercent, int32_t bufferSize, int32_t bufferCount,
                           BlockAllocator allocator = nullptr);
    // Shuts down (unless done), counts the records still queued as lost and frees the blocks.
    ~FixedSizeBufferManager() override;

    // ---- BufferManager
    // Starts the "eventSender" thread; util::AprException when it cannot be started.
    void start() override;
    agent::communication::EventBuffer* requestBuffer(int32_t eventType) override;
    bool releaseBuffer(agent::communication::EventBuffer* head) override;
    void revertBuffer(agent::communication::EventBuffer* head) override;
    // Sends committed records until none is left, the channel is down or the time-out passed (a single
    // write may take up to the connection's socket time-out). Waits for the taker lock at most as long.
    void flush(int64_t timeoutMicros) override;
    // Wakes the thread at once; the thread flushes for at most the shutdown flush time (10 s) and ends; a
    // thread still writing after that (a Collector that does not read) has its connection cut off
    // (EventChannel::abortEventChannel). Then joins it. Records not sent stay queued for a later flush.
    void shutdown() override;
    void getStatistics(util::Counter& out) override;
    // The usage statistics, reset in the same step (getStatistics without a counter to copy into), and
    // the way back for values that could not be reported.
    util::Counter::Values takeStatistics() { return m_statistics.takeValues(); }
    void restoreStatistics(const util::Counter::Values& taken) { m_statistics.merge(taken); }
    void setReconnectFlag(bool dropOnReconnect) override;
    // Wakes the thread so that it looks at the channel again: for whoever cuts the channel off from another
    // thread (a sleeping thread would otherwise notice it only at the next commit).
    void wake();

    // ---- further operations
    // Only in a forked child, on its one thread: the pool counts as stopped and forgets its thread (a thread
    // of the parent, never joined) and the hold of the parent's thread on the sending side.
    void forgetThreadInForkedChild();
    // Asks the thread to flush for timeoutMicros and then log the channel off (EventChannel::
    // logOffEventChannel); for the end-of-stream of a move to another Collector.
    void requestFlush(int64_t timeoutMicros);
    void setTiming(const Timing& timing);
    Counts getCounts() const;
    uint32_t getBufferCount() const { return m_count; }
    uint32_t getSaturationPercent() const { return m_saturationPercent; }
    uint32_t getThreshold() const { return m_threshold; }
    // Blocks on the free ring now (an estimate while producers run).
    uint32_t getFreeCount() const;
    bool isThreadRunning() const { return m_thread != nullptr; }
    // How often the thread went to sleep with nothing to do, and how many passes it made over the committed
    // records (the thread's loop, flushes not counted); whether it sleeps now. For tests and diagnostics.
    uint64_t getIdleSleeps() const { return m_idleSleeps.load(std::memory_order_relaxed); }
    uint64_t getSendPasses() const { return m_sendPasses.load(std::memory_order_relaxed); }
    bool isSleeping() const { return m_sleeping.load(std::memory_order_relaxed); }

    // Checks configured values: a saturation percent outside 1 to 100, a buffer size outside kMinBufferSize
    // to kMaxBufferSize or a count below 1 is replaced by its default; a count above kMaxBufferCount, or one
    // whose blocks would take more than kMaxBlockMemory, is cut down. Each change is one warning in log (may
    // be null). All products in 64 bits.
    static Settings validateSettings(int32_t saturationPercent, int32_t bufferSize, int32_t bufferCount,
                                     util::Log* log);
    // Bytes from one block to the next for a data size: the header plus the data, aligned for the header.
    static uint64_t blockStride(uint32_t bufferSize);

private:
    // The thread body.
    void* run(apr_thread_t* thread, void* argument) override;
    void runSenderThread();
    // One reconnect attempt per reconnect interval until the channel is up or the pool stops.
    void reconnectLoop();
    // Waits until a committed record is there, the pool stops, a flush is requested or the channel is down;
    // sends staged bytes that waited longer than the send interval. Sleeps until woken when nothing is
    // staged or parked.
    void waitForFilledBuffers();
    // Announces the sleep and sleeps until woken, unless something to do turned up meanwhile.
    void sleepUntilWoken();
    // Wakes the thread when it sleeps (after a chain was put on the filled ring).
    void wakeIfSleeping() {
        if (m_sleeping.load(std::memory_order_seq_cst) &&
            m_sleeping.exchange(false, std::memory_order_seq_cst)) {
            m_doorbell.ring();
        }
    }
    // Moves committed records into the staging buffer (sending it whenever the next block does not fit);
    // with sendNow sends what is staged at the end. deadline (monotonic micros, 0: none) bounds the pass.
    // The caller holds the taker lock.
    void stageFilledBuffers(bool sendNow, bool ignoreStopping, int64_t deadline);
    // Writes the staging buffer through the send strategy; raises std::runtime_error when that failed (the
    // staged records are then counted as lost).
    void sendStagingBuffer();
    // Counts records as lost and tells the buffer listener, so that the Collector hears of them.
    void countLost(uint64_t count);
    // Recycles every queued chain without sending it (committed ones counted as lost).
    void dropFilledBuffers();
    // Stages (or recycles) one chain.
    void moveChain(agent::communication::EventBuffer* head);
    // Returns the blocks from block on: reset, offered to the listener, else put on the free ring.
    void recycleChain(agent::communication::EventBuffer* block);
    void recycle(agent::communication::EventBuffer* block);
    // Blocks the free ring could not take yet (a taker was still between its claim and its release).
    void unpark();
    void flushLocked(int64_t timeoutMicros);
    void putFilled(agent::communication::EventBuffer* head);
    void sampleUsage(int64_t now);
    bool stagedForTooLong(int64_t now) const;

    // The rings carry a block as its offset in the block memory in units of the header's alignment (the
    // stride is a multiple of it): a shift, not a division, on the hot path.
    static constexpr size_t kOffsetUnit = alignof(void*);
    agent::communication::EventBuffer* block(uint32_t handle) const {
        return reinterpret_cast<agent::communication::EventBuffer*>(m_memory + static_cast<size_t>(handle) *
                                                                                   kOffsetUnit);
    }
    uint32_t indexOf(const agent::communication::EventBuffer* block) const {
        return static_cast<uint32_t>(static_cast<size_t>(reinterpret_cast<const uint8_t*>(block) - m_memory) /
                                     kOffsetUnit);
    }

    agent::communication::EventChannel* channel() const;
    bool debugEvents() const;
    bool debugShutdown() const;
    bool debugIncreasedTimeouts() const;
    bool debugCpuMetrics() const;

    // Monotonic clock in microseconds.
    static int64_t now();

    agent::BaseAgent* m_agent;
    // The pool of the locks and conditions below (a child of the agent's), gone with this object.
    util::AprPool m_aprPool;
    // The configuration's debug flags (set before any channel exists); null without a configuration.
    const agent::DebugFlags* m_debugFlags;
    uint8_t* m_memory;
    size_t m_stride;
    uint32_t m_count;
    uint32_t m_threshold;
    uint32_t m_saturationPercent;
    std::unique_ptr<util::AtomicQueue> m_free;
    std::unique_ptr<util::AtomicQueue> m_filled;
    std::unique_ptr<agent::communication::ByteBuffer> m_staging;
    util::Counter m_statistics;
    // Wakes the thread: rung by shutdown, requestFlush, wake and the producer that finds it sleeping.
    util::Doorbell m_doorbell;
    util::Condition m_exited;
    util::NonReentrantAtomicLock m_takerLock;
    std::unique_ptr<util::AprThread> m_thread;
    Timing m_timing;

    // Producer side.
    std::atomic<bool> m_saturationReported;
    std::atomic<bool> m_saturationToLog;
    std::atomic<uint64_t> m_refusedEmpty;
    std::atomic<uint64_t> m_refusedSaturation;
    std::atomic<uint64_t> m_oversized;
    std::atomic<uint64_t> m_reverted;

    // Taker side (under the taker lock).
    std::atomic<uint64_t> m_lost;
    uint32_t m_stagedRecords;
    agent::communication::EventBuffer* m_parked;
    int64_t m_lastSend;
    int64_t m_lastSample;

    // Thread control.
    std::atomic<bool> m_stopping;
    std::atomic<bool> m_threadDone;
    std::atomic<bool> m_dropOnReconnect;
    std::atomic<int64_t> m_requestedFlush;
    std::atomic<uint64_t> m_idleSleeps;
    std::atomic<uint64_t> m_sendPasses;
    // Set by the thread before it sleeps without a time limit; cleared by the producer that wakes it. Read by
    // every commit: on a line of its own, which the thread writes only when it goes to sleep.
    alignas(64) std::atomic<bool> m_sleeping;
    alignas(64) int64_t m_sendInterval;
    int64_t m_wait;
};

}  // namespace shared
}  // namespace technology
