/*
 * Captures the Java stacks of threads that run transactions and resolves sampled method ids to
 * names through JVMPI. For each entry sampleTransactionThreads switches garbage collection off,
 * suspends the one thread, reads its status and frames into preallocated buffers and resumes it.
 * Only then does it record the cost and hand the stack to the engine's slice. getMethodInfo later
 * turns a method id from such a stack into a MethodId event. The buffers are shared by all
 * captures, so captures must not run concurrently.
 */
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"

#include "agent/communication/EventSender.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmpi/AutoGcDisabled.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace thread {

namespace {

// The result sizes both capture buffers, so it has to be at least 1 and no more than a slice can
// hold: 0 becomes 1, and a value above kMaxCapacity becomes kMaxCapacity.
int32_t boundedFrames(int32_t maxFrames) {
    if (maxFrames < 1) {
        return 1;
    }
    return maxFrames > shared::thread::Slice::kMaxCapacity ? shared::thread::Slice::kMaxCapacity : maxFrames;
}

// One thread suspended for a scope: resumed by resume() or, whichever way the scope ends, by the destructor.
// Neither allocates nor logs.
class OneThreadSuspended {
public:
    OneThreadSuspended(JVMPI_Interface* jvmpi, JNIEnv* env) : m_jvmpi(jvmpi), m_env(env) {
        jint result = JVMPI_SUCCESS;
        // The call takes a list and writes one result per thread. The scope counts as suspended
        // only if this thread's own result is success, so a failed suspension is never paired with
        // a resume.
        m_jvmpi->SuspendThreadList(1, &m_env, &result);
        m_suspended = result == JVMPI_SUCCESS;
    }
    ~OneThreadSuspended() { resume(); }
    OneThreadSuspended(const OneThreadSuspended&) = delete;
    OneThreadSuspended& operator=(const OneThreadSuspended&) = delete;

    // Resumes the thread; true when this scope had suspended it.
    bool resume() {
        if (!m_suspended) {
            return false;
        }
        // Cleared before the call, so the destructor does nothing after an explicit resume and the
        // thread is resumed once per suspension.
        m_suspended = false;
        m_jvmpi->ResumeThread(m_env);
        return true;
    }

private:
    JVMPI_Interface* m_jvmpi;
    JNIEnv* m_env;
    bool m_suspended;
};

}  // namespace

// The base class is constructed first, so getMaxFrames already returns the bounded depth when the
// two buffers are sized.
JvmpiSamplingImpl::JvmpiSamplingImpl(JvmpiAgent* agent, shared::thread::Sampling* engine, int32_t maxFrames)
    : SamplingInterface(engine, boundedFrames(maxFrames)),
      m_agent(agent),
      m_env(nullptr),
      m_methodIds(static_cast<size_t>(getMaxFrames())),
      m_frames(static_cast<size_t>(getMaxFrames())) {}

JvmpiSamplingImpl::~JvmpiSamplingImpl() = default;

bool JvmpiSamplingImpl::attachSamplingThread() {
    JavaVM* vm = m_agent->getJavaVM();
    if (vm == nullptr) {
        throw JniError(JNI_ERR);
    }
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_4;
    args.name = const_cast<char*>(kSamplingThreadName);
    args.group = m_agent->getThreadGroup();
    void* raw = nullptr;
    const jint result = vm->AttachCurrentThreadAsDaemon(&raw, &args);
    if (result != JNI_OK) {
        throw JniError(result);
    }
    m_env = static_cast<JNIEnv*>(raw);
    return true;
}

void JvmpiSamplingImpl::detachSamplingThread() {
    JavaVM* vm = m_agent->getJavaVM();
    const jint result = vm != nullptr ? vm->DetachCurrentThread() : JNI_ERR;
    // Cleared before the result is checked, so the environment is not kept even when the detach
    // throws.
    m_env = nullptr;
    if (result != JNI_OK) {
        throw JniError(result);
    }
}

intptr_t JvmpiSamplingImpl::getCurrentThread(JNIEnv* environment) {
    return reinterpret_cast<intptr_t>(environment);
}

// A thread is represented by its borrowed JNIEnv, so there is nothing to free.
void JvmpiSamplingImpl::releaseThread(intptr_t, JNIEnv*) {}

void JvmpiSamplingImpl::sampleAllThreads() {}

bool JvmpiSamplingImpl::sendThreadInfo(int32_t, intptr_t) {
    return false;
}

int8_t JvmpiSamplingImpl::mapSamplingState(jint status) {
    int8_t state = (status & JVMPI_THREAD_INTERRUPTED) != 0 ? 64 : 0;
    // Both flag bits are masked out so that the switch sees the bare state. The suspended bit has
    // to go because the sampler reads the status while it holds the thread suspended. An
    // interrupted thread waiting for a monitor gives 64 + 3 = 67.
    switch (status & ~(JVMPI_THREAD_INTERRUPTED | JVMPI_THREAD_SUSPENDED)) {
        case JVMPI_THREAD_MONITOR_WAIT:
            state += 3;
            break;
        case JVMPI_THREAD_CONDVAR_WAIT:
            state += 1;
            break;
        default:
            break;
    }
    return state;
}

void JvmpiSamplingImpl::sampleTransactionThreads(int32_t count, const shared::thread::TransactionEntry* entries) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    shared::thread::Sampling* engine = getSampling();
    util::TimeProvider* time = m_agent->getTimeProvider();
    if (jvmpi == nullptr || engine == nullptr || time == nullptr || entries == nullptr) {
        return;
    }
    const int32_t maxFrames = getMaxFrames();
    for (int32_t i = 0; i < count; ++i) {
        const shared::thread::TransactionEntry& entry = entries[i];
        JNIEnv* env = reinterpret_cast<JNIEnv*>(entry.m_thread);
        if (env == nullptr) {
            continue;
        }
        JVMPI_CallTrace trace;
        trace.envId = env;
        // Preset so that a GetCallTrace that fills nothing in reads as an empty stack instead of
        // an undefined depth.
        trace.numFrames = 0;
        trace.frames = m_frames.data();
        const uint64_t t0 = time->getTimeNanos();
        // Read before collection is switched off, so a collection that completes while the capture
        // is being set up shows as a changed count below.
        const int64_t collections = m_agent->getGCActivations();
        int8_t state = 0;
        bool suspended = false;
        {
            // From the suspension to the resumption: the VM's calls and the buffers made before, nothing else.
            AutoGcDisabled gcOff(jvmpi);
            OneThreadSuspended stopped(jvmpi, env);
            state = mapSamplingState(jvmpi->GetThreadStatus(env));
            jvmpi->GetCallTrace(&trace, maxFrames);
            // Resuming explicitly yields whether the thread had really been suspended; only then
            // is the elapsed time taken as a capture cost.
            suspended = stopped.resume();
        }
        if (suspended) {
            // The subtraction is unsigned; the cast makes a clock that went backwards appear
            // negative, so it falls under the default of 50 ms like an unchanged clock.
            int64_t duration = static_cast<int64_t>(time->getTimeNanos() - t0);
            if (duration <= 0) {
                duration = kDefaultCaptureNanos;
            }
            // A capture that a garbage collection overlapped says nothing of the capture's cost.
            if (m_agent->getGCActivations() == collections) {
                engine->recordSampleDuration(duration);
            }
        }
        // A stack as deep as the room may have been cut: not sent.
        if (trace.numFrames >= maxFrames) {
            continue;
        }
        // A negative count signals that no trace was obtained. It is treated as depth 0, so the
        // slice is still updated with the state and no frames.
        const int32_t frames = trace.numFrames < 0 ? 0 : trace.numFrames;
        shared::thread::Slice* slice = engine->getTransactionSlice(entry);
        if (slice == nullptr) {
            continue;
        }
        // JVMPI delivers the innermost frame first, while the slice receives the outermost first.
        // With 3 frames, k = 0 takes m_frames[2] and k = 2 takes m_frames[0].
        for (int32_t k = 0; k < frames; ++k) {
            m_methodIds[static_cast<size_t>(k)] =
                static_cast<int64_t>(reinterpret_cast<intptr_t>(m_frames[static_cast<size_t>(frames - 1 - k)].methodId));
        }
        // A refused update ends the whole round: the remaining entries are not sampled in this
        // call.
        if (!slice->update(m_methodIds.data(), 0, frames, state, engine->getMethodMap())) {
            return;
        }
    }
}

// Goes from the method to its class, requests the class description from the VM and picks the
// method out of it. The event is sent only when both the class and the method have a name.
bool JvmpiSamplingImpl::getMethodInfo(int64_t methodId, int32_t index, JNIEnv*) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    agent::communication::EventSender* sender = m_agent->getEventSender();
    if (jvmpi == nullptr || sender == nullptr) {
        return false;
    }
    // Reverses the widening done when the stack was stored, so the VM gets back the id it
    // delivered.
    const jmethodID method = reinterpret_cast<jmethodID>(static_cast<intptr_t>(methodId));
    // Garbage collection stays on: the request waits for "AgentDataLock", whose holder may be waiting for a
    // collection.
    const jobjectID classId = jvmpi->GetMethodClass(method);
    if (classId == nullptr) {
        return false;
    }
    JvmpiClassLoadEventResponse description;
    if (!m_agent->getRequestedEvent().requestClassLoad(jvmpi, classId, description)) {
        return false;
    }
    if (description.getClassName().isEmpty()) {
        return false;
    }
    const JvmpiMethodRecord* record = description.findMethod(method);
    if (record == nullptr || record->name.isEmpty()) {
        return false;
    }
    return sender->sendMethodId(-1, index, kMethodModifiers, record->name.c_str(), record->signature.c_str(),
                                description.getClassName().c_str());
}

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
