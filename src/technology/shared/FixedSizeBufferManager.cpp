#include "technology/shared/FixedSizeBufferManager.h"

#include <apr_time.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/BufferListener.h"
#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "agent/communication/SendStrategy.h"
#include "metrics/CpuConsumption.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Signal.h"

namespace technology {
namespace shared {

using agent::communication::EventBuffer;

static_assert(alignof(EventBuffer) == alignof(void*), "block handles count in units of the header's alignment");

// A producer thread's slot. The owner's lines are written by the owning thread on every request and commit
// and read by the taker once per pass; the returned blocks are pushed by the taker and popped by the owner a
// batch at a time; the taker's line is touched only under the taker lock.
//
// The queue of committed and reverted chains is an intrusive list in the order of the commits, linked through
// EventBuffer::queueNext: a committing thread swaps its chain in as the tail and links it behind the old tail
// (so threads sharing the slot may commit at the same time), the taker takes chains from the front and never
// writes into a chain of the list but the newest one, behind which it queues the slot's stub when it takes
// every chain (so that the newest can be taken too). Free blocks travel as handles, never linked through
// their own headers: the taker only reads the blocks of the records it sends, so a block comes back to its
// producer without a line the taker wrote.
struct alignas(64) FixedSizeBufferManager::Producer {
    enum State : int32_t { kFree = 0, kOwned = 1, kShared = 2 };

    Producer() {
        m_stub.setQueueNext(nullptr);
        m_tail.store(&m_stub, std::memory_order_relaxed);
        m_head.store(&m_stub, std::memory_order_relaxed);
    }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // ---- the owner's lines
    // The newest queued chain, or the stub.
    std::atomic<EventBuffer*> m_tail{nullptr};
    // Blocks handed out and not yet added to the pool's count of blocks in use.
    std::atomic<uint32_t> m_unreported{0};
    std::atomic<int32_t> m_state{kFree};
    // The free blocks that only the owner takes from, as handles; the next one last.
    uint32_t m_cachedCount = 0;
    uint32_t m_cached[kMaxBatch];

    // ---- freed blocks of the owner's records, the most recently freed batch on top
    alignas(64) BatchStack m_returned;

    // ---- the taker's line
    // The next chain to take, or the stub when none is left (atomic: the thread looks at it outside the lock).
    alignas(64) std::atomic<EventBuffer*> m_head{nullptr};
    // The epoch of the last chain taken (the epochs of one slot's chains are taken as never going down).
    uint32_t m_lastMark = 0;
    // Chains taken in the running pass.
    uint32_t m_takenInPass = 0;
    // Blocks freed in this pass, in the order they were freed.
    uint32_t m_recycledCount = 0;
    uint32_t m_recycled[kMaxBatch];
    // Stands in the queue once the taker took every chain: a header without data.
    EventBuffer m_stub;
};

inline FixedSizeBufferManager::Producer& FixedSizeBufferManager::slotAt(uint32_t i) const {
    return m_producerChunks[i / kProducerChunk].load(std::memory_order_acquire)[i % kProducerChunk];
}

namespace {

using Producer = FixedSizeBufferManager::Producer;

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

// Epochs wrap: a before b when b is less than half the range ahead.
bool epochBefore(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

// ---- the threads' slots
// Every thread keeps the slots it took in a few pools (found by the pool's number, which is never reused, so
// that an entry of a deleted pool never matches), and the number of the pool whose shared slot it uses for
// want of a slot or an entry. A thread that took a slot gives it back when it ends (the key's destructor),
// through the registry of live pools, so that a pool deleted meanwhile is never touched.
constexpr int kThreadSlots = 4;

struct ThreadSlot {
    uint64_t m_pool;
    Producer* m_slot;
};

struct ThreadSlots {
    ThreadSlot m_entries[kThreadSlots];
    uint64_t m_sharedPool;
    bool m_keySet;
};

thread_local ThreadSlots t_slots;

// The live pools, under g_registryLock: a leaf lock (nothing else is taken under it), which a forked child
// makes anew (its holder may have been another thread of the parent).
constexpr int kRegisteredPools = 64;

struct RegisteredPool {
    uint64_t m_id;
    FixedSizeBufferManager* m_pool;
};

pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;
RegisteredPool g_registered[kRegisteredPools];
std::atomic<uint64_t> g_nextPoolId{1};
pthread_once_t g_threadKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_threadKey;
bool g_threadKeyMade = false;

// Deletes the key when the library goes (a later thread end must not call into unmapped code).
struct ThreadKeyOwner {
    ~ThreadKeyOwner() {
        if (g_threadKeyMade) {
            pthread_key_delete(g_threadKey);
            g_threadKeyMade = false;
        }
    }
} g_threadKeyOwner;

class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(&g_registryLock); }
    ~RegistryLock() { pthread_mutex_unlock(&g_registryLock); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// Under the registry lock.
FixedSizeBufferManager* registeredPool(uint64_t id) {
    for (const RegisteredPool& registered : g_registered) {
        if (registered.m_id == id) {
            return registered.m_pool;
        }
    }
    return nullptr;
}

}  // namespace

void FixedSizeBufferManager::releaseThreadProducers(void* entries) {
    ThreadSlots* slots = static_cast<ThreadSlots*>(entries);
    try {
        RegistryLock lock;
        for (ThreadSlot& entry : slots->m_entries) {
            FixedSizeBufferManager* pool = entry.m_pool != 0 ? registeredPool(entry.m_pool) : nullptr;
            if (pool != nullptr) {
                pool->releaseProducer(entry.m_slot);
            }
            entry.m_pool = 0;
            entry.m_slot = nullptr;
        }
        slots->m_sharedPool = 0;
        slots->m_keySet = false;
    } catch (...) {
        // A thread's end never fails.
    }
}

namespace {

// In a forked child: the registry lock may have been held by another thread of the parent.
void reinitializeRegistryInChild() {
    pthread_mutex_init(&g_registryLock, nullptr);
}

}  // namespace

void FixedSizeBufferManager::makeThreadKey() {
    g_threadKeyMade = pthread_key_create(&g_threadKey, &FixedSizeBufferManager::releaseThreadProducers) == 0;
    pthread_atfork(nullptr, nullptr, &reinitializeRegistryInChild);
}

// ---- construction

uint64_t FixedSizeBufferManager::memoryBound(agent::BaseAgent* agent) {
    const agent::Configuration* configuration = agent->getConfiguration();
    return configuration != nullptr && configuration->getEventBufferMemory() > 0
               ? static_cast<uint64_t>(configuration->getEventBufferMemory())
               : kMaxBlockMemory;
}

uint64_t FixedSizeBufferManager::blockStride(uint32_t bufferSize) {
    const uint64_t align = alignof(EventBuffer);
    const uint64_t bytes = static_cast<uint64_t>(sizeof(EventBuffer)) + bufferSize;
    return (bytes + align - 1) / align * align;
}

FixedSizeBufferManager::Settings FixedSizeBufferManager::validateSettings(int32_t saturationPercent,
                                                                          int32_t bufferSize,
                                                                          int32_t bufferCount, util::Log* log,
                                                                          uint64_t maxBlockMemory) {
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
    if (bufferSize < static_cast<int32_t>(kMinBufferSize) ||
        bufferSize > static_cast<int32_t>(kMaxBufferSize)) {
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
    const uint64_t bound = maxBlockMemory < kMaxBlockMemory ? maxBlockMemory : kMaxBlockMemory;
    if (static_cast<uint64_t>(count) * stride > bound) {
        const int64_t capped = bound / stride > 0 ? static_cast<int64_t>(bound / stride) : 1;
        warn("buffer count", count, capped);
        count = capped;
    }
    settings.m_bufferCount = static_cast<uint32_t>(count);
    return settings;
}

FixedSizeBufferManager::FixedSizeBufferManager(agent::BaseAgent* agent,
                                               agent::communication::SendStrategy* sendStrategy,
                                               int32_t saturationPercent, int32_t bufferSize,
                                               int32_t bufferCount, BlockAllocator allocator)
    : BufferManager(sendStrategy, validateSettings(saturationPercent, bufferSize, bufferCount, agent->getLog(),
                                                   memoryBound(agent))
                                      .m_bufferSize),
      AgentLogging(agent),
      m_agent(agent),
      m_aprPool(agent->getPool(), kPoolName),
      m_debugFlags(nullptr),
      m_id(g_nextPoolId.fetch_add(1, std::memory_order_relaxed)),
      m_memory(nullptr),
      m_stride(0),
      m_count(0),
      m_threshold(0),
      m_saturationPercent(0),
      m_batch(1),
      m_reportEvery(1),
      m_statistics(m_aprPool.get()),
      m_exited(m_aprPool.get()),
      m_takerLock(m_aprPool.get(), kTakerLockName),
      m_saturationReported(false),
      m_saturationToLog(false),
      m_refusedEmpty(0),
      m_refusedSaturation(0),
      m_oversized(0),
      m_reverted(0),
      m_ownedProducers(0),
      m_producerEnd(1),
      m_lost(0),
      m_stagedRecords(0),
      m_lastSend(0),
      m_lastSample(0),
      m_stagedWhole(0),
      m_activeCount(0),
      m_movedInPass(0),
      m_stopping(false),
      m_threadDone(false),
      m_dropOnReconnect(false),
      m_requestedFlush(0),
      m_idleSleeps(0),
      m_sendPasses(0),
      m_returnedBlocks(0),
      m_neverUsed(0),
      m_inUse(0),
      m_epoch(0),
      m_sleeping(false),
      m_sendInterval(m_timing.m_sendInterval),
      m_wait(m_timing.m_wait) {
    const Settings settings =
        validateSettings(saturationPercent, bufferSize, bufferCount, nullptr, memoryBound(agent));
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
        logMessage(
            util::Log::kSevere,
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
    // A batch's head holds the handles of the other blocks in its data area.
    uint32_t capacity = 1 + settings.m_bufferSize / sizeof(uint32_t);
    capacity = capacity > kMaxBatch ? kMaxBatch : capacity;
    m_batch = m_count / 128;
    m_batch = m_batch < 1 ? 1 : (m_batch > capacity ? capacity : m_batch);
    m_reportEvery = m_batch > 1 ? 4 * m_batch : 1;
    try {
        m_producerChunks.reset(new std::atomic<Producer*>[kMaxProducers / kProducerChunk]);
        for (uint32_t chunk = 0; chunk < kMaxProducers / kProducerChunk; ++chunk) {
            m_producerChunks[chunk].store(nullptr, std::memory_order_relaxed);
        }
        m_batchBelow.reset(new std::atomic<uint32_t>[m_count]);
        m_active.reset(new uint32_t[kMaxProducers]);
        m_staging.reset(new agent::communication::ByteBuffer(kStagingCapacity));
        m_producerChunks[0].store(new Producer[kProducerChunk], std::memory_order_release);
    } catch (...) {
        std::free(m_memory);
        throw;
    }
    slotAt(0).m_state.store(Producer::kShared, std::memory_order_relaxed);
    // Nothing here touches a block (or its entry of m_batchBelow): the blocks are handed out from the
    // never-used region, the lowest addresses first, and a producer makes each fresh when it takes it.
    pthread_once(&g_threadKeyOnce, &FixedSizeBufferManager::makeThreadKey);
    RegistryLock lock;
    for (RegisteredPool& registered : g_registered) {
        if (registered.m_pool == nullptr) {
            registered.m_id = m_id;
            registered.m_pool = this;
            break;
        }
    }
}

FixedSizeBufferManager::~FixedSizeBufferManager() {
    try {
        {
            // Threads that end from now on leave their slots alone.
            RegistryLock lock;
            for (RegisteredPool& registered : g_registered) {
                if (registered.m_pool == this) {
                    registered.m_id = 0;
                    registered.m_pool = nullptr;
                }
            }
        }
        if (!m_stopping.load(std::memory_order_acquire) || m_thread != nullptr) {
            shutdown();
        }
        util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
        dropFilledBuffers();
    } catch (...) {
        // Nothing may leave a destructor.
    }
    if (m_producerChunks) {
        for (uint32_t chunk = 0; chunk < kMaxProducers / kProducerChunk; ++chunk) {
            delete[] m_producerChunks[chunk].load(std::memory_order_relaxed);
        }
    }
    std::free(m_memory);
}

// ---- producers

FixedSizeBufferManager::Producer* FixedSizeBufferManager::producer() {
    ThreadSlots& slots = t_slots;
    if (slots.m_entries[0].m_pool == m_id) {
        return slots.m_entries[0].m_slot;
    }
    for (int i = 1; i < kThreadSlots; ++i) {
        if (slots.m_entries[i].m_pool == m_id) {
            const ThreadSlot found = slots.m_entries[i];
            slots.m_entries[i] = slots.m_entries[0];
            slots.m_entries[0] = found;
            return found.m_slot;
        }
    }
    if (slots.m_sharedPool == m_id) {
        return &slotAt(0);
    }
    return takeProducer();
}

FixedSizeBufferManager::Producer* FixedSizeBufferManager::takeProducer() {
    // Once per thread and pool: under the registry lock, which tells the live pools from the deleted ones.
    ThreadSlots& slots = t_slots;
    RegistryLock lock;
    int entry = -1;
    for (int i = 0; i < kThreadSlots && entry < 0; ++i) {
        if (slots.m_entries[i].m_pool == 0 || registeredPool(slots.m_entries[i].m_pool) == nullptr) {
            entry = i;
        }
    }
    Producer* slot = nullptr;
    if (entry >= 0 && g_threadKeyMade && registeredPool(m_id) == this) {
        for (uint32_t i = 1; i < kMaxProducers && slot == nullptr; ++i) {
            std::atomic<Producer*>& chunk = m_producerChunks[i / kProducerChunk];
            if (chunk.load(std::memory_order_relaxed) == nullptr) {
                // The first claim that reaches the chunk makes it (claims hold the registry lock).
                Producer* made = new (std::nothrow) Producer[kProducerChunk];
                if (made == nullptr) {
                    break;
                }
                chunk.store(made, std::memory_order_release);
            }
            Producer& candidate = slotAt(i);
            int32_t expected = Producer::kFree;
            if (candidate.m_state.load(std::memory_order_relaxed) == Producer::kFree &&
                candidate.m_state.compare_exchange_strong(expected, Producer::kOwned, std::memory_order_acquire)) {
                slot = &candidate;
                m_ownedProducers.fetch_add(1, std::memory_order_relaxed);
                uint32_t end = m_producerEnd.load(std::memory_order_relaxed);
                while (end < i + 1 &&
                       !m_producerEnd.compare_exchange_weak(end, i + 1, std::memory_order_release)) {
                }
            }
        }
    }
    if (slot == nullptr) {
        // No slot, no entry left for another live pool, or a pool the registry does not hold (its slots could
        // not be given back at the thread's end): the shared slot.
        slots.m_sharedPool = m_id;
        return &slotAt(0);
    }
    if (!slots.m_keySet) {
        slots.m_keySet = pthread_setspecific(g_threadKey, &slots) == 0;
    }
    slots.m_entries[entry] = slots.m_entries[0];
    slots.m_entries[0].m_pool = m_id;
    slots.m_entries[0].m_slot = slot;
    return slot;
}

void FixedSizeBufferManager::releaseProducer(Producer* slot) {
    if (slot == nullptr || slot == &slotAt(0)) {
        return;
    }
    reportInUse(slot);
    // Off the slot's books before they are pushed (a compiler fence): a forked child sees them in one place.
    uint32_t count = slot->m_cachedCount;
    count = count > kMaxBatch ? kMaxBatch : count;
    uint32_t handles[kMaxBatch];
    std::memcpy(handles, slot->m_cached, count * sizeof(uint32_t));
    slot->m_cachedCount = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pushHandles(m_stock, handles, count);
    m_returnedBlocks.fetch_sub(static_cast<int32_t>(moveBatches(slot->m_returned, m_stock)),
                               std::memory_order_relaxed);
    slot->m_state.store(Producer::kFree, std::memory_order_release);
    m_ownedProducers.fetch_sub(1, std::memory_order_relaxed);
}

void FixedSizeBufferManager::reportInUse(Producer* slot) {
    const uint32_t unreported = slot->m_unreported.load(std::memory_order_relaxed);
    if (unreported > 0) {
        m_inUse.fetch_add(unreported, std::memory_order_relaxed);
        slot->m_unreported.store(0, std::memory_order_relaxed);
    }
}

uint32_t FixedSizeBufferManager::refill(Producer* slot) {
    // With many producers each keeps fewer blocks at hand: all their batches together hold at most about a
    // sixteenth of the pool.
    const uint32_t owned = m_ownedProducers.load(std::memory_order_relaxed);
    uint32_t allowance = m_count / (16 * (owned > 0 ? owned : 1));
    allowance = allowance < 1 ? 1 : (allowance > m_batch ? m_batch : allowance);
    uint32_t* handles = slot->m_cached;
    BatchStack* source = &slot->m_returned;
    uint32_t count = 0;
    if (static_cast<uint32_t>(slot->m_returned.m_top.load(std::memory_order_relaxed)) != 0) {
        count = popHandles(slot->m_returned, handles);
        m_returnedBlocks.fetch_sub(static_cast<int32_t>(count), std::memory_order_relaxed);
    }
    if (count == 0) {
        source = &m_stock;
        count = takeFromStock(slot, handles);
    }
    for (uint32_t ahead = 0; ahead < kPrefetchBlocks && ahead < count; ++ahead) {
        prefetchForWriting(blockOfHandle(handles[count - 1 - ahead]));
    }
    if (count > allowance) {
        // The most recently freed ones (at the end) stay.
        const uint32_t rest = count - allowance;
        uint32_t returned[kMaxBatch];
        std::memcpy(returned, handles, rest * sizeof(uint32_t));
        std::memmove(handles, handles + rest, allowance * sizeof(uint32_t));
        count = allowance;
        pushHandles(*source, returned, rest);
        if (source == &slot->m_returned) {
            m_returnedBlocks.fetch_add(static_cast<int32_t>(rest), std::memory_order_relaxed);
        }
    }
    return count;
}

uint32_t FixedSizeBufferManager::takeFromStock(Producer* slot, uint32_t* handles) {
    uint32_t count = popHandles(m_stock, handles);
    if (count == 0) {
        count = takeNeverUsed(handles);
    }
    if (count == 0) {
        count = stealHandles(slot, handles);
    }
    return count;
}

uint32_t FixedSizeBufferManager::takeNeverUsed(uint32_t* handles) {
    uint32_t first = m_neverUsed.load(std::memory_order_relaxed);
    uint32_t count;
    do {
        if (first >= m_count) {
            return 0;
        }
        count = m_count - first < m_batch ? m_count - first : m_batch;
    } while (!m_neverUsed.compare_exchange_weak(first, first + count, std::memory_order_relaxed));
    // The next one last: the lowest address is taken first.
    for (uint32_t i = 0; i < count; ++i) {
        handles[i] = handleOf(blockAt(first + count - 1 - i));
    }
    return count;
}

uint32_t FixedSizeBufferManager::stealHandles(Producer* thief, uint32_t* handles) {
    if (m_returnedBlocks.load(std::memory_order_relaxed) <= 0) {
        return 0;
    }
    const uint32_t end = m_producerEnd.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < end; ++i) {
        Producer* slot = &slotAt(i);
        if (slot == thief || static_cast<uint32_t>(slot->m_returned.m_top.load(std::memory_order_relaxed)) == 0) {
            continue;
        }
        const uint32_t moved = moveBatches(slot->m_returned, m_stock);
        m_returnedBlocks.fetch_sub(static_cast<int32_t>(moved), std::memory_order_relaxed);
        const uint32_t count = popHandles(m_stock, handles);
        if (count > 0) {
            return count;
        }
    }
    return 0;
}

bool FixedSizeBufferManager::admitPathStart(Producer* slot) {
    reportInUse(slot);
    int64_t inUse = m_inUse.load(std::memory_order_relaxed);
    if (inUse <= static_cast<int64_t>(m_threshold)) {
        // The other slots may hold up to a batch less one each that they have not reported yet: near the
        // threshold they are counted.
        const int64_t unreported =
            static_cast<int64_t>(m_reportEvery - 1) * m_ownedProducers.load(std::memory_order_relaxed);
        if (inUse + unreported > static_cast<int64_t>(m_threshold)) {
            inUse = blocksInUse();
        }
    }
    if (inUse > static_cast<int64_t>(m_threshold)) {
        if (!m_saturationReported.exchange(true, std::memory_order_relaxed)) {
            // Logged by the pool's thread: the producer takes no lock.
            m_saturationToLog.store(true, std::memory_order_relaxed);
        }
        m_refusedSaturation.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (m_saturationReported.load(std::memory_order_relaxed)) {
        m_saturationReported.store(false, std::memory_order_relaxed);
    }
    return true;
}

void FixedSizeBufferManager::prefetchForWriting(const EventBuffer* block) const {
#if defined(__x86_64__) || defined(__i386__)
    // PREFETCHW (a no-op where the processor lacks it): the line comes for writing, not merely for reading.
    const char* bytes = reinterpret_cast<const char*>(block);
    const size_t size = m_stride < kPrefetchBytes ? m_stride : kPrefetchBytes;
    for (size_t offset = 0; offset < size; offset += 64) {
        __asm__ volatile("prefetchw %0" : : "m"(bytes[offset]));
    }
    __asm__ volatile("prefetchw %0" : : "m"(bytes[size - 1]));
#else
    (void)block;
#endif
}

EventBuffer* FixedSizeBufferManager::requestBuffer(int32_t eventType) {
    Producer* slot = producer();
    if (eventType == kStartRootPathType && !admitPathStart(slot)) {
        return nullptr;
    }
    uint32_t handle;
    if (slot == &slotAt(0)) {
        // Threads without a slot of their own take each block from the stock.
        uint32_t handles[kMaxBatch];
        const uint32_t count = takeFromStock(slot, handles);
        if (count == 0) {
            m_refusedEmpty.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        handle = handles[count - 1];
        pushHandles(m_stock, handles, count - 1);
        m_inUse.fetch_add(1, std::memory_order_relaxed);
    } else {
        uint32_t count = slot->m_cachedCount;
        if (count == 0) {
            count = refill(slot);
            if (count == 0) {
                m_refusedEmpty.fetch_add(1, std::memory_order_relaxed);
                return nullptr;
            }
        }
        handle = slot->m_cached[count - 1];
        // Taken before it counts as taken (a compiler fence): a child forked between the two gives the block
        // back instead of losing it.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        slot->m_cachedCount = count - 1;
        // A later block's lines were last read on the taker's processor: fetched for writing ahead of their
        // use, so that their transfer overlaps the writing of the records before it.
        if (count > kPrefetchBlocks) {
            prefetchForWriting(blockOfHandle(slot->m_cached[count - 1 - kPrefetchBlocks]));
        }
        const uint32_t unreported = slot->m_unreported.load(std::memory_order_relaxed) + 1;
        if (unreported >= m_reportEvery) {
            m_inUse.fetch_add(unreported, std::memory_order_relaxed);
            slot->m_unreported.store(0, std::memory_order_relaxed);
        } else {
            slot->m_unreported.store(unreported, std::memory_order_relaxed);
        }
    }
    // The block's lines were last read by the taker, never written: made fresh here, with stores only.
    EventBuffer* block = blockOfHandle(handle);
    block->initBlock(this);
    return block;
}

inline bool FixedSizeBufferManager::debugEvents() const {
    const agent::DebugFlags* flags = m_debugFlags;
    return flags != nullptr && flags->debugEventsNative.get();
}

bool FixedSizeBufferManager::releaseBuffer(EventBuffer* head) {
    if (head == nullptr) {
        return false;
    }
    if (debugEvents() && isLoggable(util::Log::kDebug)) {
        logMessage(util::Log::kDebug, "releasing event type %u of size %u",
                   static_cast<unsigned>(head->firstInt()), static_cast<unsigned>(head->recordLength()));
    }
    if (!head->sealRecord()) {
        m_oversized.fetch_add(1, std::memory_order_relaxed);
        head->clearChain();
        endChain(head, false, [this, head](bool) { queueChain(head, false); });
        return false;
    }
    endChain(head, true, [this, head](bool observed) {
        // The type is the low byte of the sealed head.
        queueChain(head, observed || head->data()[3] == kEndOfStreamType);
    });
    return true;
}

void FixedSizeBufferManager::revertBuffer(EventBuffer* head) {
    if (head == nullptr) {
        return;
    }
    m_reverted.fetch_add(1, std::memory_order_relaxed);
    head->clearChain();
    endChain(head, false, [this, head](bool) { queueChain(head, false); });
}

void FixedSizeBufferManager::queueChain(EventBuffer* head, bool ordered) {
    // An ordered chain takes an epoch of its own: every commit before it saw an earlier one, every commit
    // after it (once its observers published it) sees a later one.
    const uint32_t mark = ordered ? m_epoch.fetch_add(1, std::memory_order_acq_rel) + 1
                                  : m_epoch.load(std::memory_order_acquire);
    head->setPoolMark(mark);
    queueNode(*producer(), head);
    if (ordered) {
        m_epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    wakeIfSleeping();
}

void FixedSizeBufferManager::queueNode(Producer& slot, EventBuffer* node) {
    node->setQueueNext(nullptr);
    // Sequentially consistent, which costs nothing more on x86 (the exchange is a locked instruction either
    // way): see sleepUntilWoken.
    EventBuffer* previous = slot.m_tail.exchange(node, std::memory_order_seq_cst);
    previous->setQueueNext(node);
}

EventBuffer* FixedSizeBufferManager::frontOf(Producer& slot, bool takeNewest, bool* heldBack) {
    EventBuffer* stub = &slot.m_stub;
    EventBuffer* head = slot.m_head.load(std::memory_order_relaxed);
    EventBuffer* next = head->queueNext();
    if (head == stub) {
        if (next == nullptr) {
            return nullptr;
        }
        slot.m_head.store(next, std::memory_order_relaxed);
        head = next;
        next = head->queueNext();
    }
    if (next != nullptr) {
        return head;
    }
    // The newest chain: it can be taken once the stub stands behind it. A committing thread that swapped in
    // its chain and has not linked it yet is left to finish. A pass that took chains of this slot leaves the
    // newest to the next one: a producer in the midst of committing is not chased chain by chain (queueing
    // the stub takes its queue's line from it).
    if (slot.m_tail.load(std::memory_order_acquire) != head) {
        return nullptr;
    }
    if (!takeNewest && slot.m_takenInPass > 0) {
        if (heldBack != nullptr) {
            *heldBack = true;
        }
        return nullptr;
    }
    queueNode(slot, stub);
    return head->queueNext() != nullptr ? head : nullptr;
}

void FixedSizeBufferManager::takeFront(Producer& slot) {
    slot.m_head.store(slot.m_head.load(std::memory_order_relaxed)->queueNext(), std::memory_order_relaxed);
}

// ---- stacks of batches

void FixedSizeBufferManager::pushBatch(BatchStack& stack, EventBuffer* first, uint32_t length) {
    const uint32_t index = indexOf(first);
    uint64_t top = stack.m_top.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        m_batchBelow[index].store(static_cast<uint32_t>(top) | (length << kBatchIndexBits),
                                  std::memory_order_relaxed);
        next = (static_cast<uint64_t>(index) + 1) | (((top >> 32) + 1) << 32);
    } while (!stack.m_top.compare_exchange_weak(top, next, std::memory_order_release, std::memory_order_relaxed));
    stack.m_blocks.fetch_add(static_cast<int32_t>(length), std::memory_order_relaxed);
}

void FixedSizeBufferManager::pushHandles(BatchStack& stack, const uint32_t* handles, uint32_t count) {
    for (uint32_t at = 0; at < count; at += m_batch) {
        const uint32_t length = count - at < m_batch ? count - at : m_batch;
        EventBuffer* head = blockOfHandle(handles[at]);
        std::memcpy(head->data(), handles + at + 1, (length - 1) * sizeof(uint32_t));
        pushBatch(stack, head, length);
    }
}

uint32_t FixedSizeBufferManager::popHandles(BatchStack& stack, uint32_t* handles) {
    uint64_t top = stack.m_top.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t first = static_cast<uint32_t>(top);
        if (first == 0) {
            return 0;
        }
        // Read before the claim: the batch may be taken meanwhile, which the change count tells.
        const uint32_t entry = m_batchBelow[first - 1].load(std::memory_order_relaxed);
        const uint64_t next = (entry & kBatchIndexMask) | (((top >> 32) + 1) << 32);
        if (stack.m_top.compare_exchange_weak(top, next, std::memory_order_acquire, std::memory_order_acquire)) {
            uint32_t length = entry >> kBatchIndexBits;
            length = length < 1 ? 1 : (length > m_batch ? m_batch : length);
            stack.m_blocks.fetch_sub(static_cast<int32_t>(length), std::memory_order_relaxed);
            EventBuffer* head = blockAt(first - 1);
            handles[0] = handleOf(head);
            std::memcpy(handles + 1, head->data(), (length - 1) * sizeof(uint32_t));
            return length;
        }
    }
}

uint32_t FixedSizeBufferManager::moveBatches(BatchStack& from, BatchStack& to) {
    uint64_t top = from.m_top.load(std::memory_order_acquire);
    do {
        if (static_cast<uint32_t>(top) == 0) {
            return 0;
        }
    } while (!from.m_top.compare_exchange_weak(top, ((top >> 32) + 1) << 32, std::memory_order_acquire,
                                               std::memory_order_acquire));
    // Every batch that was on the stack is ours now.
    uint32_t moved = 0;
    for (uint32_t first = static_cast<uint32_t>(top); first != 0;) {
        const uint32_t entry = m_batchBelow[first - 1].load(std::memory_order_relaxed);
        const uint32_t length = entry >> kBatchIndexBits;
        pushBatch(to, blockAt(first - 1), length);
        moved += length;
        first = entry & kBatchIndexMask;
    }
    from.m_blocks.fetch_sub(static_cast<int32_t>(moved), std::memory_order_relaxed);
    return moved;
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
                logMessage(util::Log::kInfo, flag ? "Increased timeouts of EventSender"
                                                  : "Changing timeouts of EventSender to defaults");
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
                {
                    util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
                    m_sendPasses.fetch_add(1, std::memory_order_relaxed);
                    m_movedInPass = 0;
                    // A pass that ends in a send also takes the newest chain of each queue: left for the next
                    // pass, it would wait a whole send interval more.
                    const int64_t time = now();
                    stageFilledBuffers(false, false, 0, time - m_lastSend > m_sendInterval || time < m_lastSend);
                    if (stagedForTooLong(now())) {
                        sendStagingBuffer();
                    }
                }
                gatherAfterPass();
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
    while (!hasQueuedChains()) {
        const uint32_t seen = m_doorbell.sequence();
        if (m_stopping.load(std::memory_order_acquire) ||
            m_requestedFlush.load(std::memory_order_acquire) != 0 || !getSendStrategy()->isConnected()) {
            return;
        }
        // The staging buffer belongs to whoever holds the taker lock; when another thread holds it (a flush
        // sends), this one counts the bytes as staged and looks again after the send interval.
        bool staged = true;
        if (m_takerLock.tryLock()) {
            staged = m_staging->position() != 0;
            m_takerLock.unlock();
        }
        if (!staged) {
            if (cpu != nullptr) {
                cpu->updateCurrentThread();
            }
            sleepUntilWoken();
            continue;
        }
        // Staged bytes wait for the send interval: look again after one wait.
        if (m_doorbell.wait(seen, m_wait)) {
            return;
        }
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
        }
        util::AutoLock<util::NonReentrantAtomicLock> lock(m_takerLock);
        if (stagedForTooLong(now())) {
            sendStagingBuffer();
        }
    }
}

void FixedSizeBufferManager::gatherAfterPass() {
    const int64_t gather = m_timing.m_gather < m_wait ? m_timing.m_gather : m_wait;
    if (gather <= 0 || m_movedInPass >= m_count / 8 || blocksInUse() >= static_cast<int64_t>(m_count / 4)) {
        return;
    }
    const uint32_t seen = m_doorbell.sequence();
    if (!m_stopping.load(std::memory_order_acquire) && m_requestedFlush.load(std::memory_order_acquire) == 0) {
        m_doorbell.wait(seen, gather);
    }
}

void FixedSizeBufferManager::sleepUntilWoken() {
    const uint32_t seen = m_doorbell.sequence();
    // The announcement comes before the last look at the queues, and a producer queues its chain before it
    // reads the announcement (all sequentially consistent): either the look finds the chain, or the producer
    // finds the thread announced and wakes it.
    m_sleeping.store(true, std::memory_order_seq_cst);
    if (!m_stopping.load(std::memory_order_acquire) &&
        m_requestedFlush.load(std::memory_order_acquire) == 0 && getSendStrategy()->isConnected() &&
        !hasQueuedChains()) {
        m_idleSleeps.fetch_add(1, std::memory_order_relaxed);
        m_doorbell.wait(seen, util::Doorbell::kForever);
    }
    m_sleeping.store(false, std::memory_order_relaxed);
}

bool FixedSizeBufferManager::hasChains(const Producer& slot, std::memory_order order) {
    // Empty only while the stub is both the next to take and the newest.
    const EventBuffer* stub = &slot.m_stub;
    return slot.m_head.load(std::memory_order_relaxed) != stub || slot.m_tail.load(order) != stub;
}

bool FixedSizeBufferManager::hasQueuedChains() const {
    const uint32_t end = m_producerEnd.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < end; ++i) {
        const Producer& slot = slotAt(i);
        if (hasChains(slot, std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

bool FixedSizeBufferManager::stagedForTooLong(int64_t time) const {
    return m_staging->position() > 0 && (time - m_lastSend > m_sendInterval || time < m_lastSend);
}

int64_t FixedSizeBufferManager::blocksInUse() const {
    int64_t inUse = m_inUse.load(std::memory_order_relaxed);
    const uint32_t end = m_producerEnd.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < end; ++i) {
        inUse += slotAt(i).m_unreported.load(std::memory_order_relaxed);
    }
    return inUse < 0 ? 0 : (inUse > static_cast<int64_t>(m_count) ? static_cast<int64_t>(m_count) : inUse);
}

void FixedSizeBufferManager::sampleUsage(int64_t time) {
    if (time - m_lastSample <= m_timing.m_sampleInterval && time >= m_lastSample) {
        return;
    }
    m_statistics.add(blocksInUse());
    m_lastSample = time;
}

// ---- taker side

void FixedSizeBufferManager::findActiveSlots() {
    m_activeCount = 0;
    const uint32_t end = m_producerEnd.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < end; ++i) {
        Producer& slot = slotAt(i);
        slot.m_takenInPass = 0;
        if (hasChains(slot, std::memory_order_acquire)) {
            m_active[m_activeCount++] = i;
        } else if (static_cast<uint32_t>(slot.m_returned.m_top.load(std::memory_order_relaxed)) != 0 &&
                   slot.m_state.load(std::memory_order_relaxed) == Producer::kFree) {
            // A slot given back after the taker's last return of blocks to it: the blocks go to the stock.
            m_returnedBlocks.fetch_sub(static_cast<int32_t>(moveBatches(slot.m_returned, m_stock)),
                                       std::memory_order_relaxed);
        }
    }
}

uint32_t FixedSizeBufferManager::effectiveMark(const Producer& slot, const EventBuffer* head) {
    // A shared slot's committers may have read the epoch in another order than they queued.
    return epochBefore(head->poolMark(), slot.m_lastMark) ? slot.m_lastMark : head->poolMark();
}

bool FixedSizeBufferManager::stageQueued(bool ignoreStopping, int64_t deadline, bool takeNewest) {
    // The epoch first: every ordered chain of an epoch up to it is queued by now.
    const uint32_t epoch = m_epoch.load(std::memory_order_acquire);
    findActiveSlots();
    uint32_t moved = 0;
    for (;;) {
        // The earliest epoch among the oldest queued chains, up to the one read above; a newest chain left
        // for the next pass holds back every later epoch.
        bool any = false;
        uint32_t earliest = 0;
        bool limited = false;
        uint32_t limit = 0;
        for (uint32_t a = 0; a < m_activeCount; ++a) {
            Producer& slot = slotAt(m_active[a]);
            bool heldBack = false;
            const EventBuffer* head = frontOf(slot, takeNewest, &heldBack);
            if (head == nullptr) {
                if (heldBack) {
                    const uint32_t mark = effectiveMark(slot, slot.m_head.load(std::memory_order_relaxed));
                    if (!limited || epochBefore(mark, limit)) {
                        limit = mark;
                        limited = true;
                    }
                }
                continue;
            }
            const uint32_t mark = effectiveMark(slot, head);
            if (!epochBefore(epoch, mark) && (!any || epochBefore(mark, earliest))) {
                earliest = mark;
                any = true;
            }
        }
        if (!any || (limited && epochBefore(limit, earliest))) {
            return true;
        }
        for (uint32_t a = 0; a < m_activeCount; ++a) {
            Producer& slot = slotAt(m_active[a]);
            for (EventBuffer* head = frontOf(slot, takeNewest);
                 head != nullptr && effectiveMark(slot, head) == earliest; head = frontOf(slot, takeNewest)) {
                if (!ignoreStopping && m_stopping.load(std::memory_order_acquire)) {
                    return false;
                }
                // The clock is read for every 32nd record: often enough for the 50 ms samples and the
                // deadline.
                if ((moved & 31) == 0) {
                    const int64_t time = now();
                    if (deadline != 0 && moved > 0 && time >= deadline) {
                        return false;
                    }
                    sampleUsage(time);
                }
                slot.m_lastMark = earliest;
                ++slot.m_takenInPass;
                takeFront(slot);
                std::atomic_signal_fence(std::memory_order_seq_cst);
                moveChain(head, &slot);
                ++moved;
                ++m_movedInPass;
            }
        }
    }
}

void FixedSizeBufferManager::stageFilledBuffers(bool sendNow, bool ignoreStopping, int64_t deadline,
                                                bool takeNewest) {
    // A flush (sendNow) takes every chain and goes on while chains come in; the thread's pass takes what is
    // queued once.
    try {
        for (;;) {
            const bool done = stageQueued(ignoreStopping, deadline, sendNow || takeNewest);
            returnRecycled();
            if (!sendNow || !done || !hasQueuedChains()) {
                break;
            }
        }
    } catch (...) {
        returnRecycled();
        throw;
    }
    if (sendNow && m_staging->position() > 0) {
        sendStagingBuffer();
    }
}

void FixedSizeBufferManager::moveChain(EventBuffer* head, Producer* slot) {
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
                recycleChain(current, slot);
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
        demote(current);
        recycle(current, slot);
        current = following;
    }
    m_stagedWhole = m_staging->position();
}

void FixedSizeBufferManager::demote(const EventBuffer* block) const {
#if defined(__x86_64__) || defined(__i386__)
    // CLDEMOTE (a no-op where the processor lacks it): the block's lines leave this processor's caches for
    // the shared one, so that the producer that writes the block next takes them from there instead of
    // from this processor.
    const char* bytes = reinterpret_cast<const char*>(block);
    for (size_t offset = 0; offset < m_stride; offset += 64) {
        __asm__ volatile(".byte 0x0f, 0x1c, 0x00" : : "a"(bytes + offset) : "memory");
    }
    __asm__ volatile(".byte 0x0f, 0x1c, 0x00" : : "a"(bytes + m_stride - 1) : "memory");
#else
    (void)block;
#endif
}

void FixedSizeBufferManager::recycleChain(EventBuffer* current, Producer* slot) {
    while (current != nullptr) {
        EventBuffer* following = current->next();
        recycle(current, slot);
        current = following;
    }
}

void FixedSizeBufferManager::recycle(EventBuffer* current, Producer* slot) {
    agent::communication::BufferListener* listener = getBufferListener();
    if (listener != nullptr && listener->hasQueuedEvents()) {
        current->initBlock(this);
        try {
            if (listener->sendQueuedEvent(current)) {
                // Still in use: the listener's record.
                return;
            }
        } catch (...) {
            // The listener must not throw; its block is freed.
        }
    }
    // Kept by handle: nothing is written into the block (its producer makes it fresh when it takes it).
    slot->m_recycled[slot->m_recycledCount] = handleOf(current);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (++slot->m_recycledCount == m_batch) {
        returnBatch(*slot);
    }
}

void FixedSizeBufferManager::returnBatch(Producer& slot) {
    // Off the slot's books before they are pushed (a compiler fence): a child forked between the two never
    // returns them twice.
    uint32_t length = slot.m_recycledCount;
    length = length > kMaxBatch ? kMaxBatch : length;
    uint32_t handles[kMaxBatch];
    std::memcpy(handles, slot.m_recycled, length * sizeof(uint32_t));
    slot.m_recycledCount = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Counted as free before they can be handed out again, and only then.
    m_inUse.fetch_sub(static_cast<int64_t>(length), std::memory_order_relaxed);
    // A slot keeps up to its share of the pool.
    const uint32_t owned = m_ownedProducers.load(std::memory_order_relaxed);
    uint32_t share = m_count / (8 * (owned > 0 ? owned : 1));
    share = share < m_batch ? m_batch : share;
    const int32_t held = slot.m_returned.m_blocks.load(std::memory_order_relaxed);
    if (slot.m_state.load(std::memory_order_relaxed) == Producer::kOwned &&
        static_cast<int64_t>(held) + length <= static_cast<int64_t>(share)) {
        pushHandles(slot.m_returned, handles, length);
        m_returnedBlocks.fetch_add(static_cast<int32_t>(length), std::memory_order_relaxed);
    } else {
        pushHandles(m_stock, handles, length);
    }
}

void FixedSizeBufferManager::returnRecycled() {
    for (uint32_t a = 0; a < m_activeCount; ++a) {
        Producer& slot = slotAt(m_active[a]);
        if (slot.m_recycledCount > 0) {
            returnBatch(slot);
        }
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
        m_stagedWhole = 0;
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
    m_stagedWhole = 0;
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
    m_stagedWhole = 0;
    countLost(m_stagedRecords);
    m_stagedRecords = 0;
    // Until nothing is queued: the listener may queue records of its own into the freed blocks (while chains
    // still come off the queues).
    bool dropped;
    do {
        dropped = false;
        try {
            findActiveSlots();
            for (uint32_t a = 0; a < m_activeCount; ++a) {
                Producer& slot = slotAt(m_active[a]);
                for (EventBuffer* head = frontOf(slot, true); head != nullptr; head = frontOf(slot, true)) {
                    takeFront(slot);
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                    if (head->used() > 0) {
                        countLost(1);
                    }
                    recycleChain(head, &slot);
                    dropped = true;
                }
            }
        } catch (...) {
            returnRecycled();
            throw;
        }
        returnRecycled();
    } while (dropped && hasQueuedChains());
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
            stageFilledBuffers(true, true, deadline, true);
            if (!hasQueuedChains() || now() >= deadline) {
                break;
            }
        }
    } catch (...) {
        // A failed write ends the flush; its records were counted.
    }
    if (hasQueuedChains() || m_staging->position() > 0) {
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
    // Held by the parent's sender thread (a sample) or a reader of the statistics at the fork: a flush here
    // samples too. What the holder was writing may be half written: the statistics start afresh.
    util::NonReentrantAtomicLock& statisticsLock = m_statistics.getLock();
    if (statisticsLock.isLocked()) {
        statisticsLock.unlock();
        m_statistics.reset();
    }
    // The other threads of the parent do not exist here: their slots' free blocks come back to the stock. (A
    // thread that was between two steps of its own at the fork may keep a block in hand.)
    Producer* mine = nullptr;
    for (const ThreadSlot& entry : t_slots.m_entries) {
        if (entry.m_pool == m_id) {
            mine = entry.m_slot;
        }
    }
    const uint32_t end = m_producerEnd.load(std::memory_order_acquire);
    for (uint32_t i = 1; i < end; ++i) {
        Producer* slot = &slotAt(i);
        if (slot != mine && slot->m_state.load(std::memory_order_relaxed) == Producer::kOwned) {
            releaseProducer(slot);
        }
    }
    // The taker's books as the taker may have left them between two steps: each queue ends at its last chain
    // that can be reached (a commit cut off between swapping its chain in and linking it is lost), and the
    // blocks the taker had freed are returned; a record it had staged in part is dropped (the chain it was
    // moving stays in use).
    for (uint32_t i = 0; i < end; ++i) {
        Producer& slot = slotAt(i);
        EventBuffer* last = slot.m_head.load(std::memory_order_relaxed);
        for (uint32_t steps = 0; last->queueNext() != nullptr && steps <= m_count; ++steps) {
            last = last->queueNext();
        }
        slot.m_tail.store(last, std::memory_order_relaxed);
        if (slot.m_recycledCount > 0) {
            returnBatch(slot);
        }
    }
    m_staging->setPosition(m_stagedWhole);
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
    return m_count - static_cast<uint32_t>(blocksInUse());
}

uint32_t FixedSizeBufferManager::getStockCount() const {
    const int32_t count = m_stock.m_blocks.load(std::memory_order_relaxed);
    const uint32_t used = m_neverUsed.load(std::memory_order_relaxed);
    return (count < 0 ? 0 : static_cast<uint32_t>(count)) + (used < m_count ? m_count - used : 0);
}

uint32_t FixedSizeBufferManager::getNeverUsedCount() const {
    const uint32_t used = m_neverUsed.load(std::memory_order_relaxed);
    return used < m_count ? m_count - used : 0;
}

uint32_t FixedSizeBufferManager::getOwnFreeCount() {
    Producer* slot = producer();
    if (slot == &slotAt(0)) {
        return 0;
    }
    const int32_t returned = slot->m_returned.m_blocks.load(std::memory_order_relaxed);
    return slot->m_cachedCount + static_cast<uint32_t>(returned < 0 ? 0 : returned);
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
