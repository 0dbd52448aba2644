#pragma once

#include <jni.h>

#include <cstdint>

namespace agent {
class BaseAgent;
}

namespace technology {
namespace shared {
namespace thread {

class Sampling;
struct TransactionEntry;

// The virtual-machine side of the sampling engine: attaching the sampling thread, naming threads and
// methods, reading stacks. The engine calls it from its sampling thread only, except getCurrentThread (on the
// application thread that registers a transaction) and releaseThread (on the thread that unregisters one, or
// the sampling thread).
//
// A pass converts captured stacks into slices: sampleAllThreads calls, per live thread, the engine's
// registerThread, getThreadSlice and Slice::update; sampleTransactionThreads calls, per entry,
// getTransactionSlice, Slice::update and recordSampleDuration. A failed Slice::update ends the pass (the
// method map is full and was cleared).
class SamplingInterface {
public:
    // sampling is not owned; maxFrames is the most frames a captured stack holds (maxsamplingstackdepth).
    SamplingInterface(Sampling* sampling, int32_t maxFrames) : m_sampling(sampling), m_maxFrames(maxFrames) {}
    virtual ~SamplingInterface() = default;
    SamplingInterface(const SamplingInterface&) = delete;
    SamplingInterface& operator=(const SamplingInterface&) = delete;

    // Makes the calling thread known to the virtual machine; false ends the sampling thread.
    virtual bool attachSamplingThread() { return true; }
    virtual void detachSamplingThread() {}
    // A handle of the calling thread that stays valid until releaseThread; 0 when there is none.
    virtual intptr_t getCurrentThread(JNIEnv* environment) = 0;
    // environment null: the sampling thread's own.
    virtual void releaseThread(intptr_t thread, JNIEnv* environment) = 0;
    // One ambient pass over every live thread.
    virtual void sampleAllThreads() = 0;
    // One capture of the threads of count transactions.
    virtual void sampleTransactionThreads(int32_t count, const TransactionEntry* entries) = 0;
    // Sends the ThreadInfo event of a thread; true when it was sent.
    virtual bool sendThreadInfo(int32_t threadKey, intptr_t thread) = 0;
    // Sends the MethodId event of a new index; true when it was sent.
    virtual bool getMethodInfo(int64_t methodId, int32_t index, JNIEnv* environment) = 0;
    // Operations of native back-ends; the virtual-machine back-ends keep these defaults.
    virtual int32_t getMethodIndex(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return -1; }
    virtual void addThreadSample(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {}
    virtual void addTransactionSample(intptr_t) {}
    virtual void cleanupTransactions(intptr_t, intptr_t) {}
    // Forgets what the back-end knows of methods (the method indices were reset).
    virtual void clearMethodCache() {}
    // Chooses the thread body: simple mode calls sampleOnce once per base wait.
    virtual bool isSimpleMode() { return false; }
    virtual void sampleOnce(agent::BaseAgent*) {}

    Sampling* getSampling() const { return m_sampling; }
    int32_t getMaxFrames() const { return m_maxFrames; }

private:
    Sampling* m_sampling;
    int32_t m_maxFrames;
};

}  // namespace thread
}  // namespace shared
}  // namespace technology
