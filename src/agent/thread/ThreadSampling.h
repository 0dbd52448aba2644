#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>

#include "util/AprPool.h"
#include "util/AprThread.h"

namespace util {
class Condition;
}

namespace agent {

class BaseAgent;

namespace thread {

class SamplingClient;

// A technology-neutral sampler of thread stacks: every pass lists the threads, reads each one's frames and
// enters them into the thread's call tree; after a number of passes the trees of the interval go to the
// Collector on a sampling channel of its own (type 107) and the next interval starts empty. The subclass
// supplies everything that depends on the runtime: listing threads, reading frames, creating and announcing
// per-thread records and frame ids.
//
// Threads: start and stop run on the caller's thread, everything else on the sampling thread. The running
// flag is the only state the two share; the channel is written by the sampling thread while it runs and by
// stop after the join.
class ThreadSampling : public util::AprThreadTarget {
public:
    // A node of a call tree, zeroed in the interval pool. The counters saturate at their largest value.
    struct CallTreeNode {
        int64_t m_frameId;
        int16_t m_firstCounter;
        int16_t m_secondCounter;
        void** m_children;  // null-terminated array of CallTreeNode* in the interval pool
    };

    // The record of one thread, made by the subclass (createRecord) in the pool it is given, zeroed but for
    // the key; the subclass may append fields of its own.
    struct ThreadRecord {
        int32_t m_threadKey;
        intptr_t m_thread;
        int64_t m_previousValue;
        CallTreeNode* m_root;  // null while the thread has no samples in the interval
    };

    // agent is not owned; the sampler's pool "ThreadSampling_memoryPool" is a child of parentPool.
    ThreadSampling(BaseAgent* agent, apr_pool_t* parentPool);
    // Stops a running sampler (deleting the channel) and releases the pool.
    ~ThreadSampling() override;
    ThreadSampling(const ThreadSampling&) = delete;
    ThreadSampling& operator=(const ThreadSampling&) = delete;

    // Starts sampling every interval microseconds (jittered), sending every passesPerSend passes (0 or less:
    // only when sampling stops). Nothing when the sampler runs or ran: a sampler is started once. An
    // exception of onStart is logged and nothing starts; APR failures throw util::AprException.
    void start(int64_t intervalMicros, int32_t passesPerSend);
    // Stops the thread and waits for it (also one that ended by itself), then sends the end record and
    // deletes the channel. The status of the end record (0 when there was nothing to stop).
    int stop();

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    SamplingClient* getClient() const { return m_client.get(); }
    BaseAgent* getAgent() const { return m_agent; }

    // AprThreadTarget: runSamplingThread.
    void* run(apr_thread_t* thread, void* argument) override;

    // The most frames entered per stack (maxsamplingstackdepth when smaller): a larger frame count from the
    // runtime is cut to it before it is used, so depths 0 to the maximum - 1 are read.
    static constexpr int32_t kMaxFrameCount = 32767;

    // The sleep after a pass: uniformly drawn from [I - R, I) with R = 2I/3 for an interval I; intervals
    // below 2 microseconds have no jitter and sleep max(I, 1).
    static int64_t nextSleep(int64_t intervalMicros, std::minstd_rand& random);

protected:
    // ---- hooks; the first five do nothing here
    virtual void onStart() {}
    virtual void onStop() {}
    virtual void onThreadStart() {}
    virtual void onThreadEnd() {}
    virtual void releaseRecord(ThreadRecord*) {}
    virtual bool isAlive(intptr_t thread) = 0;
    // True counts the stack into the first counters, false into the second.
    virtual bool classifySample(intptr_t thread) = 0;
    virtual int64_t getRecordValue(ThreadRecord* record) = 0;
    // Frames of a listed thread, depth 0 the most recent call.
    virtual int64_t getFrameId(void* threads, int32_t index, int32_t depth) = 0;
    virtual intptr_t getThreadHandle(void* threads, int32_t index) = 0;
    virtual int32_t getThreadKey(void* threads, int32_t index) = 0;
    virtual int32_t getFrameCount(void* threads, int32_t index) = 0;
    virtual int32_t getThreadTag(void* threads, int32_t index) = 0;
    virtual void getThreads(void*& threads, int32_t& count) = 0;
    virtual void releaseThreadList(void* threads, int32_t count) = 0;
    virtual intptr_t getNoThreadHandle() = 0;
    virtual void announceFrameId(int64_t frameId) = 0;
    virtual void announceRecord(ThreadRecord* record) = 0;
    virtual ThreadRecord* createRecord(apr_pool_t* pool, int32_t threadKey, int32_t tag) = 0;

private:
    class Run;

    void runSamplingThread();

    BaseAgent* m_agent;
    util::AprPool m_pool;
    std::atomic<bool> m_running;
    bool m_started;
    std::unique_ptr<util::AprThread> m_thread;
    int64_t m_interval;
    int32_t m_passesPerSend;
    std::unique_ptr<SamplingClient> m_client;
    std::unique_ptr<util::Condition> m_wakeUp;
};

}  // namespace thread
}  // namespace agent
