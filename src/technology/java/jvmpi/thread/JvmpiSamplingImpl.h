#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

#include "technology/java/jvmpi/JvmpiInterface.h"
#include "technology/shared/thread/SamplingInterface.h"

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;

namespace thread {

// The JVMPI back-end of the sampling engine: transaction stacks through GetCallTrace, one thread at a time,
// each suspended only for its own capture; methods announced from requested class descriptions. A thread is
// its JNIEnv (transaction entries hold their thread's environment). JVMPI offers no stacks of all threads at
// once: ambient sampling yields nothing and no ThreadInfo event is sent.
//
// A capture touches only what was allocated at construction between the suspension of a thread and its
// resumption: no log line, no allocation, no lock of the agent, so that a thread suspended while it holds the
// allocator's or the log's lock cannot stop the sampling thread.
//
// Threads: everything runs on the sampling thread but getCurrentThread and releaseThread (application
// threads), which touch nothing of the back-end.
class JvmpiSamplingImpl : public shared::thread::SamplingInterface {
public:
    static constexpr const char* kSamplingThreadName = "qvautosensor";
    // Modifiers of every MethodId event of this back-end.
    static constexpr int32_t kMethodModifiers = 7;
    // The capture time recorded when the clock shows none.
    static constexpr int64_t kDefaultCaptureNanos = 50000000;

    // agent and engine are not owned; maxFrames (maxsamplingstackdepth) is kept within 1 and the capacity of
    // a slice. Allocates the method-id and frame buffers.
    JvmpiSamplingImpl(JvmpiAgent* agent, shared::thread::Sampling* engine, int32_t maxFrames);
    ~JvmpiSamplingImpl() override;

    // Attaches the calling thread as the daemon "qvautosensor" of the agent's thread group (JNI 1.4); a
    // failure throws JniError with the JNI code.
    bool attachSamplingThread() override;
    // A failure throws JniError with the JNI code.
    void detachSamplingThread() override;
    // The environment itself.
    intptr_t getCurrentThread(JNIEnv* environment) override;
    void releaseThread(intptr_t thread, JNIEnv* environment) override;
    void sampleAllThreads() override;
    void sampleTransactionThreads(int32_t count, const shared::thread::TransactionEntry* entries) override;
    bool sendThreadInfo(int32_t threadKey, intptr_t thread) override;
    // The MethodId event of the method (its class's requested description); false when the VM gives no class
    // or no named method, or the event was not sent.
    bool getMethodInfo(int64_t methodId, int32_t index, JNIEnv* environment) override;

    // The state code of a sample: 64 for an interrupted thread, plus 3 waiting to enter a monitor, 1 waiting
    // on a condition, 0 otherwise.
    static int8_t mapSamplingState(jint status);

    JNIEnv* getSamplingThreadEnv() const { return m_env; }

private:
    JvmpiAgent* m_agent;
    JNIEnv* m_env;
    std::vector<int64_t> m_methodIds;
    std::vector<JVMPI_CallFrame> m_frames;
};

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
