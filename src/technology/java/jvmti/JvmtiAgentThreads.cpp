// The JVMTI agent's operations on threads: the sampling engine with its JVMTI back-end,
// the calling thread's stack and the transaction captures.

#include <algorithm>
#include <memory>
#include <mutex>

#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/shared/thread/Sampling.h"
#include "util/ArrayList.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// The sampling depth the engine is made with when no configuration says otherwise.
constexpr int64_t kDefaultSamplingDepth = 2048;

// The back-end of the agent's engine: its captures hold the agent's "MethodClassMapLock" shared, and the
// declaring classes of the methods it announces come from the agent's method guard, so that no method of a
// class being unloaded is looked at.
class AgentSamplingImpl : public thread::JvmtiSamplingImpl {
public:
    AgentSamplingImpl(shared::thread::Sampling* engine, int32_t maxFrames, JvmtiAgent* agent)
        : JvmtiSamplingImpl(engine, maxFrames, agent, agent->getJvmtiEnv()), m_jvmtiAgent(agent) {
        setMethodClassLock(agent->getMethodClassMapLock());
    }

protected:
    jclass declaringClassOf(JNIEnv* env, jmethodID method, bool lockHeld) override {
        return m_jvmtiAgent->getMethodDeclaringClass(env, method, lockHeld);
    }

private:
    JvmtiAgent* m_jvmtiAgent;
};

}  // namespace

void JvmtiAgent::startSampling() {
    std::lock_guard<std::mutex> lock(m_samplingMutex);
    std::call_once(m_samplingMade, [this] {
        const JavaConfiguration* configuration = getJavaConfiguration();
        const int64_t depth =
            configuration != nullptr ? configuration->getMaxSamplingStackDepth() : kDefaultSamplingDepth;
        std::unique_ptr<shared::thread::Sampling> engine(
            new shared::thread::Sampling(this, [this] { return isStarted(); }));
        // The back-end clamps the depth to what it can hold.
        std::unique_ptr<thread::JvmtiSamplingImpl> backEnd(new AgentSamplingImpl(
            engine.get(), static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(depth, INT32_MAX))), this));
        engine->setSamplingInterface(backEnd.get());
        m_samplingBackEnd = std::move(backEnd);
        m_samplingEngine = std::move(engine);
        setSampling(m_samplingEngine.get());
    });
    if (m_samplingEngine != nullptr) {
        m_samplingEngine->startSamplingThread();
    }
}

void JvmtiAgent::stopSampling() {
    std::lock_guard<std::mutex> lock(m_samplingMutex);
    if (m_samplingEngine != nullptr) {
        m_samplingEngine->stopSamplingThread();
    }
}

void JvmtiAgent::requestSamplingStop() {
    std::lock_guard<std::mutex> lock(m_samplingMutex);
    if (m_samplingEngine != nullptr) {
        m_samplingEngine->requestStop();
    }
}

void JvmtiAgent::createStackTrace(JNIEnv*, int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                                  util::ArrayList<JavaStackFrame>& frames) {
    JvmtiStackTraceFactory factory(this, getJvmtiEnv());
    factory.createStackTrace(maxFrames, skipAgentFrames, skipFrames, frames);
}

void JvmtiAgent::captureTransactionStacks(int32_t count, const shared::thread::TransactionEntry* entries) {
    if (m_samplingBackEnd != nullptr) {
        m_samplingBackEnd->captureTransactionStacks(count, entries);
    }
}

void JvmtiAgent::invalidateThreadInfo(JNIEnv* env, jobject thread) {
    jvmti::invalidateThreadInfo(env, static_cast<jthread>(thread));
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
