#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "technology/shared/thread/IndicesListener.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/HashMap.h"

namespace agent {
class BaseAgent;
}
namespace util {
class Condition;
class Counter;
class NonReentrantAtomicLock;
}  // namespace util

namespace technology {
namespace shared {
namespace thread {

class MethodMap;
class SamplingInterface;
class Slice;

// One registered transaction: the thread that runs it and when it was registered and last captured (wall
// time in nanoseconds).
struct TransactionEntry {
    intptr_t m_thread = 0;
    int32_t m_tagId = 0;
    int32_t m_skipCycles = 0;
    int64_t m_registeredAt = 0;
    int64_t m_lastSampledAt = 0;
    // The sampling thread holds a copy and releases the thread handle itself.
    bool m_inSnapshot = false;
};

// The sampling engine: one thread that periodically captures call stacks and sends them as events.
// - Transaction sampling: application threads register the transaction they run (addTransaction) and
//   unregister it at its end; while switched on, the registered threads are captured and one Sampling event
//   per captured transaction is sent, carrying only the frames that changed since the last sent capture.
// - Ambient sampling: while switched on, every thread of the virtual machine is captured at a fixed interval
//   and one AmbientSampling event per thread is sent, again as a delta, with its CPU time; every thread is
//   announced once by a ThreadInfo event.
// Frames travel as method indices of the engine's MethodMap; each new index is announced (MethodId event)
// through the back-end before it is used, and a reset of the indices by a MethodId event with index -1.
//
// The thread sleeps in whole base waits (10 ms) and only as long as the nearer of the two countdowns needs;
// the transaction countdown adapts to the back-end's capture time so that captures take about the maximum
// overhead share of the time.
//
// Threads: application threads call addTransaction and removeTransaction ("threadsLock" guards the table);
// the controller thread sets the switches and requests (atomics read once per cycle); everything else runs on
// the sampling thread. Counters are read by the statistics task under their own locks.
class Sampling : public IndicesListener, public util::AprThreadTarget {
public:
    static constexpr int32_t kTableSize = 512;
    // An add is refused once this many transactions are registered.
    static constexpr int32_t kMaxTransactions = 511;
    static constexpr int64_t kBaseWait = 10000;  // microseconds
    static constexpr int32_t kIdleCountdown = 100;
    static constexpr int32_t kMaxTransactionCountdown = 500;
    static constexpr int32_t kCpuTimeCycles = 50;
    static constexpr int64_t kYoungTransactionAge = 60000000000LL;
    static constexpr int64_t kSkipStep = 30000000000LL;
    static constexpr int64_t kRecaptureAge = 999999999LL;

    // Waits of the engine in microseconds; the designed values by default, injectable before the thread
    // starts. baseWait is multiplied by 4 when debugIncreasedTimeoutsNative is set.
    struct Timing {
        int64_t m_baseWait = kBaseWait;
        int64_t m_clearRetryWait = 10000;  // between attempts to send the reset of the method indices
    };

    // agent is not owned; initialized tells whether the agent's start has completed (null: always).
    // Builds the method map with the limit maxsamplingmethodtablesize, the table, the maps, the counters and
    // the locks; nothing runs.
    Sampling(agent::BaseAgent* agent, std::function<bool()> initialized = nullptr);
    // Stops the thread when it runs, then releases everything.
    ~Sampling() override;
    Sampling(const Sampling&) = delete;
    Sampling& operator=(const Sampling&) = delete;

    // The back-end (not owned), set right after construction.
    void setSamplingInterface(SamplingInterface* backEnd) { m_backEnd = backEnd; }
    SamplingInterface* getSamplingInterface() const { return m_backEnd; }
    void setTiming(const Timing& timing);
    int64_t getBaseWait() const { return m_baseWait; }

    // Starts the sampling thread (normal or simple mode as the back-end chooses); nothing when one runs.
    // Throws util::AprException when the thread cannot be made.
    void startSamplingThread();
    // Stops the thread and waits for it; nothing when none runs.
    void stopSamplingThread();
    // Tells the thread to end and wakes it, without waiting for it (stopSamplingThread joins it later); the
    // same callers as the start and the stop, never beside them.
    void requestStop();

    // ---- switches of the agent (any thread)
    void startTransactionSampling(int32_t maximumOverhead, int64_t maximumAgeMicros);
    void stopTransactionSampling();
    void startAmbientSampling(int32_t intervalMicros);
    void stopAmbientSampling();
    // Asks the sampling thread to clear the method indices and the known threads at its next cycle, and
    // tells the back-end to forget its method knowledge.
    void clearTransactionSamplingCache();

    // ---- transactions (application threads)
    // Registers the calling thread's transaction: only while transaction sampling is on, the agent
    // initialized and the sampling thread running; false when refused.
    bool addTransaction(int32_t tagId, JNIEnv* environment);
    // Unregisters the first entry of the tag id whether sampling is on or off, and hands its thread back
    // once (here, or by the sampling thread when it holds the entry).
    void removeTransaction(int32_t tagId, JNIEnv* environment);
    int32_t getTransactionCount();

    // ---- for the back-end (sampling thread)
    // Announces a thread not yet known in this ambient pass (sendThreadInfo of the back-end); true when the
    // thread is known now.
    bool registerThread(int32_t threadKey, intptr_t thread);
    // The slice of a thread or transaction, made (empty) at the first request; null when it cannot be made.
    Slice* getThreadSlice(int32_t threadKey);
    Slice* getTransactionSlice(const TransactionEntry& entry);
    void recordSampleDuration(int64_t nanos);
    MethodMap& getMethodMap() { return *m_methodMap; }
    void clearKnownThreads();
    // The transactions whose stacks the calling thread captures now: the entries this engine handed to the
    // back-end's sampleTransactionThreads, and their count. 0 (entries null) on any other thread and outside
    // that call, so that a caller from outside never reaches entries the sampling thread owns.
    int32_t getCurrentCapture(const TransactionEntry** entries) const;

    // ---- pass-through operations of native back-ends
    int32_t getMethodIndex(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4, intptr_t word5);
    void addThreadSample(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4, intptr_t word5);
    void addTransactionSample(intptr_t word);
    void cleanupTransactions(intptr_t word1, intptr_t word2);

    // ---- IndicesListener (the method map, sampling thread)
    bool indexAdded(int64_t methodId, int32_t index, JNIEnv* environment) override;
    // Tells the back-end, then sends the reset (MethodId event with index -1), retrying while the event
    // channel is down; gives up when the engine stops.
    void indicesCleared() override;

    // ---- statistics (any thread)
    int64_t getSamplingThreadCpuTime();
    util::Counter& getAmbientPassTime() { return *m_ambientPassTime; }
    util::Counter& getTransactionPassTime() { return *m_transactionPassTime; }
    util::Counter& getTransactionsPerPass() { return *m_transactionsPerPass; }
    util::Counter& getReservedCounter() { return *m_reserved; }
    util::Counter& getCaptureTime() { return *m_captureTime; }

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    bool isThreadActive() const { return m_threadActive.load(std::memory_order_acquire); }
    bool isAmbientEnabled() const { return m_ambientEnabled.load(std::memory_order_relaxed); }
    bool isTransactionSamplingEnabled() const { return m_transactionEnabled.load(std::memory_order_relaxed); }
    // The values of the last start of transaction and ambient sampling (maximum age in nanoseconds).
    int32_t getMaximumOverhead() const { return m_maximumOverhead.load(std::memory_order_relaxed); }
    int64_t getMaximumAge() const { return m_maximumAge.load(std::memory_order_relaxed); }
    int32_t getAmbientInterval() const { return m_ambientInterval.load(std::memory_order_relaxed); }
    // Base waits the sampling thread has waited since it started.
    int64_t getWaitedCycles() const { return m_waitedCycles.load(std::memory_order_relaxed); }
    agent::BaseAgent* getAgent() const { return m_agent; }

    // Largest ticks seen at the start of an ambient or transaction pass (process-wide, never decreasing).
    static int64_t getLastAmbientTick();
    static int64_t getLastTransactionTick();

    // Whether a transaction is captured in a pass at now (nanoseconds); updates its skip cycles.
    static bool isTransactionDue(TransactionEntry& entry, int64_t now, int64_t maximumAge);
    // Cycles until the next transaction pass from the capture-time counter's total and count; capped is set
    // when the value was above kMaxTransactionCountdown (and is cut to it). A maximum overhead below 1
    // counts as 1.
    static int64_t nextTransactionCountdown(int64_t total, int64_t count, int32_t maximumOverhead,
                                            int64_t baseWait, bool* capped, int64_t* uncapped);

    // AprThreadTarget: the sampling thread's body.
    void* run(apr_thread_t* thread, void* argument) override;

private:
    struct TransactionList;
    class CaptureScope;
    using SliceMap = util::HashMap<int, Slice*, &apr_hashfunc_default>;

    // The start of both thread bodies: registers the thread's CPU time and attaches it to the back-end;
    // false (the engine no longer runs) when that failed.
    bool beginThreadBody();
    void runSimpleModeThread();
    void runNormalModeThread();
    void runCycles(TransactionList& working, TransactionList& snapshot, TransactionList& selection);
    // Waits for cycles base waits or until stopped; false when the engine stops.
    bool waitCycles(int64_t cycles);
    void takeSnapshot(TransactionList& snapshot);
    void mergeTransactions(TransactionList& working, const TransactionList& snapshot);
    void dropTransaction(TransactionList& working, int32_t position);
    // When the sampling thread ends: the table takes back the threads of the working list's transactions
    // that are still registered (their in-snapshot flag cleared); the others are released here.
    void handBackTransactions(TransactionList& working);
    void ambientPass(int64_t cycle);
    void transactionPass(TransactionList& working, TransactionList& selection, int64_t t0,
                         int64_t ambientEnd);
    void sendTransactionSlices(int64_t tick);
    void sendThreadSlices(int64_t tick);
    bool sendAmbientStopped();
    void processPendingClears();
    void deleteSlices(SliceMap& slices);
    // The slice stored under key, made and stored when missing (null when it cannot be made).
    Slice* sliceOf(SliceMap& slices, int32_t key);
    bool isAgentInitialized() const;
    bool isEventChannelConnected() const;
    bool isDebug() const;
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The info line of a failure on the sampling thread.
    void reportException(const std::exception& e);

    agent::BaseAgent* m_agent;
    std::function<bool()> m_initialized;
    util::AprPool m_pool;
    SamplingInterface* m_backEnd;
    std::unique_ptr<MethodMap> m_methodMap;

    std::unique_ptr<TransactionEntry[]> m_table;
    int32_t m_transactionCount;
    std::unique_ptr<util::NonReentrantAtomicLock> m_threadsLock;

    SliceMap m_transactionSlices;
    util::HashMap<int, bool, &apr_hashfunc_default> m_knownThreads;
    SliceMap m_threadSlices;

    std::atomic<bool> m_clearCacheRequest;
    std::atomic<bool> m_clearThreadsRequest;
    std::unique_ptr<util::AprThread> m_thread;
    std::atomic<bool> m_running;
    std::atomic<bool> m_threadActive;
    std::atomic<bool> m_ambientEnabled;
    std::atomic<int32_t> m_ambientInterval;
    std::atomic<bool> m_transactionEnabled;
    std::atomic<int32_t> m_maximumOverhead;
    std::atomic<int64_t> m_maximumAge;
    std::atomic<int64_t> m_waitedCycles;
    int64_t m_baseWait;
    int64_t m_clearRetryWait;

    std::unique_ptr<util::Counter> m_ambientPassTime;
    std::unique_ptr<util::Counter> m_transactionPassTime;
    std::unique_ptr<util::Counter> m_transactionsPerPass;
    std::unique_ptr<util::Counter> m_reserved;
    std::unique_ptr<util::Counter> m_captureTime;
    std::unique_ptr<util::Counter> m_captureCopy;  // the sampling thread's reading of m_captureTime
    int64_t m_samplingThreadCpuTime;
    std::unique_ptr<util::NonReentrantAtomicLock> m_statisticsLock;
    std::unique_ptr<util::Condition> m_condition;
};

}  // namespace thread
}  // namespace shared
}  // namespace technology
