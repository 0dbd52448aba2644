/*
 * Samples stacks on a thread of its own and sends what changed to the Collector: of all threads at
 * a fixed interval (ambient), and of registered transactions at a pace set by the cost of a
 * capture. The back-end takes the stacks and fills slices kept here by thread key or tag id; each
 * pass then sends the unsent ones. Application threads add and remove entries of a shared table
 * under m_threadsLock, while the sampling thread works on its own merged copy. A back-end must be
 * set before the thread starts. Switches and clear requests are atomics that the sampling thread
 * reads between waits.
 */
#include "technology/shared/thread/Sampling.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <exception>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "metrics/CpuConsumption.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "technology/shared/thread/Slice.h"
#include "util/AutoLock.h"
#include "util/Condition.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {
namespace thread {

namespace {

// Process-wide: the ticks stamped on the events never go back, whichever engine sent them.
std::atomic<int64_t> g_lastAmbientTick{0};
std::atomic<int64_t> g_lastTransactionTick{0};
// Shared by all engines, so the overhead line is logged once per process.
std::atomic<bool> g_highOverheadLogged{false};

// Raises last to now unless it is already higher, and returns the higher of the two. With 100
// stored, 90 returns 100 and stores nothing, while 120 is stored and returned. A failed exchange
// reloads seen, so if another thread stores 130 in the meantime the loop ends and 130 is returned.
int64_t raiseTick(std::atomic<int64_t>& last, int64_t now) {
    int64_t seen = last.load(std::memory_order_relaxed);
    while (now > seen && !last.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return std::max(seen, now);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// One registration: a tag id ended and registered again (on another thread) is another transaction. The
// handle tells them apart, as the earlier one is still held (by the working list) when the later is made.
bool sameRegistration(const TransactionEntry& a, const TransactionEntry& b) {
    return a.m_tagId == b.m_tagId && a.m_thread == b.m_thread;
}

}  // namespace

// A working list of the sampling thread: room for every entry the table can hold, made once per thread.
struct Sampling::TransactionList {
    TransactionEntry m_entries[kTableSize];
    int32_t m_count = 0;

    // An entry that finds the list full is not taken.
    void append(const TransactionEntry& entry) {
        if (m_count < kTableSize) {
            m_entries[m_count++] = entry;
        }
    }
    // Shifts the later entries down instead of filling the gap with the last one, since
    // mergeTransactions compares lists by position. The position must be below m_count, and
    // references to entries from it onwards then name other entries.
    void removeAt(int32_t position) {
        std::copy(m_entries + position + 1, m_entries + m_count, m_entries + position);
        --m_count;
    }
};

// The agent must not be null, as its pool is the parent of the pool used here. No back-end is set
// yet: until there is one, transactions are refused and a started sampling thread ends in
// beginThreadBody.
Sampling::Sampling(agent::BaseAgent* agent, std::function<bool()> initialized)
    : m_agent(agent),
      m_initialized(std::move(initialized)),
      m_pool(agent->getPool(), util::String("Sampling_pool")),
      m_backEnd(nullptr),
      m_table(new TransactionEntry[kTableSize]),
      m_transactionCount(0),
      m_threadsLock(new util::NonReentrantAtomicLock(m_pool.get(), "threadsLock")),
      m_transactionSlices(m_pool.get(), util::String("Sampling_transactionSlices"), true),
      m_knownThreads(m_pool.get(), util::String("Sampling_knownThreads"), true),
      m_threadSlices(m_pool.get(), util::String("Sampling_threadSlices"), true),
      m_clearCacheRequest(false),
      m_clearThreadsRequest(false),
      m_running(false),
      m_threadActive(false),
      m_ambientEnabled(false),
      m_ambientInterval(1000000),
      m_transactionEnabled(false),
      m_maximumOverhead(0),
      m_maximumAge(0),
      m_waitedCycles(0),
      m_baseWait(kBaseWait),
      m_clearRetryWait(10000),
      m_ambientPassTime(new util::Counter(m_pool.get())),
      m_transactionPassTime(new util::Counter(m_pool.get())),
      m_transactionsPerPass(new util::Counter(m_pool.get())),
      m_reserved(new util::Counter(m_pool.get())),
      m_captureTime(new util::Counter(m_pool.get())),
      m_captureCopy(new util::Counter(m_pool.get())),
      m_samplingThreadCpuTime(0),
      m_statisticsLock(new util::NonReentrantAtomicLock(m_pool.get(), "statisticsLock")),
      m_condition(new util::Condition(m_pool.get())) {
    // Held in 64 bits so that the configured value is clamped before it is narrowed to int32.
    int64_t limit = MethodMap::kDefaultLimit;
    agent::Configuration* configuration = agent->getConfiguration();
    if (configuration != nullptr) {
        limit = configuration->getMaxSamplingMethodTableSize();
    }
    // The reverse array grows past the limit by one step at most; keep that within int32.
    limit = std::max<int64_t>(1, std::min<int64_t>(limit, INT32_MAX - 2 * MethodMap::kCapacityStep));
    // The engine is the map's listener: a new index comes back through indexAdded and a reset
    // through indicesCleared, both with the map's mutex held.
    m_methodMap.reset(new MethodMap(m_pool.get(), this, static_cast<int32_t>(limit)));
    setTiming(Timing());
}

// The thread is joined before the slices are deleted, because it reads and fills them until it
// ends. After a normal mode run the maps are already empty and the two calls find nothing to
// delete.
Sampling::~Sampling() {
    try {
        stopSamplingThread();
    } catch (...) {
        // A destructor never throws; the join's failure leaves nothing to clean up here.
    }
    deleteSlices(m_transactionSlices);
    deleteSlices(m_threadSlices);
}

// Both waits are at least 1, since the base wait is also a divisor when intervals are turned into
// cycles. The debug flag makes the base wait four times longer but leaves the retry wait alone:
// 10000 becomes 40000, and an ambient interval of 1000000 then takes 25 cycles instead of 100.
void Sampling::setTiming(const Timing& timing) {
    // Applied to this engine's own copy, so a second engine does not multiply it again.
    agent::Configuration* configuration = m_agent->getConfiguration();
    const bool increased =
        configuration != nullptr && configuration->getDebugFlags()->debugIncreasedTimeoutsNative.get();
    m_baseWait = std::max<int64_t>(1, timing.m_baseWait) * (increased ? 4 : 1);
    m_clearRetryWait = std::max<int64_t>(1, timing.m_clearRetryWait);
}

// ---- thread control

void Sampling::startSamplingThread() {
    if (m_thread) {
        // A thread object with m_running off belongs to a thread that failed, or was asked to end
        // by requestStop and may still be finishing. The join below waits for it, so two sampling
        // threads never share the slices.
        if (m_running.load()) {
            return;
        }
        // The previous thread ended by itself; collect it before the next one starts.
        m_thread->join();
        m_thread.reset();
    }
    const bool simple = m_backEnd != nullptr && m_backEnd->isSimpleMode();
    debug(simple ? "Running Simple Mode Sampling" : "Running Normal Mode Sampling");
    // A stop signal nobody consumed must not cut the first wait of the new thread short.
    m_condition->timedWait(0);
    // Set before the start because the new thread's first waitCycles would otherwise return false
    // and end it at once. If the start fails, the flag is taken back and m_thread stays empty, so
    // a later call can try again.
    m_running.store(true);
    std::unique_ptr<util::AprThread> thread(
        new util::AprThread(this, reinterpret_cast<void*>(simple ? 1 : 0), m_pool.get()));
    // The mode travels as the thread argument: non-null selects the simple body, null the normal
    // one. It is fixed for the life of the thread.
    try {
        thread->start(util::PlatformInfo::getAgentThreadStackSize());
    } catch (...) {
        m_running.store(false);
        throw;
    }
    m_thread = std::move(thread);
}

// Clears m_running, wakes the thread and waits for its end. A pass under way is finished first, so
// the call can take as long as that pass. The flag is cleared before the signal, so that the woken
// thread sees it and leaves its loop.
void Sampling::stopSamplingThread() {
    debug("Sampling::stopSamplingThread() called");
    if (!m_thread) {
        return;
    }
    if (m_running.load()) {
        debug("Sampling::stopSamplingThread() shutting down sampling");
        m_running.store(false);
        m_condition->signal();
        debug("Sampling::stopSamplingThread() sampling thread notified - waiting for shutdown");
    }
    // Also a thread that ended by itself is joined, so its handle never outlives the engine.
    m_thread->join();
    m_thread.reset();
    debug("Sampling::stopSamplingThread() sampling thread shutdown complete");
}

// Asks the thread to end without waiting for it. The handle stays in m_thread until the next
// startSamplingThread or stopSamplingThread joins it.
void Sampling::requestStop() {
    if (m_thread && m_running.load()) {
        debug("Sampling::requestStop() sampling thread asked to end");
        m_running.store(false);
        m_condition->signal();
    }
}

void* Sampling::run(apr_thread_t*, void* argument) {
    try {
        if (argument != nullptr) {
            runSimpleModeThread();
        } else {
            runNormalModeThread();
        }
    } catch (...) {
        // The bodies catch what they expect; nothing leaves the thread.
        m_running.store(false);
        m_threadActive.store(false);
    }
    return nullptr;
}

// Waits the given number of base waits and tells whether sampling still goes on. The result is
// false both when sampling had stopped before the wait and when it stopped during it. The cycles
// are counted in full even if a signal cut the wait short.
bool Sampling::waitCycles(int64_t cycles) {
    if (!m_running.load()) {
        return false;
    }
    m_condition->timedWait(cycles * m_baseWait);
    m_waitedCycles.fetch_add(cycles, std::memory_order_relaxed);
    return m_running.load();
}

// Registers the thread for CPU accounting and attaches it to the back-end. Without a back-end, on
// a refused attach or on an exception it clears m_running and returns false, and the body must
// return at once. The next start then joins this thread and makes a new one.
bool Sampling::beginThreadBody() {
    debug("Starting sampling Thread");
    util::CpuConsumption* cpu = m_agent->getCpuConsumption();
    try {
        if (cpu != nullptr) {
            cpu->registerCurrentThread(util::String("cpuSampling"));
        }
        if (m_backEnd != nullptr && m_backEnd->attachSamplingThread()) {
            return true;
        }
    } catch (const std::exception& e) {
        reportException(e);
    }
    m_running.store(false);
    return false;
}

// One sampleOnce per base wait; the back-end does everything else, with none of the transaction
// lists or countdowns of normal mode. The first exception is logged and ends the thread.
void Sampling::runSimpleModeThread() {
    if (!beginThreadBody()) {
        return;
    }
    try {
        while (waitCycles(1)) {
            m_backEnd->sampleOnce(m_agent);
        }
    } catch (const std::exception& e) {
        reportException(e);
        m_running.store(false);
    }
}

// Runs the cycles and then gives back what the thread holds, in this order: thread handles,
// slices, the back-end's attachment. Handles go first because releasing them calls the back-end,
// which this thread must not yet have left. Each stage catches its own exceptions, so a failure in
// one does not keep the later ones from running.
void Sampling::runNormalModeThread() {
    if (!beginThreadBody()) {
        return;
    }
    std::unique_ptr<TransactionList> working;
    std::unique_ptr<TransactionList> snapshot;
    std::unique_ptr<TransactionList> selection;
    try {
        // The lists are on the heap because each has room for kTableSize entries, which would
        // weigh on the agent thread's stack.
        working.reset(new TransactionList());
        snapshot.reset(new TransactionList());
        selection.reset(new TransactionList());
        m_threadActive.store(true);
        runCycles(*working, *snapshot, *selection);
    } catch (const std::exception& e) {
        reportException(e);
    }
    try {
        if (working) {
            // Transactions removed since the last merge hand their threads back now, not never; those still
            // registered go back to the table, whose removal then releases them.
            takeSnapshot(*snapshot);
            mergeTransactions(*working, *snapshot);
            handBackTransactions(*working);
        }
    } catch (const std::exception& e) {
        reportException(e);
    }
    deleteSlices(m_transactionSlices);
    deleteSlices(m_threadSlices);
    m_running.store(false);
    try {
        m_backEnd->detachSamplingThread();
    } catch (const std::exception& e) {
        reportException(e);
    }
    debug("Sampling Thread finished");
    m_threadActive.store(false);
}

// Keeps one countdown for each kind of sampling, in base waits, and sleeps for the smaller. With
// both on, the start values 3 and 15 give a first wait of 3 and a transaction pass, leaving
// ambient at 12. If the next transaction countdown is 5, the waits are 5, 5 and 2, and the ambient
// pass comes at the end of the last one.
void Sampling::runCycles(TransactionList& working, TransactionList& snapshot, TransactionList& selection) {
    util::CpuConsumption* cpu = m_agent->getCpuConsumption();
    util::TimeProvider* time = m_agent->getTimeProvider();
    int64_t cycle = 0;
    int64_t transactionCountdown = 3;
    int64_t ambientCountdown = 15;
    bool ambientWasOn = false;
    while (m_running.load()) {
        // A countdown is zero here when its pass was due but could not run, for instance with the
        // event channel down, or when the ambient interval is shorter than one base wait. It
        // starts again from kIdleCountdown, which also keeps the step from being zero.
        if (transactionCountdown <= 0) {
            transactionCountdown = kIdleCountdown;
        }
        if (ambientCountdown <= 0) {
            ambientCountdown = kIdleCountdown;
        }
        const int64_t step = std::min(transactionCountdown, ambientCountdown);
        if (!waitCycles(step)) {
            break;
        }
        // The CPU time of the sampling thread can be read only on that thread, so it is stored now
        // and then for getSamplingThreadCpuTime to return to others.
        if (cycle % kCpuTimeCycles == 0) {
            const int64_t cpuTime = time->getCurrentThreadCpuTime();
            util::AutoLock<util::NonReentrantAtomicLock> lock(*m_statisticsLock);
            m_samplingThreadCpuTime = cpuTime;
        }
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
        }
        const bool ambientOn = m_ambientEnabled.load(std::memory_order_relaxed);
        // While a kind of sampling is off, its countdown is reloaded on every turn, so after
        // switching on it starts from kIdleCountdown less the current step.
        transactionCountdown = m_transactionEnabled.load(std::memory_order_relaxed)
                                   ? transactionCountdown - step
                                   : kIdleCountdown;
        ambientCountdown = ambientOn ? ambientCountdown - step : kIdleCountdown;
        ++cycle;
        // On the turn that finds ambient sampling switched off, the Collector is told so. If that
        // fails, ambientWasOn stays true and the message is tried again on the next turn; until it
        // goes out no pass runs, transaction passes included.
        if (ambientWasOn && !ambientOn && !sendAmbientStopped()) {
            continue;
        }
        ambientWasOn = ambientOn;
        if ((transactionCountdown != 0 && ambientCountdown != 0) || !isAgentInitialized() ||
            !isEventChannelConnected()) {
            continue;
        }
        // Clear requests from other threads are carried out here, between passes, so that no slice
        // is deleted while the back-end is filling it. They stay pending until a pass is due.
        processPendingClears();
        const int64_t t0 = static_cast<int64_t>(time->getTimeNanos());
        int64_t ambientEnd = t0;
        if (ambientCountdown == 0) {
            ambientPass(cycle);
            ambientEnd = static_cast<int64_t>(time->getTimeNanos());
            m_ambientPassTime->add(ambientEnd - t0);
            // The interval is divided into base waits: 1000000 with a base wait of 10000 gives 100
            // cycles. A changed interval is picked up here, after the next ambient pass.
            ambientCountdown = m_ambientInterval.load(std::memory_order_relaxed) / m_baseWait;
        }
        // Done after ambient passes too, so that ended transactions have their thread handles
        // released even if no transaction pass is due.
        takeSnapshot(snapshot);
        mergeTransactions(working, snapshot);
        if (transactionCountdown != 0) {
            continue;
        }
        transactionPass(working, selection, t0, ambientEnd);
        // Sum and count of one moment: a copy taken under the counter's lock.
        m_captureTime->copyTo(*m_captureCopy);
        bool capped = false;
        int64_t uncapped = 0;
        transactionCountdown = nextTransactionCountdown(m_captureCopy->getSum(), m_captureCopy->getCount(),
                                                        m_maximumOverhead.load(std::memory_order_relaxed),
                                                        m_baseWait, &capped, &uncapped);
        // The cap is tested first, so the process-wide flag is used up only by a real overrun.
        if (capped && !g_highOverheadLogged.exchange(true)) {
            m_agent->getLog()->logFormatted(
                util::Log::kInfo,
                "Found high autosensor overhead, might hint to time drift problem, tsCounter: %d",
                static_cast<int32_t>(uncapped));
        }
    }
}

// ---- passes

void Sampling::ambientPass(int64_t cycle) {
    {
        util::AutoLock<util::Mutex> lock(m_knownThreads.getMutex());
        for (auto& entry : m_knownThreads) {
            entry.getValue() = false;
        }
    }
    raiseTick(g_lastAmbientTick, m_agent->getTimeProvider()->getTicks());
    m_backEnd->sampleAllThreads();
    {
        util::AutoLock<util::Mutex> lock(m_knownThreads.getMutex());
        // The slices of threads not met in this pass go with them: a thread that ended sends nothing more,
        // and one met again later starts with a whole stack.
        {
            util::AutoLock<util::Mutex> slicesLock(m_threadSlices.getMutex());
            // The iterator moves on before the entry is removed, so it never stands on a removed
            // one.
            auto it = m_threadSlices.begin();
            while (it != m_threadSlices.end()) {
                const int key = it->getKey();
                Slice* slice = it->getValue();
                ++it;
                bool seen = false;
                if (!m_knownThreads.get(key, seen) || !seen) {
                    m_threadSlices.remove(key);
                    delete slice;
                }
            }
        }
        // When the pass falls on a multiple of kCpuTimeCycles, all threads are forgotten, seen
        // ones included. Their next registerThread then sends their thread information again,
        // while their slices stay and go on sending only changes.
        const bool all = cycle % kCpuTimeCycles == 0;
        auto it = m_knownThreads.begin();
        while (it != m_knownThreads.end()) {
            const int key = it->getKey();
            const bool seen = it->getValue();
            ++it;
            if (all || !seen) {
                m_knownThreads.remove(key);
            }
        }
    }
    // The shared tick is read again, so it can be later than the one raised before the walk if
    // another engine raised it since.
    sendThreadSlices(g_lastAmbientTick.load(std::memory_order_relaxed));
}

// Copies the table and marks its entries as held by the sampling thread, both under one lock. From
// then on removeTransaction leaves the release of such a handle to this thread; with a gap between
// the two steps a handle could be released while a copy of it is in use.
void Sampling::takeSnapshot(TransactionList& snapshot) {
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_threadsLock);
    std::copy(m_table.get(), m_table.get() + m_transactionCount, snapshot.m_entries);
    snapshot.m_count = m_transactionCount;
    for (int32_t i = 0; i < m_transactionCount; ++i) {
        m_table[i].m_inSnapshot = true;
    }
}

// Settles who releases each handle when the thread ends. Entries still registered lose their mark,
// so removeTransaction releases them later; entries already gone are released here. The first part
// holds the lock because removeTransaction decides by the same mark, and the second calls the
// back-end without it.
void Sampling::handBackTransactions(TransactionList& working) {
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_threadsLock);
        int32_t i = 0;
        while (i < working.m_count) {
            TransactionEntry* registered = std::find_if(
                m_table.get(), m_table.get() + m_transactionCount,
                [&](const TransactionEntry& entry) { return sameRegistration(entry, working.m_entries[i]); });
            if (registered != m_table.get() + m_transactionCount) {
                registered->m_inSnapshot = false;
                working.removeAt(i);
            } else {
                ++i;
            }
        }
    }
    // Removed since the snapshot: the removal left the release to this thread.
    while (working.m_count > 0) {
        dropTransaction(working, 0);
    }
}

// Releases the handle, deletes the slice and takes the entry out, for a transaction no longer in
// the table. The entry is removed last because the reference points into the list and would name
// the next transaction after the shift. The sampling thread has no JNI environment to pass, hence
// the null.
void Sampling::dropTransaction(TransactionList& working, int32_t position) {
    const TransactionEntry& entry = working.m_entries[position];
    m_backEnd->releaseThread(entry.m_thread, nullptr);
    Slice* slice = nullptr;
    if (m_transactionSlices.get(entry.m_tagId, slice)) {
        m_transactionSlices.remove(entry.m_tagId);
        delete slice;
    }
    working.removeAt(position);
}

// Brings working in line with the snapshot but keeps its own entries, whose sampling times and
// skip counts exist only there. Both lists are in order of registration, so equal length and an
// equal last entry mean equal lists. With working A, B, C and snapshot A, C, D, the scan drops B,
// leaving A, C; the next round finds C at the same position in both and appends D.
void Sampling::mergeTransactions(TransactionList& working, const TransactionList& snapshot) {
    for (;;) {
        const int32_t w = working.m_count;
        const int32_t s = snapshot.m_count;
        // The count checks come first, so that neither list is read at index -1.
        if ((w == 0 && s == 0) || (w == s && sameRegistration(working.m_entries[w - 1], snapshot.m_entries[s - 1]))) {
            return;
        }
        if (s > w && (w == 0 || sameRegistration(working.m_entries[w - 1], snapshot.m_entries[w - 1]))) {
            for (int32_t i = w; i < s; ++i) {
                working.append(snapshot.m_entries[i]);
            }
            return;
        }
        int32_t i = 0;
        while (i < working.m_count) {
            if (i < snapshot.m_count && sameRegistration(working.m_entries[i], snapshot.m_entries[i])) {
                ++i;
            } else {
                dropTransaction(working, i);
            }
        }
    }
}

namespace {

// The capture of the sampling thread while its back-end samples transactions (getCurrentCapture).
struct Capture {
    const Sampling* m_engine = nullptr;
    const TransactionEntry* m_entries = nullptr;
    int32_t m_count = 0;
};
// One per thread, so a capture is visible only to the thread that is taking it.
thread_local Capture t_capture;

}  // namespace

// Publishes a capture on the calling thread for the length of a scope.
class Sampling::CaptureScope {
public:
    CaptureScope(const Sampling* engine, const TransactionEntry* entries, int32_t count)
        : m_saved(t_capture) {
        t_capture.m_engine = engine;
        t_capture.m_entries = entries;
        t_capture.m_count = count;
    }
    // Restores the earlier capture, also when the back-end throws, so that no pointer into the
    // selection is left behind.
    ~CaptureScope() { t_capture = m_saved; }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    Capture m_saved;
};

// Returns the transactions being captured by this engine on the calling thread. On another thread,
// for another engine or outside a capture the answer is 0 and a null list. The list is valid only
// while sampleTransactionThreads runs.
int32_t Sampling::getCurrentCapture(const TransactionEntry** entries) const {
    const Capture& capture = t_capture;
    if (capture.m_engine != this || capture.m_count <= 0) {
        if (entries != nullptr) {
            *entries = nullptr;
        }
        return 0;
    }
    if (entries != nullptr) {
        *entries = capture.m_entries;
    }
    return capture.m_count;
}

// Selects the due transactions, has the back-end capture them and sends the slices. The recorded
// duration starts at ambientEnd, so an ambient pass in the same turn is not counted. A pass with
// nothing due records nothing.
void Sampling::transactionPass(TransactionList& working, TransactionList& selection, int64_t t0,
                               int64_t ambientEnd) {
    if (working.m_count == 0) {
        return;
    }
    const int64_t tick = raiseTick(g_lastTransactionTick, m_agent->getTimeProvider()->getTicks());
    const int64_t maximumAge = m_maximumAge.load(std::memory_order_relaxed);
    selection.m_count = 0;
    for (int32_t i = 0; i < working.m_count; ++i) {
        TransactionEntry& entry = working.m_entries[i];
        if (isTransactionDue(entry, t0, maximumAge)) {
            // Copied before m_lastSampledAt is set, so the back-end sees the time of the previous
            // sample in the selection. The new time goes into the working entry, where the next
            // isTransactionDue reads it.
            selection.append(entry);
            entry.m_lastSampledAt = t0;
        }
    }
    debug("Capture stacktrace of %d/%d transactions.", selection.m_count, working.m_count);
    if (selection.m_count == 0) {
        return;
    }
    {
        CaptureScope scope(this, selection.m_entries, selection.m_count);
        m_backEnd->sampleTransactionThreads(selection.m_count, selection.m_entries);
    }
    sendTransactionSlices(tick);
    m_transactionPassTime->add(static_cast<int64_t>(m_agent->getTimeProvider()->getTimeNanos()) - ambientEnd);
    m_transactionsPerPass->add(selection.m_count);
}

// Sends only the frames that changed, starting at getFirstChangedFrame. A slice without frames is
// held back, and one that could not be sent stays unsent and is tried again by a later call.
void Sampling::sendTransactionSlices(int64_t tick) {
    agent::communication::EventSender* sender = m_agent->getEventSender();
    util::AutoLock<util::Mutex> lock(m_transactionSlices.getMutex());
    for (auto& entry : m_transactionSlices) {
        Slice* slice = entry.getValue();
        if (slice->getFrameCount() <= 0 || slice->isSent()) {
            continue;
        }
        const int32_t newFrames = slice->getNewFrameCount();
        const bool sent =
            sender != nullptr && sender->sendSampling(-1, entry.getKey(), slice->getThreadState(), tick,
                                                      static_cast<int16_t>(slice->getFirstChangedFrame()),
                                                      static_cast<int16_t>(newFrames), slice->getNewFrames());
        slice->setSent(sent);
        debug("%s slice of transaction %d, %d new frames", sent ? "sent" : "couldn't send", entry.getKey(),
              newFrames);
    }
}

// Unlike transaction slices, a slice without frames is sent too, with its state and CPU time.
void Sampling::sendThreadSlices(int64_t tick) {
    agent::communication::EventSender* sender = m_agent->getEventSender();
    util::AutoLock<util::Mutex> lock(m_threadSlices.getMutex());
    for (auto& entry : m_threadSlices) {
        Slice* slice = entry.getValue();
        if (slice->isSent()) {
            continue;
        }
        slice->setSent(sender != nullptr &&
                       sender->sendAmbientSampling(-1, entry.getKey(), slice->getThreadState(), tick,
                                                   static_cast<int16_t>(slice->getFirstChangedFrame()),
                                                   static_cast<int16_t>(slice->getNewFrameCount()),
                                                   slice->getNewFrames(), slice->getCpuTime()));
    }
}

// The end of ambient sampling travels as a sample with thread key -1 and no frames. False means it
// was not sent, and runCycles tries again.
bool Sampling::sendAmbientStopped() {
    agent::communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->sendAmbientSampling(-1, -1, 0, 0, 0, 0, nullptr, 0);
}

void Sampling::processPendingClears() {
    // The exchange takes the request before the work begins, so one made during the clearing is
    // kept for the next time. The map's clear calls indicesCleared, which can wait here until the
    // Collector has been told.
    if (m_clearCacheRequest.exchange(false)) {
        m_agent->getLog()->logFormatted(util::Log::kInfo, "Sampling Cache (%d methods) cleared ...",
                                        m_methodMap->getIndexCount());
        m_methodMap->clear();
    }
    if (m_clearThreadsRequest.exchange(false)) {
        clearKnownThreads();
        deleteSlices(m_threadSlices);
    }
}

// The maps own their slices. Deleting and emptying happen under one lock, so nobody can look up a
// deleted slice; pointers handed out earlier by getThreadSlice or getTransactionSlice are void
// afterwards.
void Sampling::deleteSlices(SliceMap& slices) {
    util::AutoLock<util::Mutex> lock(slices.getMutex());
    for (auto& entry : slices) {
        delete entry.getValue();
    }
    slices.clear();
}

// Young transactions are due on every pass, even past maximumAge; older ones are sampled less
// often as they age, and not at all from maximumAge on. At an age of 3.5 times kSkipStep the skip
// count becomes 3, so three passes are skipped and the fourth samples, unless more than
// kRecaptureAge has gone by first. The call changes the skip count, so it must be made once per
// pass and entry.
bool Sampling::isTransactionDue(TransactionEntry& entry, int64_t now, int64_t maximumAge) {
    const int64_t age = now - entry.m_registeredAt;
    if (age <= kYoungTransactionAge) {
        return true;
    }
    if (age >= maximumAge) {
        return false;
    }
    if (now - entry.m_lastSampledAt > kRecaptureAge) {
        entry.m_skipCycles = static_cast<int32_t>(age / kSkipStep);
        return true;
    }
    if (entry.m_skipCycles-- > 0) {
        return false;
    }
    entry.m_skipCycles = static_cast<int32_t>(age / kSkipStep);
    return true;
}

// Turns the average capture time into a number of base waits that keeps captures within
// maximumOverhead percent. A total of 6000000 ns over 3 captures is 2000 microseconds; at 2
// percent that asks for 100000, which with a base wait of 10000 is 10, plus 1 to round up, so 11.
// Without captures, or with an average below one microsecond, the answer is 5.
int64_t Sampling::nextTransactionCountdown(int64_t total, int64_t count, int32_t maximumOverhead,
                                           int64_t baseWait, bool* capped, int64_t* uncapped) {
    *capped = false;
    *uncapped = 0;
    if (count <= 0) {
        return 5;
    }
    const int64_t micros = total / count / 1000;
    if (micros <= 0) {
        return 5;
    }
    // An overhead of 0 would divide by zero: it counts as the smallest share, 1 percent.
    const int64_t overhead = std::max<int32_t>(1, maximumOverhead);
    const int64_t countdown = (micros * 100 / overhead) / std::max<int64_t>(1, baseWait) + 1;
    *uncapped = countdown;
    // Bounds the pause however long captures took; the value before the cap goes back to the
    // caller for its log line.
    if (countdown > kMaxTransactionCountdown) {
        *capped = true;
        return kMaxTransactionCountdown;
    }
    return countdown;
}

// ---- switches

void Sampling::startTransactionSampling(int32_t maximumOverhead, int64_t maximumAgeMicros) {
    m_maximumOverhead.store(maximumOverhead, std::memory_order_relaxed);
    // The Collector's value in nanoseconds; one too large for that means no age limit.
    int64_t maximumAge = 0;
    // The limit is compared with ages in nanoseconds, hence the factor 1000. Zero or a negative
    // value leaves only transactions within kYoungTransactionAge to be sampled, since
    // isTransactionDue tests that first.
    if (__builtin_mul_overflow(maximumAgeMicros, static_cast<int64_t>(1000), &maximumAge)) {
        maximumAge = maximumAgeMicros > 0 ? INT64_MAX : INT64_MIN;
    }
    m_maximumAge.store(maximumAge, std::memory_order_relaxed);
    m_transactionEnabled.store(true, std::memory_order_relaxed);
}

void Sampling::stopTransactionSampling() {
    m_transactionEnabled.store(false, std::memory_order_relaxed);
}

void Sampling::startAmbientSampling(int32_t intervalMicros) {
    m_ambientInterval.store(intervalMicros, std::memory_order_relaxed);
    m_ambientEnabled.store(true, std::memory_order_relaxed);
}

// Only sets flags. The sampling thread notices the change after its current wait, tells the
// Collector, and clears the thread data before its next pass.
void Sampling::stopAmbientSampling() {
    m_ambientEnabled.store(false, std::memory_order_relaxed);
    m_clearThreadsRequest.store(true);
}

// The back-end's method cache is cleared at once on the calling thread; the method map and thread
// data follow on the sampling thread.
void Sampling::clearTransactionSamplingCache() {
    m_clearCacheRequest.store(true);
    m_clearThreadsRequest.store(true);
    if (m_backEnd != nullptr) {
        m_backEnd->clearMethodCache();
    }
}

// ---- transactions

bool Sampling::addTransaction(int32_t tagId, JNIEnv* environment) {
    const bool enabled = m_transactionEnabled.load(std::memory_order_relaxed);
    const bool initialized = isAgentInitialized();
    const bool running = m_running.load();
    if (!enabled || !initialized || !running || m_backEnd == nullptr) {
        debug("Not adding transaction %d: enabled? %s, agent initialized? %s, in progress? %s", tagId,
              boolText(enabled), boolText(initialized), boolText(running));
        return false;
    }
    const int64_t now = static_cast<int64_t>(m_agent->getTimeProvider()->getTimeNanos());
    const intptr_t thread = m_backEnd->getCurrentThread(environment);
    if (thread == 0) {
        debug("Not adding transaction %d: could not get current thread", tagId);
        return false;
    }
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_threadsLock);
        if (m_transactionCount < kMaxTransactions) {
            TransactionEntry& entry = m_table[m_transactionCount++];
            // The slot can still hold an entry that a removal left behind, so its mark, times and
            // skip count are reset before it is filled.
            entry = TransactionEntry();
            entry.m_thread = thread;
            entry.m_tagId = tagId;
            entry.m_registeredAt = now;
            lock.unlock();
            debug("Added transaction %d to autosensors.", tagId);
            return true;
        }
    }
    m_backEnd->releaseThread(thread, environment);
    debug("Not adding transaction %d: maximum transactions reached", tagId);
    return false;
}

void Sampling::removeTransaction(int32_t tagId, JNIEnv* environment) {
    // A transaction ends whether sampling is switched on or not: its entry and its thread handle must not
    // outlive it (only a registration needs sampling to be on).
    if (m_backEnd == nullptr) {
        debug("Not removing transaction %d: no sampling back-end", tagId);
        return;
    }
    bool empty = false;
    bool found = false;
    // The handle this thread releases: one the sampling thread holds no copy of. It is released after the
    // lock is given back, so that the other application threads never wait on a call into the back-end.
    intptr_t released = 0;
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_threadsLock);
        if (m_transactionCount == 0) {
            empty = true;
        } else {
            for (int32_t i = 0; i < m_transactionCount; ++i) {
                if (m_table[i].m_tagId != tagId) {
                    continue;
                }
                found = true;
                // A marked entry has a copy in the sampling thread's list. Its handle is released
                // by dropTransaction, once a merge finds it gone from the table.
                if (!m_table[i].m_inSnapshot) {
                    released = m_table[i].m_thread;
                }
                // The gap is closed by shifting, so the table stays in order of registration.
                // Moving the last entry into the gap would break mergeTransactions, which relies
                // on that order.
                std::copy(m_table.get() + i + 1, m_table.get() + m_transactionCount, m_table.get() + i);
                --m_transactionCount;
                break;
            }
        }
    }
    if (released != 0) {
        m_backEnd->releaseThread(released, environment);
    }
    if (empty) {
        debug("Not removing transaction %d: no transaction exist", tagId);
    } else {
        debug("Removed transaction %d: found? %s, released? %s", tagId, boolText(found),
              boolText(released != 0));
    }
}

int32_t Sampling::getTransactionCount() {
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_threadsLock);
    return m_transactionCount;
}

// ---- back-end services

bool Sampling::registerThread(int32_t threadKey, intptr_t thread) {
    util::AutoLock<util::Mutex> lock(m_knownThreads.getMutex());
    bool seen = false;
    if (m_knownThreads.get(threadKey, seen)) {
        m_knownThreads.put(threadKey, true);
        return true;
    }
    if (m_backEnd == nullptr || !m_backEnd->sendThreadInfo(threadKey, thread)) {
        return false;
    }
    m_knownThreads.put(threadKey, true);
    return true;
}

Slice* Sampling::getThreadSlice(int32_t threadKey) {
    return sliceOf(m_threadSlices, threadKey);
}

Slice* Sampling::getTransactionSlice(const TransactionEntry& entry) {
    return sliceOf(m_transactionSlices, entry.m_tagId);
}

// Returns the slice for key, made on first use, or null when memory runs out. The unique_ptr holds
// the new slice until the map has it, so a put that throws does not leak it. The map stays the
// owner, and callers must not delete the result.
Slice* Sampling::sliceOf(SliceMap& slices, int32_t key) {
    Slice* slice = nullptr;
    if (slices.get(key, slice)) {
        return slice;
    }
    try {
        std::unique_ptr<Slice> made(new Slice(m_backEnd != nullptr ? m_backEnd->getMaxFrames() : 0));
        slices.put(key, made.get());
        return made.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Takes nanoseconds. The average of these values sets the distance between transaction passes.
void Sampling::recordSampleDuration(int64_t nanos) {
    m_captureTime->add(nanos);
}

void Sampling::clearKnownThreads() {
    m_knownThreads.clear();
}

// This and the next three methods hand their words to the back-end uninterpreted. Without a
// back-end the index is -1, the same answer MethodMap gives for a failure.
int32_t Sampling::getMethodIndex(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4,
                                 intptr_t word5) {
    return m_backEnd != nullptr ? m_backEnd->getMethodIndex(word1, word2, word3, word4, word5) : -1;
}

void Sampling::addThreadSample(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4,
                               intptr_t word5) {
    if (m_backEnd != nullptr) {
        m_backEnd->addThreadSample(word1, word2, word3, word4, word5);
    }
}

void Sampling::addTransactionSample(intptr_t word) {
    if (m_backEnd != nullptr) {
        m_backEnd->addTransactionSample(word);
    }
}

void Sampling::cleanupTransactions(intptr_t word1, intptr_t word2) {
    if (m_backEnd != nullptr) {
        m_backEnd->cleanupTransactions(word1, word2);
    }
}

// Called by MethodMap::getIndex before it stores a new index. False makes getIndex return -1 and
// keep nothing, so the method is announced again on the next request.
bool Sampling::indexAdded(int64_t methodId, int32_t index, JNIEnv* environment) {
    return m_backEnd != nullptr && m_backEnd->getMethodInfo(methodId, index, environment);
}

// Repeats the reset message until it is sent or sampling stops, since old indices would otherwise
// be read as new methods. MethodMap::clear holds its mutex during the call, so other threads
// asking for an index wait too. The pause uses the stop condition, so stopSamplingThread ends it
// early.
void Sampling::indicesCleared() {
    if (m_backEnd != nullptr) {
        m_backEnd->clearMethodCache();
    }
    for (;;) {
        agent::communication::EventSender* sender = m_agent->getEventSender();
        // The connection check also covers a missing sender, so it has to come first.
        if (isEventChannelConnected() && sender->sendMethodId(-1, -1, 0, "", "", "")) {
            return;
        }
        if (!m_running.load()) {
            // Shutting down: the indices start again at 1 and every new one is announced before use, so
            // the Collector's table is rewritten from there on.
            debug("Reset of the method indices not sent: sampling stops");
            return;
        }
        m_condition->timedWait(m_clearRetryWait);
    }
}

int64_t Sampling::getSamplingThreadCpuTime() {
    util::AutoLock<util::NonReentrantAtomicLock> lock(*m_statisticsLock);
    return m_samplingThreadCpuTime;
}

int64_t Sampling::getLastAmbientTick() {
    return g_lastAmbientTick.load(std::memory_order_relaxed);
}

int64_t Sampling::getLastTransactionTick() {
    return g_lastTransactionTick.load(std::memory_order_relaxed);
}

// ---- helpers

bool Sampling::isAgentInitialized() const {
    return !m_initialized || m_initialized();
}

bool Sampling::isEventChannelConnected() const {
    agent::communication::EventSender* sender = m_agent->getEventSender();
    return sender != nullptr && sender->isEventChannelConnected();
}

void Sampling::reportException(const std::exception& e) {
    m_agent->getLog()->logFormatted(util::Log::kInfo, "Exception occurred during sampling: %s", e.what());
}

// Needs both the debug flag and a log level that lets debug lines through.
bool Sampling::isDebug() const {
    agent::Configuration* configuration = m_agent->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags()->debugSamplingNative.get() &&
           m_agent->getLog()->isLoggable(util::Log::kDebug);
}

// Nothing is formatted while debugging is off, though the caller's arguments are still evaluated.
void Sampling::debug(const char* format, ...) {
    if (!isDebug()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_agent->getLog()->logV(util::Log::kDebug, format, args);
    va_end(args);
}

}  // namespace thread
}  // namespace shared
}  // namespace technology
