#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"

namespace util {
class ReadWriteLock;
}

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// The JVMTI back-end of the sampling engine: it attaches the sampling thread "qvautosensor" to the VM, hands
// out global references of application threads as transaction handles, captures stacks with
// GetAllStackTraces and GetThreadListStackTraces, turns them into method-index slices (root frame first) and
// announces threads (ThreadInfo) and methods (MethodId) to the Collector.
//
// A stack with as many frames as the maximum may be cut off and is skipped, never sent incomplete. The
// maximum is clamped to 1..kMaxFramesLimit; a capture takes at most Sampling::kTableSize transactions.
//
// Threads: everything runs on the sampling thread but getCurrentThread and releaseThread (application threads
// registering and ending transactions, each with its own environment) and getMethodInfo (also an application
// thread whose event carries its stack). The buffers are made once and belong to the sampling thread.
// Captures hold the method-class lock (when one is set) for reading, so that the ids being converted cannot
// belong to a class whose methods are being removed.
class JvmtiSamplingImpl : public shared::thread::SamplingInterface {
public:
    static constexpr const char* kThreadName = "qvautosensor";
    static constexpr int32_t kMaxFramesLimit = 8192;
    static constexpr int32_t kThreadBufferSize = shared::thread::Sampling::kTableSize;
    // The capture time counted when the clock gives none.
    static constexpr int64_t kDefaultCaptureNanos = 50000000;
    static constexpr int kCaptureAttempts = 5;

    // State codes of a sampled thread.
    static constexpr int8_t kStateDead = -1;

    // engine, agent and jvmti are not owned; maxFrames is clamped to 1..kMaxFramesLimit. Reads the JVMTI
    // version and makes the buffers.
    JvmtiSamplingImpl(shared::thread::Sampling* engine, int32_t maxFrames, JavaAgent* agent, jvmtiEnv* jvmti);
    ~JvmtiSamplingImpl() override;

    // ---- SamplingInterface

    // AttachCurrentThreadAsDaemon (JNI 1.2) as "qvautosensor" into the agent's thread group; JniError with
    // the VM's code on failure.
    bool attachSamplingThread() override;
    void detachSamplingThread() override;
    // A global reference of the calling thread (JVMTI 1.1: GetCurrentThread; 1.0: the thread of its record,
    // 0 without one). JvmtiError "Could not get current Thread." when the VM cannot say; a Java exception the
    // VM left pending is raised as the agent's.
    intptr_t getCurrentThread(JNIEnv* env) override;
    void releaseThread(intptr_t thread, JNIEnv* env) override;
    // One pass over every live thread whose stack is complete: ThreadInfo once per thread and pass, the
    // slice, its CPU time. JvmtiError "Could not get stacktraces." when the VM gives no stacks; a thread that
    // cannot be named or announced, or a full method map, ends the pass.
    void sampleAllThreads() override;
    void sampleTransactionThreads(int32_t count, const shared::thread::TransactionEntry* entries) override;
    bool sendThreadInfo(int32_t threadKey, intptr_t thread) override;
    bool getMethodInfo(int64_t methodId, int32_t index, JNIEnv* env) override;

    // The stacks of the first count transactions (at most kThreadBufferSize): the threads of transactions
    // that ended are removed from the engine first when the VM refuses the list (JVMTI error 10), up to
    // kCaptureAttempts tries (then JvmtiError "Could not get stacktraces."). The capture's duration counts
    // for the engine unless a garbage collection ran meanwhile.
    virtual void captureTransactionStacks(int32_t count, const shared::thread::TransactionEntry* entries);

    // The lock taken for reading around captures and their conversion (null: none); set before the thread
    // starts.
    void setMethodClassLock(util::ReadWriteLock* lock) { m_methodClassLock = lock; }

    // The state code of a JVMTI thread state: kStateDead without ALIVE or with TERMINATED; else 64 when
    // interrupted + 32 when suspended + 16 in native code, plus 3 blocked on a monitor, 2 sleeping, 1
    // waiting, else 0.
    static int8_t mapSamplingState(jint state);
    // Whether a thread of that JVMTI state is dead for sampling (ALIVE without TERMINATED is not).
    static bool isDeadThread(jint state) { return (state & 3) != 1; }
    bool isJvmti11() const { return m_jvmti11; }

protected:
    // The class that declares a method (a new local reference), or null. lockHeld: the calling thread holds
    // the method-class lock for reading already.
    virtual jclass declaringClassOf(JNIEnv* env, jmethodID method, bool lockHeld);

private:
    class ReadLock;

    // Converts a stack (most recent frame first) into the method-id buffer, root first.
    void convert(const jvmtiFrameInfo* frames, jint count);
    // Removes the transactions whose threads ended from entries and the thread buffer; the new count.
    int32_t removeDeadThreads(int32_t count);
    // The calling thread's environment, or null.
    JNIEnv* currentEnv();
    bool isSamplingDebug() const;
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

    JavaAgent* m_agent;
    jvmtiEnv* m_jvmti;
    bool m_jvmti11;
    util::ReadWriteLock* m_methodClassLock;
    // The sampling thread's environment.
    std::atomic<JNIEnv*> m_env;
    std::unique_ptr<int64_t[]> m_methodIds;
    std::unique_ptr<jthread[]> m_threads;
    std::unique_ptr<shared::thread::TransactionEntry[]> m_entries;
    // The threads of the last pass over all of them (the sampling thread's).
    jint m_lastThreadCount;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
