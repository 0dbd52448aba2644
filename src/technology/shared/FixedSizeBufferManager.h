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
// allocation, no wait, and nothing shared between producer threads. Each producer thread has a slot of its
// own (Producer, one of kMaxProducers made at construction, taken at the thread's first request and given
// back when the thread ends): a batch of free blocks that only it takes from, and a queue of its committed
// and reverted chains that it appends to with one exchange on its own cache line. The blocks of a
// producer's records go back to that producer's slot in batches, the most recently freed batch first (up to
// a share of the pool, the rest to the common stock). A producer whose batch is used up takes the next one
// from its slot, else from the stock, else from another slot's returned batches: the only steps that
// producers share, once per batch (up to kMaxBatch blocks, fewer in small pools and as many as a block's data
// area has handles for), and with many producers each takes fewer. So a request finds no block only when
// every free block is in the current batch of another thread. A thread that ends gives its slot's free blocks
// back to the stock; in a forked child the slots of the parent's other threads are given back
// (forgetThreadInForkedChild). Threads beyond kMaxProducers share one slot, which takes every block from the
// stock.
//
// The lines of a block pass between the producer that writes it and the thread that reads it: the thread
// writes nothing into the blocks it sends (free blocks travel as handles, written only into the first block
// of each batch) and hands their lines to the shared cache, and a producer fetches the lines of the blocks
// it will write next ahead of their use. The thread's passes take the producers' queues' lines from them:
// after a pass that moved few records while few blocks are in use it waits a little (Timing::m_gather), and a
// pass leaves the newest chain of a queue it took others from to the next pass, so that a producer in the
// midst of committing is not chased record by record (but a pass that ends in a send takes it, so that it
// does not wait for the send after).
//
// Order on the wire: records of one thread keep their order. Records of different threads are sent in
// passes, so a record may overtake one of another thread committed just before it, except across the
// commits that order the stream: a chain whose observers had it watched (a definition of a cached text) is
// sent before every record committed after its observers published it, and the end-of-stream record after
// every record committed before it. Such a commit advances the pool's epoch before and after it is queued;
// every commit carries the epoch it saw, and each pass sends the queued records in epoch order.
//
// The constructor touches no block: the block memory comes zeroed from the allocator (whose pages a large
// allocation maps only when first written), and free blocks are first handed out from the region that was
// never used, a batch at a time and only once the stock is empty, so that the pages of blocks no record
// needed stay untouched and the host's start does not pay for them.
//
// Blocks in use (the saturation test of path starts and the usage statistics) count the blocks handed out
// and not yet freed: each producer adds its requests to the common count every few batches, and a path start
// near the threshold also counts what the other producers have not added yet, so the test is exact. A
// request that finds no free block, or a path start above the saturation threshold, returns null and is
// counted; nothing the thread or the network does can hold a producer up. (The one exception is the debug
// line of debugEventsNative.)
//
// The thread sleeps without a time limit while it has nothing to do (nothing committed, staged or pending,
// the channel up): a producer that commits or reverts a chain while it sleeps wakes it (the first one only:
// the sleeping flag is taken with an exchange, so the others pay one load), as do a flush request, shutdown
// and a channel cut off by another thread (wake). While records are staged it looks again every wait (30 ms)
// and sends them once the send interval passed, so committed records still go out in batches.
//
// Only one thread at a time takes committed records and sends ("taker"): the pool's thread, or a thread that
// flushes while holding the taker lock (waiting for it at most its own time-out). Every record that was
// committed and then not sent is counted as lost (getCounts): records dropped on reconnect
// (setReconnectFlag), records in a failed send, records left at destruction. A record that cannot be sealed
// (longer than 0xFFFFFF bytes) is discarded at commit and counted.
class FixedSizeBufferManager final : public agent::communication::BufferManager,
                                     private util::AprThreadTarget,
                                     private agent::AgentLogging {
public:
    static constexpr int32_t kStartRootPathType = 38;
    // The end-of-stream record: sent after every record committed before it.
    static constexpr int32_t kEndOfStreamType = 64;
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
    // Producer threads with a slot of their own; further threads share one slot.
    static constexpr uint32_t kMaxProducers = 1024;
    // Blocks moved between a producer and the common stock at once (fewer in pools of under 4096 blocks).
    static constexpr uint32_t kMaxBatch = 32;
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
        // After a pass while few blocks are in use: a pause, so that the next pass takes many records at once
        // (each pass takes every producer's queue line from its cache).
        int64_t m_gather = 1000;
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
    // are checked first (validateSettings), within the configuration's bound of the pool's memory
    // (Configuration::getEventBufferMemory). The block memory is allocated with allocator (calloc when null);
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
    // The counter of the usage statistics itself (for tests of what a forked child finds of it).
    util::Counter& getStatisticsCounter() { return m_statistics; }
    void setReconnectFlag(bool dropOnReconnect) override;
    // Wakes the thread so that it looks at the channel again: for whoever cuts the channel off from another
    // thread (a sleeping thread would otherwise notice it only at the next commit).
    void wake();

    // ---- further operations
    // Only in a forked child, on its one thread: the pool counts as stopped and forgets its thread (a thread
    // of the parent, never joined) and the hold of the parent's thread on the sending side and on the usage
    // statistics (which start afresh when it held them); the free blocks of the parent's other producer
    // threads come back to the stock.
    void forgetThreadInForkedChild();
    // Asks the thread to flush for timeoutMicros and then log the channel off (EventChannel::
    // logOffEventChannel); for the end-of-stream of a move to another Collector.
    void requestFlush(int64_t timeoutMicros);
    void setTiming(const Timing& timing);
    Counts getCounts() const;
    uint32_t getBufferCount() const { return m_count; }
    uint32_t getSaturationPercent() const { return m_saturationPercent; }
    uint32_t getThreshold() const { return m_threshold; }
    // Blocks moved between a producer and the common stock at once.
    uint32_t getBatchSize() const { return m_batch; }
    // Blocks not in use: the count less the blocks handed out and not yet freed (an estimate while producers
    // run; exact when they rest).
    uint32_t getFreeCount() const;
    // Blocks in the common stock (the never-used ones included), and free blocks of the calling thread's
    // slot (its batch and its returned blocks), for tests of where freed blocks go.
    uint32_t getStockCount() const;
    // Blocks never handed out yet.
    uint32_t getNeverUsedCount() const;
    uint32_t getOwnFreeCount();
    // Blocks by number (0 to getBufferCount() - 1), for code that names blocks in handles of its own: the
    // block of a number (null out of range) and the distance in bytes from one block to the next. O(1).
    agent::communication::EventBuffer* getBlock(uint32_t number) const {
        return number < m_count ? reinterpret_cast<agent::communication::EventBuffer*>(
                                      m_memory + static_cast<size_t>(number) * m_stride)
                                : nullptr;
    }
    size_t getBlockStride() const { return m_stride; }
    bool isThreadRunning() const { return m_thread != nullptr; }
    // How often the thread went to sleep with nothing to do, and how many passes it made over the committed
    // records (the thread's loop, flushes not counted); whether it sleeps now. For tests and diagnostics.
    uint64_t getIdleSleeps() const { return m_idleSleeps.load(std::memory_order_relaxed); }
    uint64_t getSendPasses() const { return m_sendPasses.load(std::memory_order_relaxed); }
    bool isSleeping() const { return m_sleeping.load(std::memory_order_relaxed); }

    // Checks configured values: a saturation percent outside 1 to 100, a buffer size outside kMinBufferSize
    // to kMaxBufferSize or a count below 1 is replaced by its default; a count above kMaxBufferCount, or one
    // whose blocks would take more than maxBlockMemory (never more than kMaxBlockMemory), is cut down. Each
    // change is one warning in log (may be null). All products in 64 bits.
    static Settings validateSettings(int32_t saturationPercent, int32_t bufferSize, int32_t bufferCount,
                                     util::Log* log, uint64_t maxBlockMemory = kMaxBlockMemory);
    // Bytes from one block to the next for a data size: the header plus the data, aligned for the header.
    static uint64_t blockStride(uint32_t bufferSize);
    // The bound of the block memory for agent: its configuration's, else kMaxBlockMemory.
    static uint64_t memoryBound(agent::BaseAgent* agent);

    // A producer thread's slot (defined with the pool's code).
    struct Producer;

private:
    // The thread body.
    void* run(apr_thread_t* thread, void* argument) override;
    void runSenderThread();
    // One reconnect attempt per reconnect interval until the channel is up or the pool stops.
    void reconnectLoop();
    // Waits until a committed record is there, the pool stops, a flush is requested or the channel is down;
    // sends staged bytes that waited longer than the send interval. Sleeps until woken when nothing is
    // staged or pending.
    void waitForFilledBuffers();
    // Announces the sleep and sleeps until woken, unless something to do turned up meanwhile.
    void sleepUntilWoken();
    // After a pass that moved few records while few blocks are in use: waits the gather time (or until rung).
    void gatherAfterPass();
    // Wakes the thread when it sleeps (after a chain was queued).
    void wakeIfSleeping() {
        if (m_sleeping.load(std::memory_order_seq_cst) &&
            m_sleeping.exchange(false, std::memory_order_seq_cst)) {
            m_doorbell.ring();
        }
    }

    // ---- producers
    // The calling thread's slot: found in its thread-local list of pools, else taken (takeProducer).
    Producer* producer();
    Producer* takeProducer();
    // Gives a slot's free blocks back to the stock and frees the slot (its queue stays for the taker).
    void releaseProducer(Producer* slot);
    // Blocks whose lines a request fetches for writing ahead of their use, and the bytes of each.
    static constexpr uint32_t kPrefetchBlocks = 4;
    static constexpr size_t kPrefetchBytes = 256;
    void prefetchForWriting(const agent::communication::EventBuffer* block) const;
    // Fills the slot's empty cache with a batch of free blocks; their number, 0 when there is none.
    uint32_t refill(Producer* slot);
    // Adds the slot's unreported requests to the blocks in use.
    void reportInUse(Producer* slot);
    // Whether a path start may take a block: blocks in use not above the threshold.
    bool admitPathStart(Producer* slot);
    // Puts an ended chain on the calling thread's queue; ordered: advances the epoch around it.
    void queueChain(agent::communication::EventBuffer* head, bool ordered);
    // Appends node to the slot's queue.
    static void queueNode(Producer& slot, agent::communication::EventBuffer* node);
    // The end of a thread that took slots: gives them back to their pools that still live. entries is the
    // thread's list of its slots.
    static void releaseThreadProducers(void* entries);
    // Once per process: the key whose destructor calls releaseThreadProducers.
    static void makeThreadKey();

    // ---- stacks of batches of free blocks (the common stock and each slot's returned blocks): lock-free.
    // A batch is its first block (the head), whose data area holds the handles of the others; the batches
    // are linked through m_batchBelow; the top carries a count of changes against a batch taken and put back
    // between a look and a claim.
    struct BatchStack {
        // The head of the top batch (index + 1, 0 when empty) in the low 32 bits, the count of changes in the
        // high 32 bits.
        std::atomic<uint64_t> m_top{0};
        // Blocks on the stack (briefly off while a change is under way).
        std::atomic<int32_t> m_blocks{0};
    };
    static constexpr uint32_t kBatchIndexBits = 21;
    static constexpr uint32_t kBatchIndexMask = (1u << kBatchIndexBits) - 1;
    static_assert(kMaxBufferCount < kBatchIndexMask, "a batch entry holds a block index + 1");
    // Pushes a batch whose head holds its other handles.
    void pushBatch(BatchStack& stack, agent::communication::EventBuffer* head, uint32_t length);
    // Pushes count blocks by handle in batches of up to the batch size, the last ones on top.
    void pushHandles(BatchStack& stack, const uint32_t* handles, uint32_t count);
    // Pops the top batch into handles (its head first); its length, 0 when the stack is empty.
    uint32_t popHandles(BatchStack& stack, uint32_t* handles);
    // Moves every batch of from onto to; returns the blocks moved.
    uint32_t moveBatches(BatchStack& from, BatchStack& to);
    // A batch for slot from the stock, else from the never-used region, else from another slot's returned
    // blocks; its length, 0 when there is none.
    uint32_t takeFromStock(Producer* slot, uint32_t* handles);
    // A batch of blocks never handed out yet, the lowest address next (last); its length, 0 when none is left.
    uint32_t takeNeverUsed(uint32_t* handles);
    // A batch from another slot's returned blocks (the stock being empty), the rest of them to the stock.
    uint32_t stealHandles(Producer* thief, uint32_t* handles);
    // Blocks by index (the stacks' links) and by handle (offset in units of the header's alignment: a
    // shift, no division).
    static constexpr size_t kHandleUnit = alignof(void*);
    uint32_t indexOf(const agent::communication::EventBuffer* block) const {
        return static_cast<uint32_t>(static_cast<size_t>(reinterpret_cast<const uint8_t*>(block) - m_memory) /
                                     m_stride);
    }
    agent::communication::EventBuffer* blockAt(uint32_t index) const {
        return reinterpret_cast<agent::communication::EventBuffer*>(m_memory +
                                                                    static_cast<size_t>(index) * m_stride);
    }
    uint32_t handleOf(const agent::communication::EventBuffer* block) const {
        return static_cast<uint32_t>(static_cast<size_t>(reinterpret_cast<const uint8_t*>(block) - m_memory) /
                                     kHandleUnit);
    }
    agent::communication::EventBuffer* blockOfHandle(uint32_t handle) const {
        return reinterpret_cast<agent::communication::EventBuffer*>(m_memory +
                                                                    static_cast<size_t>(handle) * kHandleUnit);
    }

    // ---- taker side (under the taker lock)
    // Whether a chain is queued (for the sleep decision: sequentially consistent loads).
    bool hasQueuedChains() const;
    static bool hasChains(const Producer& slot, std::memory_order order);
    // The slot's oldest queued chain that can be taken, or null; takeFront takes it off the queue. The newest
    // chain of a queue only with takeNewest or when the pass took none of the slot yet (else heldBack, when
    // given, is set).
    static agent::communication::EventBuffer* frontOf(Producer& slot, bool takeNewest, bool* heldBack = nullptr);
    static void takeFront(Producer& slot);
    // The epoch a queued chain counts with: never below the one of the slot's chain before it.
    static uint32_t effectiveMark(const Producer& slot, const agent::communication::EventBuffer* head);
    // Lists the slots with queued chains (m_active); sweeps the blocks returned to given-back slots.
    void findActiveSlots();
    // Moves committed records into the staging buffer (sending it whenever the next block does not fit);
    // with sendNow sends what is staged at the end. deadline (monotonic micros, 0: none) bounds the pass.
    // takeNewest (implied by sendNow) takes the newest chain of every queue too. The caller holds the taker
    // lock.
    void stageFilledBuffers(bool sendNow, bool ignoreStopping, int64_t deadline, bool takeNewest);
    // Stages the queued chains in epoch order; false when the deadline or stopping ended it early.
    bool stageQueued(bool ignoreStopping, int64_t deadline, bool takeNewest);
    // Writes the staging buffer through the send strategy; raises std::runtime_error when that failed (the
    // staged records are then counted as lost).
    void sendStagingBuffer();
    // Counts records as lost and tells the buffer listener, so that the Collector hears of them.
    void countLost(uint64_t count);
    // Recycles every queued chain without sending it (committed ones counted as lost).
    void dropFilledBuffers();
    // Stages (or recycles) one chain of slot.
    void moveChain(agent::communication::EventBuffer* head, Producer* slot);
    // Hands a sent block's lines over to the shared cache.
    void demote(const agent::communication::EventBuffer* block) const;
    // Returns the blocks from block on: to the listener (made fresh) when it has records waiting, else freed
    // for slot, a batch at a time (returnBatch).
    void recycleChain(agent::communication::EventBuffer* block, Producer* slot);
    void recycle(agent::communication::EventBuffer* block, Producer* slot);
    // Counts the blocks freed for slot as free and gives them to it (up to its share of the pool) or to the
    // stock.
    void returnBatch(Producer& slot);
    // Returns the partial batches of the active slots.
    void returnRecycled();
    void flushLocked(int64_t timeoutMicros);
    void sampleUsage(int64_t now);
    bool stagedForTooLong(int64_t now) const;
    // Blocks in use now: the common count and what the slots have not reported yet.
    int64_t blocksInUse() const;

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
    // This pool's number in the process (never reused), the key of the threads' lists of their slots.
    const uint64_t m_id;
    uint8_t* m_memory;
    size_t m_stride;
    uint32_t m_count;
    uint32_t m_threshold;
    uint32_t m_saturationPercent;
    uint32_t m_batch;
    // A producer adds its requests to the blocks in use once per this many (a path start near the
    // threshold counts the rest).
    uint32_t m_reportEvery;
    // The slots, in chunks of kProducerChunk made as the claims of slots reach them (the memory of the slots
    // no thread ever claimed stays untouched): slot i is element i % kProducerChunk of chunk i /
    // kProducerChunk. The first chunk is made with the pool; a chunk is made under the registry lock before
    // any of its slots is claimed, and so before m_producerEnd passes it. Slot 0 is shared by the threads
    // that found no slot of their own.
    static constexpr uint32_t kProducerChunk = 64;
    std::unique_ptr<std::atomic<Producer*>[]> m_producerChunks;
    static_assert(kMaxProducers % kProducerChunk == 0, "the slots fill whole chunks");
    // Slot i, whose chunk was made (i below m_producerEnd, or a claim's chunk).
    Producer& slotAt(uint32_t i) const;
    // Per block, while it heads a batch on a stack: the batch below it (index + 1, 0 for none) in the low
    // kBatchIndexBits bits, the batch's length above them.
    std::unique_ptr<std::atomic<uint32_t>[]> m_batchBelow;
    std::unique_ptr<agent::communication::ByteBuffer> m_staging;
    util::Counter m_statistics;
    // Wakes the thread: rung by shutdown, requestFlush, wake and the producer that finds it sleeping.
    util::Doorbell m_doorbell;
    util::Condition m_exited;
    util::NonReentrantAtomicLock m_takerLock;
    std::unique_ptr<util::AprThread> m_thread;
    Timing m_timing;

    // Producer side, rarely written.
    std::atomic<bool> m_saturationReported;
    std::atomic<bool> m_saturationToLog;
    std::atomic<uint64_t> m_refusedEmpty;
    std::atomic<uint64_t> m_refusedSaturation;
    std::atomic<uint64_t> m_oversized;
    std::atomic<uint64_t> m_reverted;
    // Slots in use and one past the highest slot ever taken.
    std::atomic<uint32_t> m_ownedProducers;
    std::atomic<uint32_t> m_producerEnd;

    // Taker side (under the taker lock).
    std::atomic<uint64_t> m_lost;
    uint32_t m_stagedRecords;
    int64_t m_lastSend;
    int64_t m_lastSample;
    // Staged bytes up to the end of the last whole record.
    uint32_t m_stagedWhole;
    // The slots with queued chains in the running pass.
    std::unique_ptr<uint32_t[]> m_active;
    uint32_t m_activeCount;
    // Records the thread's last pass moved.
    uint32_t m_movedInPass;

    // Thread control.
    std::atomic<bool> m_stopping;
    std::atomic<bool> m_threadDone;
    std::atomic<bool> m_dropOnReconnect;
    std::atomic<int64_t> m_requestedFlush;
    std::atomic<uint64_t> m_idleSleeps;
    std::atomic<uint64_t> m_sendPasses;

    // Lines of their own, read on every commit or changed once per batch.
    // The common stock of free blocks.
    alignas(64) BatchStack m_stock;
    // Blocks on the slots' stacks of returned blocks (a look before another slot's are taken).
    std::atomic<int32_t> m_returnedBlocks;
    // Blocks handed out from the never-used region (the blocks from this number on were never handed out).
    std::atomic<uint32_t> m_neverUsed;
    // Blocks handed out and not yet freed, less what the slots have not reported yet.
    alignas(64) std::atomic<int64_t> m_inUse;
    // Advanced around the commits that order the stream; read by every commit.
    alignas(64) std::atomic<uint32_t> m_epoch;
    // Set by the thread before it sleeps without a time limit; cleared by the producer that wakes it. Read by
    // every commit: on a line of its own, which the thread writes only when it goes to sleep.
    alignas(64) std::atomic<bool> m_sleeping;
    alignas(64) int64_t m_sendInterval;
    int64_t m_wait;
};

}  // namespace shared
}  // namespace technology
