/*
 * Takes stacks of Java threads from JVMTI and feeds them, as arrays of method ids, to the sampling
 * engine's slices. attachSamplingThread stores the sampling thread's JNI environment in m_env, the
 * captures run with it, and detachSamplingThread clears it. Both kinds of capture take the
 * method-class lock, ask the VM for stacks, reverse each usable one into m_methodIds and pass that
 * to Slice::update with the engine's method map. The buffers are reused by each capture without a
 * lock of their own, so captures must not overlap. getCurrentThread makes the handles a
 * transaction is sampled by and releaseThread deletes them; sendThreadInfo and getMethodInfo send
 * the names behind thread keys and method ids.
 */
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"

#include <algorithm>
#include <cstdarg>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/java/AgentThreads.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/shared/thread/Slice.h"
#include "util/Log.h"
#include "util/ReadWriteLock.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

using shared::thread::TransactionEntry;

// Set while the calling thread holds the method-class lock for reading through a capture.
thread_local bool t_methodClassReadHeld = false;

// 0 and negative values become 1, 10000 becomes 8192. The constructor uses it for the base class's
// limit and for the size of m_methodIds, so the two agree.
int32_t clampFrames(int32_t maxFrames) {
    return std::max<int32_t>(1, std::min<int32_t>(maxFrames, JvmtiSamplingImpl::kMaxFramesLimit));
}

// The local references of a JVMTI stack result and the result itself, given back when the block ends.
class StackResult {
public:
    // With a null env, release frees only the memory and leaves the thread references to the
    // caller's local frame.
    StackResult(jvmtiEnv* jvmti, JNIEnv* env) : m_jvmti(jvmti), m_env(env) {}
    ~StackResult() { release(); }
    StackResult(const StackResult&) = delete;
    StackResult& operator=(const StackResult&) = delete;

    jvmtiStackInfo** out() { return &m_stacks; }
    jvmtiStackInfo* get() const { return m_stacks; }
    // The threads whose references are the caller's own (the handles passed in) are not deleted.
    void keep(const jthread* handles, jint count) {
        // Only the pointer is kept, so the array must stay alive and unchanged until release has
        // run.
        m_keep = handles;
        m_keepCount = count;
    }
    void setCount(jint count) { m_count = count; }
    // Gives the result back without a JNI call: its references go with the caller's local frame.
    void discard() {
        if (m_stacks != nullptr) {
            m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(m_stacks));
            // A null pointer makes a later release or the destructor do nothing, so the memory is
            // not given back twice.
            m_stacks = nullptr;
            m_count = 0;
        }
    }
    void release() {
        if (m_stacks == nullptr) {
            return;
        }
        for (jint i = 0; i < m_count; ++i) {
            jthread thread = m_stacks[i].thread;
            // Compared index by index: a result entry counts as the caller's only when it is the
            // same handle at the same position. Those handles belong to transactions and must
            // outlive the capture.
            const bool own = m_keep != nullptr && i < m_keepCount && m_keep[i] == thread;
            if (thread != nullptr && !own && m_env != nullptr) {
                m_env->DeleteLocalRef(thread);
            }
        }
        // The frame buffers lie in the same allocation as the stack infos, so one call gives back
        // both; no frame may be read after it.
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(m_stacks));
        m_stacks = nullptr;
        m_count = 0;
    }

private:
    jvmtiEnv* m_jvmti;
    JNIEnv* m_env;
    jvmtiStackInfo* m_stacks = nullptr;
    jint m_count = 0;
    const jthread* m_keep = nullptr;
    jint m_keepCount = 0;
};

}  // namespace

// The method-class lock for reading over a capture, noted for the calling thread.
class JvmtiSamplingImpl::ReadLock {
public:
    // When this thread already reads under the lock, m_lock stays null and this object does
    // nothing, so the outermost ReadLock alone locks and unlocks. The flag is per thread, not per
    // lock object.
    explicit ReadLock(util::ReadWriteLock* lock) : m_lock(t_methodClassReadHeld ? nullptr : lock) {
        if (m_lock != nullptr) {
            m_lock->readLock();
            t_methodClassReadHeld = true;
        }
    }
    ~ReadLock() {
        if (m_lock != nullptr) {
            // Cleared before unlocking, as it is set after locking: the flag is true only while
            // the lock is really held, which declaringClassOf is told through it.
            t_methodClassReadHeld = false;
            m_lock->readUnlock();
        }
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    util::ReadWriteLock* m_lock;
};

JvmtiSamplingImpl::JvmtiSamplingImpl(shared::thread::Sampling* engine, int32_t maxFrames, JavaAgent* agent,
                                     jvmtiEnv* jvmti)
    : SamplingInterface(engine, clampFrames(maxFrames)),
      m_agent(agent),
      m_jvmti(jvmti),
      m_jvmti11(false),
      m_methodClassLock(nullptr),
      m_env(nullptr),
      m_methodIds(new int64_t[static_cast<size_t>(clampFrames(maxFrames))]()),
      m_threads(new jthread[kThreadBufferSize]()),
      m_entries(new TransactionEntry[kThreadBufferSize]),
      m_lastThreadCount(0) {
    // A null jvmti or a failed version query leaves m_jvmti11 false, which selects the
    // thread-record path in getCurrentThread.
    jint version = 0;
    if (jvmti != nullptr && jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE) {
        // Interface type and micro version aside, anything but 1.0.
        const jint level = version & ~JVMTI_VERSION_MASK_INTERFACE_TYPE & ~JVMTI_VERSION_MASK_MICRO;
        // Version 0x30010025 is reduced to 0x00010000, equal to the masked 1.0, and gives false;
        // 0x30010102 is reduced to 0x00010100 and gives true.
        m_jvmti11 = level != (JVMTI_VERSION_1_0 & ~JVMTI_VERSION_MASK_INTERFACE_TYPE);
    }
}

JvmtiSamplingImpl::~JvmtiSamplingImpl() = default;

// A missing configuration or missing flags count as debugging off; the log level is asked only
// when the flag is set.
bool JvmtiSamplingImpl::isSamplingDebug() const {
    agent::Configuration* configuration = m_agent->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugSamplingNative.get() &&
           m_agent->getLog()->isLoggable(util::Log::kDebug);
}

void JvmtiSamplingImpl::debug(const char* format, ...) {
    // Checked before any formatting, so a message that is off costs only this test and its
    // arguments.
    if (!isSamplingDebug()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_agent->getLog()->logV(util::Log::kDebug, format, args);
    va_end(args);
}

JNIEnv* JvmtiSamplingImpl::currentEnv() {
    return m_agent->findJniEnv();
}

int8_t JvmtiSamplingImpl::mapSamplingState(jint state) {
    // A thread that has not started yet lacks ALIVE and so counts as dead too.
    if ((state & JVMTI_THREAD_STATE_ALIVE) == 0 || (state & JVMTI_THREAD_STATE_TERMINATED) != 0) {
        return kStateDead;
    }
    // The flags add up with one wait code: interrupted, in native and waiting give 64 + 16 + 1 =
    // 81. The largest sum is 64 + 32 + 16 + 3 = 115, which fits int8_t and cannot meet kStateDead.
    int32_t code = 0;
    code += (state & JVMTI_THREAD_STATE_INTERRUPTED) != 0 ? 64 : 0;
    code += (state & JVMTI_THREAD_STATE_SUSPENDED) != 0 ? 32 : 0;
    code += (state & JVMTI_THREAD_STATE_IN_NATIVE) != 0 ? 16 : 0;
    if ((state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) != 0) {
        code += 3;
    } else if ((state & JVMTI_THREAD_STATE_WAITING) != 0 && (state & JVMTI_THREAD_STATE_SLEEPING) != 0) {
        // A sleeping thread has WAITING set as well, so this case must come before the plain
        // waiting one, or it would be reported as 1.
        code += 2;
    } else if ((state & JVMTI_THREAD_STATE_WAITING) != 0) {
        code += 1;
    }
    return static_cast<int8_t>(code);
}

// ---- the sampling thread

bool JvmtiSamplingImpl::attachSamplingThread() {
    JavaVM* vm = m_agent->getJavaVM();
    if (vm == nullptr) {
        throw JniError(JNI_EDETACHED);
    }
    JavaVMAttachArgs args;
    args.version = JNI_VERSION_1_2;
    args.name = const_cast<char*>(kThreadName);
    args.group = m_agent->getThreadGroup();
    JNIEnv* env = nullptr;
    const jint result = AgentThreads::attach(vm, &args, &env);
    if (result != JNI_OK) {
        throw JniError(result);
    }
    // Published only after a successful attach; the release store pairs with the acquire loads in
    // the captures and in releaseThread.
    m_env.store(env, std::memory_order_release);
    return true;
}

void JvmtiSamplingImpl::detachSamplingThread() {
    JavaVM* vm = m_agent->getJavaVM();
    // Emptied before the detach, so that no later load finds an environment that ended with the
    // attachment. It stays empty even when the detach fails and throws.
    JNIEnv* env = m_env.exchange(nullptr, std::memory_order_acq_rel);
    // Without a stored environment the thread was not attached by attachSamplingThread, or was
    // detached already, and the VM is asked directly.
    const jint result = vm == nullptr    ? JNI_EDETACHED
                        : env != nullptr ? AgentThreads::detach(vm, env)
                                         : vm->DetachCurrentThread();
    if (result != JNI_OK) {
        throw JniError(result);
    }
}

// ---- transaction handles (application threads)

intptr_t JvmtiSamplingImpl::getCurrentThread(JNIEnv* env) {
    // A caller without an environment gets the one of its own thread; a thread unknown to the VM
    // gets handle 0, not an exception.
    if (env == nullptr) {
        env = currentEnv();
        if (env == nullptr) {
            return 0;
        }
    }
    jobject global = nullptr;
    if (m_jvmti11) {
        jthread thread = nullptr;
        const jvmtiError error = m_jvmti->GetCurrentThread(&thread);
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(m_jvmti, error, "Could not get current Thread.");
        }
        // The sampling thread uses the handle later, where a local reference of this thread would
        // not be valid, hence a global one. The local one is deleted at once because the calling
        // native frame may live long.
        global = env->NewGlobalRef(thread);
        env->DeleteLocalRef(thread);
    } else {
        void* stored = nullptr;
        // A null thread means the calling thread, so no thread reference is needed here.
        const jvmtiError error = m_jvmti->GetThreadLocalStorage(nullptr, &stored);
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(m_jvmti, error, "Could not get current Thread.");
        }
        JvmtiThreadData* record = static_cast<JvmtiThreadData*>(stored);
        if (record == nullptr || record->getThread() == nullptr) {
            return 0;
        }
        global = env->NewGlobalRef(record->getThread());
    }
    JniExceptionHelper::throwIfPending(m_agent, env, false);
    // If the VM could make no global reference, the result is 0, the same value as for no thread,
    // which releaseThread and sendThreadInfo accept.
    return reinterpret_cast<intptr_t>(global);
}

void JvmtiSamplingImpl::releaseThread(intptr_t thread, JNIEnv* env) {
    if (thread == 0) {
        return;
    }
    // A null env stands for the sampling thread's call: m_env comes first and the caller's own
    // environment only when that is empty. A JNI environment is valid on its own thread only, so
    // an application thread must pass its own.
    if (env == nullptr) {
        env = m_env.load(std::memory_order_acquire);
        if (env == nullptr) {
            env = currentEnv();
        }
    }
    if (env != nullptr) {
        env->DeleteGlobalRef(reinterpret_cast<jobject>(thread));
    }
}

// ---- captures (sampling thread)

void JvmtiSamplingImpl::convert(const jvmtiFrameInfo* frames, jint count) {
    // Frames c, b, a with a as the root land as a, b, c: for count 3, index 0 goes to 2 and index
    // 2 to 0. count must fit m_methodIds; the callers ensure it by skipping stacks that reach the
    // maximum.
    for (jint i = 0; i < count; ++i) {
        m_methodIds[count - 1 - i] = static_cast<int64_t>(reinterpret_cast<intptr_t>(frames[i].method));
    }
}

void JvmtiSamplingImpl::sampleAllThreads() {
    JNIEnv* env = m_env.load(std::memory_order_acquire);
    if (env == nullptr) {
        env = currentEnv();
    }
    shared::thread::Sampling* engine = getSampling();
    const jint maxFrames = getMaxFrames();
    if (env == nullptr) {
        throw JvmtiError(m_jvmti, JVMTI_ERROR_UNATTACHED_THREAD, "Could not get stacktraces.");
    }
    // Taken before the stacks are asked for and, being declared first, released last: the ids stay
    // protected until the last slice is updated.
    ReadLock lock(m_methodClassLock);
    // A reference per thread: room for as many as the last pass saw, and more if needed.
    AutoJniLocalFrame frame(env, m_lastThreadCount + m_lastThreadCount / 4 + 64);
    // Declared after the frame, so its memory is given back before the frame pops. The null env
    // leaves the thread references to that pop.
    StackResult stacks(m_jvmti, nullptr);
    jint count = 0;
    // The first callback returns how many references it made; the second drops a result and resets
    // the pointer, so that a further call would not lose the earlier allocation.
    frame.callWithRoom(
        [&] {
            const jvmtiError error = m_jvmti->GetAllStackTraces(maxFrames, stacks.out(), &count);
            if (error != JVMTI_ERROR_NONE) {
                throw JvmtiError(m_jvmti, error, "Could not get stacktraces.");
            }
            return count;
        },
        [&] { stacks.discard(); });
    stacks.setCount(count);
    // Sizes the next pass's frame: 200 threads ask for 200 + 50 + 64 = 314 references. The first
    // pass starts with 64.
    m_lastThreadCount = count;
    for (jint i = 0; i < count; ++i) {
        const jvmtiStackInfo& stack = stacks.get()[i];
        // Such a thread is passed over alone, whereas the failures below end the pass for the
        // threads after it as well.
        if (stack.frame_count >= maxFrames || isDeadThread(stack.state)) {
            continue;
        }
        jint key = 0;
        // The hash code of a thread object does not change, so a thread gets the same key on every
        // pass.
        if (m_jvmti->GetObjectHashCode(stack.thread, &key) != JVMTI_ERROR_NONE) {
            break;
        }
        // The handle is a local reference that ends with this pass's frame, unlike the global ones
        // of transactions.
        if (!engine->registerThread(key, reinterpret_cast<intptr_t>(stack.thread))) {
            break;
        }
        shared::thread::Slice* slice = engine->getThreadSlice(key);
        if (slice == nullptr) {
            break;
        }
        convert(stack.frame_buffer, stack.frame_count);
        if (!slice->update(m_methodIds.get(), 0, stack.frame_count, mapSamplingState(stack.state),
                           engine->getMethodMap())) {
            break;
        }
        jlong nanos = 0;
        // Nanoseconds become whole milliseconds: 1999999 gives 1. The cap at INT32_MAX is reached
        // after about 24.8 days of CPU time; -1 says that the VM gave no time.
        slice->setCpuTime(m_jvmti->GetThreadCpuTime(stack.thread, &nanos) == JVMTI_ERROR_NONE
                              ? static_cast<int32_t>(std::min<int64_t>(nanos / 1000000, INT32_MAX))
                              : -1);
    }
}

void JvmtiSamplingImpl::sampleTransactionThreads(int32_t count, const TransactionEntry* entries) {
    // Goes through the virtual method, so a subclass that overrides it also serves the engine's
    // call.
    captureTransactionStacks(count, entries);
}

int32_t JvmtiSamplingImpl::removeDeadThreads(int32_t count) {
    // Compacts both buffers in place and keeps them parallel: of A, B, C with B ended, A, C and
    // the count 2 remain. kept never passes i, so no entry is overwritten before it is read.
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i) {
        jint state = 0;
        const jvmtiError error = m_jvmti->GetThreadState(m_threads[i], &state);
        // A thread whose state cannot be read is treated like an ended one; a thread that is
        // merely not started stays in the list.
        if (error != JVMTI_ERROR_NONE || (state & JVMTI_THREAD_STATE_TERMINATED) != 0) {
            debug("found invalid thread (tagId: %d), removed.", m_entries[i].m_tagId);
            getSampling()->removeTransaction(m_entries[i].m_tagId, nullptr);
            continue;
        }
        m_entries[kept] = m_entries[i];
        m_threads[kept] = m_threads[i];
        ++kept;
    }
    return kept;
}

void JvmtiSamplingImpl::captureTransactionStacks(int32_t count, const TransactionEntry* entries) {
    if (entries == nullptr || count <= 0) {
        return;
    }
    // Transactions beyond the buffer size get no stack from this call.
    count = std::min(count, kThreadBufferSize);
    for (int32_t i = 0; i < count; ++i) {
        // Copied because removeDeadThreads reorders the entries, while the caller's array is
        // const.
        m_entries[i] = entries[i];
        m_threads[i] = reinterpret_cast<jthread>(entries[i].m_thread);
    }
    JNIEnv* env = m_env.load(std::memory_order_acquire);
    if (env == nullptr) {
        env = currentEnv();
    }
    shared::thread::Sampling* engine = getSampling();
    util::TimeProvider* time = m_agent->getTimeProvider();
    // Read before the lock is taken, so the duration includes waiting for the lock and every
    // failed attempt.
    const int64_t t0 = static_cast<int64_t>(time->getTimeNanos());
    const int64_t g0 = m_agent->getGCActivations();
    const jint maxFrames = getMaxFrames();

    ReadLock lock(m_methodClassLock);
    // The threads returned are at most those asked for: room for them before the first attempt.
    std::unique_ptr<AutoJniLocalFrame> frame(env != nullptr ? new AutoJniLocalFrame(env, count + 16)
                                                            : nullptr);
    // Given the environment, unlike in sampleAllThreads: release deletes the returned references
    // one by one, except those that keep marks as the caller's.
    StackResult stacks(m_jvmti, env);
    // Ends in one of three ways: stacks were obtained, an error is thrown, or no thread is left to
    // ask for.
    for (int attempt = 1;; ++attempt) {
        const jvmtiError error =
            m_jvmti->GetThreadListStackTraces(count, m_threads.get(), maxFrames, stacks.out());
        if (error == JVMTI_ERROR_NONE) {
            break;
        }
        // The count is still 0 here, so this gives back memory at most and reads no entry of a
        // failed result.
        stacks.release();
        // Only a refused thread is worth another try. With five attempts the list is cleaned at
        // most four times; the fifth refusal throws.
        if (error != JVMTI_ERROR_INVALID_THREAD || attempt >= kCaptureAttempts) {
            throw JvmtiError(m_jvmti, error, "Could not get stacktraces.");
        }
        count = removeDeadThreads(count);
        if (count == 0) {
            // With every transaction gone there is nothing to convert, and no duration is
            // recorded.
            return;
        }
    }
    // Set only after success, with the count left after removals, because the result has exactly
    // that many entries.
    stacks.setCount(count);
    stacks.keep(m_threads.get(), count);
    int64_t duration = static_cast<int64_t>(time->getTimeNanos()) - t0;
    // A clock that stood still or went back would give zero or a negative duration; 50 ms is
    // counted instead.
    if (duration <= 0) {
        duration = kDefaultCaptureNanos;
    }
    // A collection during the capture would add its pause to the measured time, so such a capture
    // is left out.
    if (m_agent->getGCActivations() == g0) {
        engine->recordSampleDuration(duration);
    }
    for (int32_t i = 0; i < count; ++i) {
        const jvmtiStackInfo& stack = stacks.get()[i];
        // With a maximum of 100, a stack of 99 frames is known to be complete; one of 100 cannot
        // be told from a longer one that was cut.
        const bool truncated = stack.frame_count >= maxFrames;
        const bool dead = isDeadThread(stack.state);
        if (truncated || dead) {
            debug("can't capture stack of transaction %d: maxFrames ? %s, isDeadThread ? %s",
                  m_entries[i].m_tagId, truncated ? "true" : "false", dead ? "true" : "false");
            continue;
        }
        // Index i names the same transaction in the result and in m_entries because removals shift
        // threads and entries together.
        shared::thread::Slice* slice = engine->getTransactionSlice(m_entries[i]);
        convert(stack.frame_buffer, stack.frame_count);
        if (slice == nullptr || !slice->update(m_methodIds.get(), 0, stack.frame_count,
                                               mapSamplingState(stack.state), engine->getMethodMap())) {
            debug("can't send methodIds, skipping stack of transaction %d", m_entries[i].m_tagId);
            // Unlike a cut-off or dead stack, this ends the capture: the remaining transactions
            // get no stack this time.
            break;
        }
    }
}

// ---- announcements

bool JvmtiSamplingImpl::sendThreadInfo(int32_t threadKey, intptr_t thread) {
    if (thread == 0) {
        return false;
    }
    JNIEnv* env = m_env.load(std::memory_order_acquire);
    if (env == nullptr) {
        env = currentEnv();
    }
    jvmtiThreadInfo info = {};
    if (m_jvmti->GetThreadInfo(reinterpret_cast<jthread>(thread), &info) != JVMTI_ERROR_NONE) {
        return false;
    }
    jvmtiThreadGroupInfo group = {};
    // A thread that has ended has no group; its group name is then passed on as null.
    const bool hasGroup = info.thread_group != nullptr &&
                          m_jvmti->GetThreadGroupInfo(info.thread_group, &group) == JVMTI_ERROR_NONE;
    agent::communication::EventSender* sender = m_agent->getEventSender();
    // These may point into the VM's own texts, so the texts are deallocated only after the event
    // is sent.
    const StandardUtf8Text name(info.name);
    const StandardUtf8Text groupName(hasGroup ? group.name : nullptr);
    // Without a sender the result is false, but the cleanup below still runs.
    const bool sent = sender != nullptr && sender->sendThreadInfo(-1, threadKey, name.get(), groupName.get());
    // An attached native thread does not return to Java, which would free its local references, so
    // they are deleted by hand or they would pile up from call to call.
    if (env != nullptr) {
        for (jobject reference : {static_cast<jobject>(info.thread_group), info.context_class_loader,
                                  static_cast<jobject>(hasGroup ? group.parent : nullptr)}) {
            if (reference != nullptr) {
                env->DeleteLocalRef(reference);
            }
        }
    }
    if (info.name != nullptr) {
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
    }
    if (hasGroup && group.name != nullptr) {
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(group.name));
    }
    return sent;
}

// The environment and the lock flag are there for overriding classes; this version needs neither.
// A JVMTI error becomes null, which getMethodInfo turns into an exception.
jclass JvmtiSamplingImpl::declaringClassOf(JNIEnv*, jmethodID method, bool) {
    jclass declaring = nullptr;
    return m_jvmti->GetMethodDeclaringClass(method, &declaring) == JVMTI_ERROR_NONE ? declaring : nullptr;
}

bool JvmtiSamplingImpl::getMethodInfo(int64_t methodId, int32_t index, JNIEnv* env) {
    if (env == nullptr) {
        env = currentEnv();
        if (env == nullptr) {
            return false;
        }
    }
    jmethodID method = reinterpret_cast<jmethodID>(static_cast<intptr_t>(methodId));
    AutoJniLocalRef<jclass> declaring(env, declaringClassOf(env, method, t_methodClassReadHeld));
    if (declaring.get() == nullptr) {
        // The real JVMTI code is lost behind the null, so a fixed one is reported.
        throw JvmtiError(m_jvmti, JVMTI_ERROR_INVALID_CLASS, "Could not get method declaring class");
    }
    // Frees whatever the VM has allocated on each way out, including the throws below. It is
    // declared before the converted texts and so destroyed after them, which keeps alive the
    // memory they may point to.
    struct Texts {
        jvmtiEnv* jvmti;
        char* name = nullptr;
        char* signature = nullptr;
        char* classSignature = nullptr;
        ~Texts() {
            for (char* text : {name, signature, classSignature}) {
                if (text != nullptr) {
                    jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
                }
            }
        }
    } texts{m_jvmti};
    jvmtiError error = m_jvmti->GetMethodName(method, &texts.name, &texts.signature, nullptr);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Could not get method name");
    }
    // The class goes out in the VM's signature form, such as Ljava/lang/String; and not as a
    // dotted name.
    error = m_jvmti->GetClassSignature(declaring.get(), &texts.classSignature, nullptr);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Could not get class name");
    }
    jint modifiers = 0;
    error = m_jvmti->GetMethodModifiers(method, &modifiers);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Could not get method modifiers");
    }
    agent::communication::EventSender* sender = m_agent->getEventSender();
    // This may run on an application's thread: the VM's texts are used as they are unless a character needs
    // converting.
    const StandardUtf8Text name(texts.name);
    const StandardUtf8Text signature(texts.signature);
    const StandardUtf8Text classSignature(texts.classSignature);
    // False means that the event was not sent; a method the VM cannot describe has already left by
    // exception.
    return sender != nullptr &&
           sender->sendMethodId(-1, index, modifiers, name.get(), signature.get(), classSignature.get());
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
