#include "technology/java/jvmti/thread/JvmtiDumpReader.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "technology/java/jvmti/thread/LockedMonitors.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

constexpr const char* kObjectSignature = "Ljava/lang/Object;";
constexpr const char* kThreadSignature = "Ljava/lang/Thread;";
constexpr const char* kUnknownText = "-";

// Whether a method's class went away (unloaded) since its frame was read.
bool isGone(jvmtiError error) {
    return error == JVMTI_ERROR_INVALID_METHODID || error == JVMTI_ERROR_INVALID_CLASS;
}

// Whether a method is where a thread sleeps (Thread.sleep, sleep0 or sleepNanos0, by JDK).
bool isSleep(const JvmtiDumpRecords::Method& method) {
    return method.m_classSignature == kThreadSignature && method.m_name.rfind("sleep", 0) == 0;
}

// Whether a method is where a thread parks (Unsafe.park).
bool isPark(const JvmtiDumpRecords::Method& method) {
    return (method.m_classSignature == "Ljdk/internal/misc/Unsafe;" ||
            method.m_classSignature == "Lsun/misc/Unsafe;") &&
           method.m_name == "park";
}

}  // namespace

void SharedKeys::push_back(int32_t key) {
    if (m_shared == nullptr || m_shared.use_count() > 1) {
        std::shared_ptr<Shared> own = std::make_shared<Shared>();
        if (m_shared != nullptr) {
            own->m_keys = m_shared->m_keys;
        }
        m_shared = std::move(own);
    }
    m_shared->m_keys.push_back(key);
    m_shared->m_set.reset();
}

bool SharedKeys::contains(int32_t key) const {
    if (size() < 16) {
        return std::find(begin(), end(), key) != end();
    }
    if (m_shared->m_set == nullptr) {
        m_shared->m_set.reset(new std::unordered_set<int32_t>(begin(), end()));
    }
    return m_shared->m_set->count(key) != 0;
}

JvmtiDumpReader::JvmtiDumpReader(JvmtiThread& owner, JNIEnv* env, JvmtiDumpRecords& dump,
                                 JvmtiThreadSuspender* suspender, LockedMonitors* locked)
    : m_owner(owner),
      m_jvmti(owner.m_jvmti),
      m_env(env),
      m_dump(dump),
      m_suspender(suspender),
      m_locked(locked),
      m_log(owner.m_agent->getLog()),
      m_debug(JvmtiThread::isThreadDumpDebug(owner.m_agent)) {}

JvmtiDumpReader::~JvmtiDumpReader() {
    for (const auto& seen : m_seen) {
        m_env->DeleteGlobalRef(seen.second.m_monitor);
    }
    for (const Gathered& gathered : m_gathered) {
        m_env->DeleteGlobalRef(gathered.m_contended.m_object);
        for (const Kept& monitor : gathered.m_owned) {
            m_env->DeleteGlobalRef(monitor.m_object);
        }
    }
}

void JvmtiDumpReader::begin(DumpStage stage) {
    m_stage = stage;
    if (m_suspender != nullptr && m_suspender->isGivenUp()) {
        throw util::IllegalStateException(m_suspender->givenUpText().c_str());
    }
}

void JvmtiDumpReader::debug(const char* format, ...) {
    if (!m_debug) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(util::Log::kDebug, format, args);
    va_end(args);
}

int64_t JvmtiDumpReader::cpuTimeOf(jthread thread) {
    jlong nanos = 0;
    // Without the capability, or for a thread the VM cannot say it of: unknown.
    return m_jvmti->GetThreadCpuTime(thread, &nanos) == JVMTI_ERROR_NONE ? static_cast<int64_t>(nanos) : -1;
}

// ---- threads and frames

void JvmtiDumpReader::readThread(const jvmtiStackInfo& stack, const JvmtiThreadData::Facts& facts) {
    JvmtiDumpRecords::ThreadRecord record;
    begin(DumpStage::kThreadInfo);
    AutoJniLocalFrame frame(m_env, 16);
    record.m_name = facts.m_name;
    record.m_groupName = facts.m_groupName;
    record.m_info.m_threadId = facts.m_startTicks;
    record.m_info.m_priority = facts.m_priority;
    record.m_info.m_cpuTime = cpuTimeOf(stack.thread);
    record.m_vmState = stateWhenStopped(stack);
    record.m_info.m_state = m_owner.mapThreadState(record.m_vmState);
    record.m_info.m_threadKey = m_owner.keyOf(stack.thread);
    m_dump.m_threads.push_back(std::move(record));
    m_stage = DumpStage::kStackTrace;
    JvmtiDumpRecords::ThreadRecord& kept = m_dump.m_threads.back();
    kept.m_frames.reserve(stack.frame_count > 0 ? static_cast<size_t>(stack.frame_count) : 0);
    for (jint i = 0; i < stack.frame_count; ++i) {
        const jvmtiFrameInfo& info = stack.frame_buffer[i];
        JvmtiDumpRecords::Method& method = methodOf(info.method);
        kept.m_frames.push_back(JvmtiDumpRecords::Frame{&method, lineOf(method, info)});
    }
}

jint JvmtiDumpReader::stateWhenStopped(const jvmtiStackInfo& stack) {
    const jint state = stack.state;
    // Only a suspended thread that stands RUNNABLE in the VM (not in native code) at a native method may be
    // inside a wait it is leaving (or entering).
    const jint leftWait = JVMTI_THREAD_STATE_SUSPENDED | JVMTI_THREAD_STATE_RUNNABLE;
    if (m_suspender == nullptr || (state & leftWait) != leftWait || (state & JVMTI_THREAD_STATE_IN_NATIVE) != 0 ||
        stack.frame_count <= 0 || stack.frame_buffer[0].location != -1) {
        return state;
    }
    const JvmtiDumpRecords::Method& top = methodOf(stack.frame_buffer[0].method);
    const bool sleep = isSleep(top);
    const bool park = isPark(top);
    if (!sleep && !park) {
        return state;
    }
    // The state the suspender saw just before or just after it stopped the thread, when it waited there.
    jint hashCode = 0;
    jint waited = 0;
    if (m_jvmti->GetObjectHashCode(stack.thread, &hashCode) == JVMTI_ERROR_NONE &&
        m_suspender->waitedWhenStopped(m_env, stack.thread, hashCode, &waited) &&
        (waited & (sleep ? JVMTI_THREAD_STATE_SLEEPING : JVMTI_THREAD_STATE_PARKED)) != 0) {
        return waited | JVMTI_THREAD_STATE_SUSPENDED;
    }
    // Stopped on its way into or out of the wait (also where an earlier suspension left it, which it has not
    // left since): it has not returned from the wait, and is sent in it.
    const jint waiting = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_SUSPENDED;
    if (sleep) {
        return waiting | JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT | JVMTI_THREAD_STATE_SLEEPING;
    }
    // Parked with a time-out or without one, as the caller of Unsafe.park asked.
    if (stack.frame_count > 1) {
        const JvmtiDumpRecords::Method& caller = methodOf(stack.frame_buffer[1].method);
        if (caller.m_classSignature == "Ljava/util/concurrent/locks/LockSupport;") {
            if (caller.m_name == "park") {
                return waiting | JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_PARKED;
            }
            if (caller.m_name == "parkNanos" || caller.m_name == "parkUntil") {
                return waiting | JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT | JVMTI_THREAD_STATE_PARKED;
            }
        }
    }
    return state;
}

JvmtiDumpRecords::Method& JvmtiDumpReader::methodOf(jmethodID id) {
    auto found = m_dump.m_methods.find(id);
    if (found != m_dump.m_methods.end()) {
        return found->second;
    }
    JvmtiDumpRecords::Method method;
    // A frame of a class that was unloaded after its stack was read (a dump that leaves the threads running):
    // the frame is sent as unknown and the dump goes on.
    const auto unknown = [&]() -> JvmtiDumpRecords::Method& {
        debug("[ThreadDump] a method of the dump went away, its frames are sent as unknown");
        JvmtiDumpRecords::Method gone;
        gone.m_classSignature = kUnknownText;
        gone.m_name = kUnknownText;
        gone.m_signature = kUnknownText;
        gone.m_tableState = 2;
        return m_dump.m_methods.emplace(id, std::move(gone)).first->second;
    };
    jclass declaring = nullptr;
    jvmtiError error = m_jvmti->GetMethodDeclaringClass(id, &declaring);
    if (isGone(error)) {
        return unknown();
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Couldn't get Method of Class");
    }
    struct LocalClass {
        JNIEnv* env;
        jclass type;
        ~LocalClass() { env->DeleteLocalRef(type); }
    } local{m_env, declaring};
    JvmtiBlock<char> signature(m_jvmti);
    error = m_jvmti->GetClassSignature(declaring, signature.out(), nullptr);
    if (isGone(error)) {
        return unknown();
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Couldn't get Class Signature");
    }
    JvmtiBlock<char> source(m_jvmti);
    error = m_jvmti->GetSourceFileName(declaring, source.out());
    if (error == JVMTI_ERROR_NONE) {
        method.m_hasSourceFile = source.get() != nullptr;
    } else if (isGone(error)) {
        return unknown();
    } else if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY && error != JVMTI_ERROR_ABSENT_INFORMATION) {
        throw JvmtiError(m_jvmti, error, "Couldn't get SourceFileName");
    }
    JvmtiBlock<char> name(m_jvmti);
    JvmtiBlock<char> methodSignature(m_jvmti);
    error = m_jvmti->GetMethodName(id, name.out(), methodSignature.out(), nullptr);
    if (isGone(error)) {
        return unknown();
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Couldn't get Method Name");
    }
    method.m_classSignature = toStandardUtf8(signature.get());
    method.m_name = toStandardUtf8(name.get());
    method.m_signature = toStandardUtf8(methodSignature.get());
    if (method.m_hasSourceFile) {
        method.m_sourceFile = toStandardUtf8(source.get());
    }
    return m_dump.m_methods.emplace(id, std::move(method)).first->second;
}

int32_t JvmtiDumpReader::lineOf(JvmtiDumpRecords::Method& method, const jvmtiFrameInfo& frame) {
    if (frame.location == -1) {
        return -1;
    }
    if (method.m_tableState == 0) {
        jint count = 0;
        JvmtiBlock<jvmtiLineNumberEntry> table(m_jvmti);
        const jvmtiError error = m_jvmti->GetLineNumberTable(frame.method, &count, table.out());
        if (error == JVMTI_ERROR_NONE) {
            method.m_lines.assign(table.get(), table.get() + (count > 0 ? count : 0));
            method.m_tableState = 1;
        } else if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY || error == JVMTI_ERROR_ABSENT_INFORMATION ||
                   error == JVMTI_ERROR_NATIVE_METHOD || isGone(error)) {
            method.m_tableState = 2;
        } else {
            throw JvmtiError(m_jvmti, error, "Couldn't get Line Number Table");
        }
    }
    if (method.m_tableState == 2) {
        return -1;
    }
    const jint line =
        findLineNumber(static_cast<jint>(method.m_lines.size()), method.m_lines.data(), frame.location);
    if (line == -1 && m_log->isLoggable(util::Log::kFine)) {
        m_log->log(util::Log::kFine, "Couldn't find line number in table!");
    }
    return line;
}

// ---- what a thread waits for and owns

void JvmtiDumpReader::gatherMonitors(int32_t index, const jvmtiStackInfo& stack, bool mayHoldRegion) {
    begin(DumpStage::kMonitors);
    AutoJniLocalFrame frame(m_env, 16);
    const JvmtiDumpRecords::ThreadRecord& record = m_dump.m_threads[index];
    const int32_t key = record.m_info.m_threadKey;
    // The VM names the monitors of a thread with Java frames only after it reallocated the objects that
    // compiled code kept in registers, which can need a collection, and it stops the thread meanwhile at its
    // next call into the VM: a thread inside a JNI critical region then holds the collection up for good. Such
    // a thread's monitors come from the VM's lock records (readLockRecords); one without Java frames has
    // nothing to reallocate.
    const bool fromLockRecords = mayHoldRegion && stack.frame_count > 0;
    jint ownedCount = 0;
    JvmtiBlock<jobject> owned(m_jvmti);
    bool none = false;
    frame.callWithRoom(
        [&] {
            if (fromLockRecords) {
                ownedCount = 0;
                return ownedCount;
            }
            const jvmtiError error = m_jvmti->GetOwnedMonitorInfo(stack.thread, &ownedCount, owned.out());
            if (error != JVMTI_ERROR_NONE) {
                debug("[ThreadDump] Could not get monitor info for Thread with index %d (%d)", index, key);
                // No capability, or the thread ended meanwhile (a dump that leaves the threads running).
                if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY && error != JVMTI_ERROR_THREAD_NOT_ALIVE) {
                    throw JvmtiError(m_jvmti, error, "Could not get Owned Monitor Info");
                }
                none = true;
                ownedCount = 0;
            }
            return ownedCount;
        },
        [&] { owned.reset(); });
    if (none) {
        return;
    }
    m_gathered.emplace_back();
    Gathered& gathered = m_gathered.back();
    gathered.m_index = index;
    gathered.m_thread = stack.thread;
    gathered.m_inWait = (record.m_vmState & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0 &&
                        (record.m_vmState & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) == 0;
    gathered.m_ownedUnread = fromLockRecords;
    contendedThroughJvmti(index, stack, gathered);
    debug("[ThreadDump] Thread with index %d (%d): hasContended: %s, owns: %d", index, key,
          gathered.m_contended.named() ? "true" : "false", static_cast<int>(ownedCount));
    for (jint i = 0; i < ownedCount; ++i) {
        const Kept monitor = keep(owned.get()[i]);
        if (monitor.m_object != nullptr) {
            gathered.m_owned.push_back(monitor);
        }
    }
}

void JvmtiDumpReader::contendedThroughJvmti(int32_t index, const jvmtiStackInfo& stack, Gathered& gathered) {
    AutoJniLocalFrame frame(m_env, 16);
    jobject contended = nullptr;
    const jvmtiError error = m_jvmti->GetCurrentContendedMonitor(stack.thread, &contended);
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY || error == JVMTI_ERROR_THREAD_NOT_ALIVE) {
        contended = nullptr;
    } else if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Could not get Current Contended Monitor");
    }
    // The monitor of a thread in Object.wait: older VMs name it as the contended monitor, newer ones only
    // the monitor a thread enters or re-enters (JDK 23 on); then it is the receiver of the wait frame.
    const bool waiting =
        contended == nullptr && (m_dump.m_threads[index].m_vmState & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0;
    if (waiting) {
        contended = waitedOn(index, stack);
    }
    gathered.m_waitFrame = waiting;
    if (contended != nullptr) {
        gathered.m_contended = keep(contended);
    }
}

bool JvmtiDumpReader::gatherAllMonitors(const std::vector<const jvmtiStackInfo*>& stacks) {
    if (m_locked == nullptr) {
        return false;
    }
    begin(DumpStage::kMonitors);
    std::vector<jobject> threads;
    threads.reserve(stacks.size());
    for (const jvmtiStackInfo* stack : stacks) {
        threads.push_back(stack->thread);
    }
    bool read = false;
    const std::vector<LockedMonitors::Locks> locks =
        m_locked->readLocks(m_env, threads, JvmtiThread::kMaxDumpFrames, &read);
    if (!read) {
        return false;
    }
    m_locksRead = true;
    const auto kept = [this](const LockedMonitors::Monitor& monitor) {
        Kept named;
        named.m_key = m_owner.keyFromHashCode(monitor.m_hashCode);
        named.m_classSignature = toStandardUtf8(LockedMonitors::signatureOf(monitor.m_className).c_str());
        return named;
    };
    for (size_t i = 0; i < stacks.size() && i < locks.size() && i < m_dump.m_threads.size(); ++i) {
        const jint state = m_dump.m_threads[i].m_vmState;
        m_gathered.emplace_back();
        Gathered& gathered = m_gathered.back();
        gathered.m_index = static_cast<int32_t>(i);
        gathered.m_thread = stacks[i]->thread;
        gathered.m_inWait = (state & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0 &&
                            (state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) == 0;
        // The object it waits for names a monitor only while it enters one or waits in Object.wait (a parked
        // thread's is the object it parked on).
        const bool onMonitor =
            (state & (JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER | JVMTI_THREAD_STATE_IN_OBJECT_WAIT)) != 0;
        if (onMonitor && locks[i].m_waits) {
            gathered.m_contended = kept(locks[i].m_waitedFor);
        } else if (onMonitor) {
            // The bean says nothing of a thread that enters a monitor a virtual thread holds (JDK 25): the
            // VM's JVMTI names it, for such threads alone.
            contendedThroughJvmti(static_cast<int32_t>(i), *stacks[i], gathered);
        }
        for (const LockedMonitors::Monitor& monitor : locks[i].m_held) {
            Kept owned = kept(monitor);
            gathered.m_entries[owned.m_key] += monitor.m_entries;
            gathered.m_owned.push_back(std::move(owned));
        }
        debug("[ThreadDump] Thread with index %d (%d): hasContended: %s, owns: %d", static_cast<int>(i),
              m_dump.m_threads[i].m_info.m_threadKey, gathered.m_contended.named() ? "true" : "false",
              static_cast<int>(gathered.m_owned.size()));
    }
    return true;
}

// Object.wait calls the native wait0 from JDK 21 on. Needs can_access_local_variables; without it the monitor
// stays unknown (the capability's warning at load said so). When the thread moved on meanwhile (a dump that
// leaves the threads running) its frames are no longer those read and nothing is named.
jobject JvmtiDumpReader::waitedOn(int32_t index, const jvmtiStackInfo& stack) {
    const std::vector<JvmtiDumpRecords::Frame>& frames = m_dump.m_threads[index].m_frames;
    for (size_t depth = 0; depth < frames.size(); ++depth) {
        const JvmtiDumpRecords::Method& method = *frames[depth].m_method;
        if (method.m_classSignature != kObjectSignature || (method.m_name != "wait" && method.m_name != "wait0")) {
            continue;
        }
        const jint at = static_cast<jint>(depth);
        if (!inFrameRead(stack, at)) {
            return nullptr;
        }
        jobject receiver = nullptr;
        jvmtiError error = m_jvmti->GetLocalInstance(stack.thread, at, &receiver);
        if (error == JVMTI_ERROR_THREAD_NOT_SUSPENDED) {
            error = receiverWhileSuspended(stack, at, &receiver);
        }
        if (error == JVMTI_ERROR_NONE && receiver != nullptr) {
            return receiver;
        }
        debug("[ThreadDump] Could not get the monitor Thread with index %d waits on (%d)", index,
              static_cast<int>(error));
        if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
            return nullptr;
        }
    }
    return nullptr;
}

bool JvmtiDumpReader::inFrameRead(const jvmtiStackInfo& stack, jint depth) {
    jmethodID current = nullptr;
    jlocation location = 0;
    return m_jvmti->GetFrameLocation(stack.thread, depth, &current, &location) == JVMTI_ERROR_NONE &&
           current == stack.frame_buffer[depth].method;
}

// JDK 21 on reads the locals of another thread only while it stands still: that thread alone is suspended
// for the call (also in a dump that leaves the threads running), and only while it still waits in that frame,
// so that no thread inside a JNI critical region stands still meanwhile (the call may need a collection). A
// thread that was suspended already (by someone else) is read and left so.
jvmtiError JvmtiDumpReader::receiverWhileSuspended(const jvmtiStackInfo& stack, jint depth, jobject* receiver) {
    const jvmtiError suspended = m_jvmti->SuspendThread(stack.thread);
    if (suspended != JVMTI_ERROR_NONE && suspended != JVMTI_ERROR_THREAD_SUSPENDED) {
        return suspended;
    }
    jint state = 0;
    jvmtiError error = JVMTI_ERROR_THREAD_NOT_SUSPENDED;
    if (m_jvmti->GetThreadState(stack.thread, &state) == JVMTI_ERROR_NONE &&
        (state & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0 && inFrameRead(stack, depth)) {
        error = m_jvmti->GetLocalInstance(stack.thread, depth, receiver);
    }
    if (suspended == JVMTI_ERROR_NONE) {
        const jvmtiError resumed = m_jvmti->ResumeThread(stack.thread);
        if (resumed != JVMTI_ERROR_NONE && m_log->isLoggable(util::Log::kWarning)) {
            m_log->log(util::Log::kWarning, JvmtiError(m_jvmti, resumed, "Error resuming Thread").what());
        }
    }
    return error;
}

// ---- monitor records

void JvmtiDumpReader::writeMonitors() {
    readLockRecords();
    // Who owns and who waits for each monitor key, in dump order: a record is made of them without a look at
    // every thread (the monitors and the threads may both run to thousands).
    m_byKey.clear();
    for (const Gathered& gathered : m_gathered) {
        for (const Kept& owned : gathered.m_owned) {
            std::vector<const Gathered*>& owners = m_byKey[owned.m_key].m_owners;
            if (owners.empty() || owners.back() != &gathered) {
                owners.push_back(&gathered);
            }
        }
        if (gathered.m_contended.named()) {
            m_byKey[gathered.m_contended.m_key].m_contenders.push_back(&gathered);
        }
    }
    for (const Gathered& gathered : m_gathered) {
        begin(DumpStage::kMonitors);
        if (gathered.m_contended.named()) {
            readMonitor(gathered.m_contended, gathered.m_thread, gathered.m_waitFrame);
        }
        for (const Kept& monitor : gathered.m_owned) {
            readMonitor(monitor, nullptr, false);
        }
    }
}

void JvmtiDumpReader::readLockRecords() {
    if (m_locksRead) {
        return;
    }
    const bool entriesWanted = !m_owner.asksMonitorUsage();
    std::vector<jobject> threads;
    std::vector<Gathered*> asked;
    for (Gathered& gathered : m_gathered) {
        if (gathered.m_ownedUnread || (entriesWanted && !gathered.m_owned.empty())) {
            threads.push_back(gathered.m_thread);
            asked.push_back(&gathered);
        }
    }
    if (threads.empty() || m_locked == nullptr) {
        return;
    }
    begin(DumpStage::kMonitors);
    const std::vector<std::vector<LockedMonitors::Monitor>> locked = m_locked->read(m_env, threads);
    for (size_t i = 0; i < asked.size() && i < locked.size(); ++i) {
        Gathered& gathered = *asked[i];
        for (const LockedMonitors::Monitor& monitor : locked[i]) {
            const int32_t key = m_owner.keyFromHashCode(monitor.m_hashCode);
            gathered.m_entries[key] += monitor.m_entries;
            if (gathered.m_ownedUnread) {
                Kept kept;
                kept.m_key = key;
                kept.m_classSignature = toStandardUtf8(LockedMonitors::signatureOf(monitor.m_className).c_str());
                gathered.m_owned.push_back(kept);
            }
        }
    }
}

// The usage of a monitor is asked once per dump (a VM operation that looks at every thread), however many
// threads wait for it or own it: later records of the same monitor repeat the first, each with its own
// contending thread. A monitor found through a wait frame (waitFrame) is left out when its usage does not list
// the thread: the thread stopped waiting on it before the usage was read.
void JvmtiDumpReader::readMonitor(const Kept& monitor, jthread contending, bool waitFrame) {
    AutoJniLocalFrame frame(m_env, 16);
    const int32_t monitorKey = monitor.m_key;
    JvmtiDumpRecords::Monitor record;
    const JvmtiDumpRecords::Monitor* known = knownMonitor(monitorKey, monitor.m_object);
    if (known != nullptr) {
        record = *known;
    } else if (!(m_owner.asksMonitorUsage() && monitor.m_object != nullptr
                     ? readUsage(monitor.m_object, monitorKey, record)
                     : usageFromDump(monitor, record))) {
        return;
    }
    const int32_t contendingKey = contending != nullptr ? m_owner.keyOf(contending) : 0;
    const bool found = contending == nullptr || record.m_waiters.contains(contendingKey) ||
                       record.m_notifyWaiters.contains(contendingKey);
    if (!found && waitFrame) {
        return;
    }
    debug("[ThreadDump] Monitor %d with %s [%s owned by %d]", record.m_info.m_monitorKey,
          record.m_classSignature.c_str(), record.m_info.m_owned ? "owner" : "no owner", record.m_info.m_ownerKey);
    for (size_t i = 0; m_debug && i < record.m_waiters.size(); ++i) {
        debug("[ThreadDump] \t waiter[%d/%d]: %d", static_cast<int>(i + 1), static_cast<int>(record.m_waiters.size()),
              record.m_waiters[i]);
    }
    if (!found) {
        record.m_waiters.push_back(contendingKey);
        debug("[ThreadDump] Monitor %d has owner but no waiter / notify waiter", record.m_info.m_monitorKey);
        if (m_log->isLoggable(util::Log::kFine)) {
            m_log->log(util::Log::kFine,
                       "Thread has contended monitor, but monitor usage shows now wanting / notify waiting "
                       "threads!");
        }
    }
    m_dump.m_monitors.push_back(std::move(record));
}

const JvmtiDumpRecords::Monitor* JvmtiDumpReader::knownMonitor(int32_t monitorKey, jobject monitor) {
    const auto range = m_seen.equal_range(monitorKey);
    for (auto it = range.first; it != range.second; ++it) {
        if (monitor == nullptr || it->second.m_monitor == nullptr ||
            m_env->IsSameObject(it->second.m_monitor, monitor)) {
            return &it->second.m_record;
        }
    }
    return nullptr;
}

void JvmtiDumpReader::remember(jobject monitor, int32_t monitorKey, const JvmtiDumpRecords::Monitor& record) {
    if (monitor == nullptr) {
        m_seen.emplace(monitorKey, Seen{nullptr, record});
        return;
    }
    jobject kept = m_env->NewGlobalRef(monitor);
    if (kept != nullptr) {
        m_seen.emplace(monitorKey, Seen{kept, record});
    } else {
        // Not kept: the monitor's next record asks again.
        m_env->ExceptionClear();
    }
}

// Before JDK 23 the VM's waiters of a monitor are the threads that wait to enter or re-enter it and those in
// Object.wait on it, which it also lists as notify waiters: a thread is sent in one of the two lists only.
bool JvmtiDumpReader::readUsage(jobject monitor, int32_t monitorKey, JvmtiDumpRecords::Monitor& record) {
    // The usage hands out a reference per waiter: room for every thread of the dump, and more if needed.
    AutoJniLocalFrame frame(m_env, static_cast<jint>(m_dump.m_threads.size()) + 16);
    jvmtiMonitorUsage usage;
    std::memset(&usage, 0, sizeof usage);
    JvmtiBlock<jthread> waiters(m_jvmti);
    JvmtiBlock<jthread> notifyWaiters(m_jvmti);
    bool unknown = false;
    frame.callWithRoom(
        [&] {
            std::memset(&usage, 0, sizeof usage);
            const jvmtiError error = m_jvmti->GetObjectMonitorUsage(monitor, &usage);
            if (error != JVMTI_ERROR_NONE) {
                debug("[ThreadDump] error getting monitor usage: %d", static_cast<int>(error));
                if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
                    throw JvmtiError(m_jvmti, error, "Couldn't get Object Monitor Usage");
                }
                unknown = true;
                return 0;
            }
            *waiters.out() = usage.waiter_count > 0 ? usage.waiters : nullptr;
            *notifyWaiters.out() = usage.notify_waiter_count > 0 ? usage.notify_waiters : nullptr;
            return 1 + std::max<jint>(0, usage.waiter_count) + std::max<jint>(0, usage.notify_waiter_count);
        },
        [&] {
            waiters.reset();
            notifyWaiters.reset();
        });
    if (unknown) {
        return false;
    }
    const jint waiterCount = usage.waiter_count > 0 ? usage.waiter_count : 0;
    const jint notifyCount = usage.notify_waiter_count > 0 ? usage.notify_waiter_count : 0;

    record.m_info.m_monitorKey = monitorKey;
    Kept object;
    object.m_object = monitor;
    record.m_classSignature = classSignatureOf(object);
    record.m_info.m_owned = usage.owner != nullptr;
    record.m_info.m_ownerKey = usage.owner != nullptr ? m_owner.keyOf(usage.owner) : 0;
    record.m_info.m_ownerSecondKey = -1;
    record.m_info.m_entryCount = usage.entry_count;
    for (jint i = 0; i < notifyCount; ++i) {
        record.m_notifyWaiters.push_back(m_owner.keyOf(notifyWaiters.get()[i]));
    }
    for (jint i = 0; i < waiterCount; ++i) {
        const int32_t key = m_owner.keyOf(waiters.get()[i]);
        if (!record.m_notifyWaiters.contains(key)) {
            record.m_waiters.push_back(key);
        }
    }
    remember(monitor, monitorKey, record);
    return true;
}

// The owner is the thread of the dump that owns the monitor, with its entries as the VM's lock records count
// them (1 where they cannot); the waiters are the threads that enter or re-enter it, the notify waiters those in Object.wait
// on it, in dump order. A monitor that a thread waits to enter and no thread of the dump owns is owned by a
// thread outside the dump (kOutsideOwnerKey, entered once as far as can be told).
bool JvmtiDumpReader::usageFromDump(const Kept& monitor, JvmtiDumpRecords::Monitor& record) {
    record.m_info.m_monitorKey = monitor.m_key;
    record.m_classSignature = classSignatureOf(monitor);
    // A monitor the VM's lock records named has no object: by key alone.
    const auto same = [this, &monitor](const Kept& other) {
        return other.m_key == monitor.m_key &&
               (monitor.m_object == nullptr || other.m_object == nullptr ||
                m_env->IsSameObject(other.m_object, monitor.m_object));
    };
    const Gathered* owner = nullptr;
    const auto indexed = m_byKey.find(monitor.m_key);
    if (indexed != m_byKey.end()) {
        for (const Gathered* gathered : indexed->second.m_owners) {
            if (std::any_of(gathered->m_owned.begin(), gathered->m_owned.end(), same)) {
                owner = gathered;
                break;
            }
        }
        for (const Gathered* gathered : indexed->second.m_contenders) {
            if (same(gathered->m_contended)) {
                const int32_t key = m_dump.m_threads[gathered->m_index].m_info.m_threadKey;
                (gathered->m_inWait ? record.m_notifyWaiters : record.m_waiters).push_back(key);
            }
        }
    }
    record.m_info.m_ownerSecondKey = -1;
    if (owner != nullptr) {
        const auto counted = owner->m_entries.find(monitor.m_key);
        record.m_info.m_owned = true;
        record.m_info.m_ownerKey = m_dump.m_threads[owner->m_index].m_info.m_threadKey;
        record.m_info.m_entryCount =
            counted != owner->m_entries.end() && counted->second > 0 ? counted->second : 1;
    } else if (!record.m_waiters.empty()) {
        record.m_info.m_owned = true;
        record.m_info.m_ownerKey = kOutsideOwnerKey;
        record.m_info.m_entryCount = 1;
    } else {
        record.m_info.m_owned = false;
        record.m_info.m_ownerKey = 0;
        record.m_info.m_entryCount = 0;
    }
    remember(monitor.m_object, monitor.m_key, record);
    return true;
}

std::string JvmtiDumpReader::classSignatureOf(const Kept& monitor) {
    if (monitor.m_object == nullptr) {
        return monitor.m_classSignature;
    }
    jclass type = m_env->GetObjectClass(monitor.m_object);
    JvmtiBlock<char> signature(m_jvmti);
    const jvmtiError error =
        type != nullptr ? m_jvmti->GetClassSignature(type, signature.out(), nullptr) : JVMTI_ERROR_INVALID_CLASS;
    if (type != nullptr) {
        m_env->DeleteLocalRef(type);
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Couldn't get Class Signature");
    }
    return toStandardUtf8(signature.get());
}

JvmtiDumpReader::Kept JvmtiDumpReader::keep(jobject monitor) {
    Kept kept;
    kept.m_key = m_owner.keyOf(monitor);
    kept.m_object = m_env->NewGlobalRef(monitor);
    if (kept.m_object == nullptr) {
        m_env->ExceptionClear();
    }
    return kept;
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
