/*
 * Produces thread dumps of a JVMPI virtual machine for a ThreadDumpClient. collectThreads fixes
 * the picture to be sent, the send methods read it by index, and releaseThreads gives everything
 * back, so the sends belong between those two calls. The flag m_useMonitorDump, settled once per
 * dump, decides where thread count, records, states and stacks come from; an index therefore means
 * the same thread in sendThreadInfo and sendStackTrace. Identity hash codes, computed through the
 * m_env of the collecting thread, link a thread's entry with its stack and with the monitors it
 * owns or waits for.
 */
#include "technology/java/jvmpi/thread/JvmpiThread.h"

#include <exception>
#include <new>
#include <vector>

#include "agent/thread/ThreadDumpClient.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmpi/AutoGcDisabled.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiError.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/MonitorDump.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Stream.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace thread {

namespace {

// Placeholders for texts the VM cannot supply. They are put into the client's structures before
// the lookups start, so a failed lookup still leaves a readable text.
const char* const kUnknown = "-";
const char* const kNoParameters = "()";

// A list of JNIEnv pointers of a monitor record: its count, then the pointers. A count the record's
// remaining bytes cannot hold ends the reading before anything is allocated for it.
std::vector<JNIEnv*> readEnvList(util::Stream& in) {
    const int32_t count = in.readInt();
    // The product is formed in 64 bits so that a large count cannot wrap. Were an id 8 bytes long,
    // a count of 536870912 would need 4294967296 bytes, which is 0 in 32 bits and would pass the
    // test.
    if (count < 0 || static_cast<int64_t>(count) * util::Stream::kIdSize > in.remaining()) {
        throw util::OutOfRangeException();
    }
    std::vector<JNIEnv*> envs;
    envs.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        envs.push_back(reinterpret_cast<JNIEnv*>(in.readId()));
    }
    return envs;
}

// Passes over a list of the layout readEnvList reads, for monitors that are not reported. The test
// has to precede the skip, because it also bounds the product computed there by the bytes left.
void skipEnvList(util::Stream& in) {
    const int32_t count = in.readInt();
    if (count < 0 || static_cast<int64_t>(count) * util::Stream::kIdSize > in.remaining()) {
        throw util::OutOfRangeException();
    }
    in.skip(count * util::Stream::kIdSize);
}

// A text that is not empty is returned as a pointer into the String itself, so the String must
// outlive every use of the result.
const char* textOr(const util::String& text, const char* fallback) {
    return text.isEmpty() ? fallback : text.c_str();
}

}  // namespace

// What a dump holds from collectThreads to releaseThreads; the members go in reverse order: the threads are
// resumed, then garbage collection goes on, then "AgentDataLock" is released.
struct JvmpiThread::Held {
    Held(util::Mutex* agentDataLock, JVMPI_Interface* jvmpi) : m_dataLock(agentDataLock), m_gcOff(jvmpi) {}

    util::AutoLock<util::Mutex> m_dataLock;
    AutoGcDisabled m_gcOff;
    // Null from the construction of Held until collectThreads has created the suspender. An
    // exception in between leaves it null, which is why releaseThreads tests it.
    std::unique_ptr<JvmpiThreadSuspender> m_suspender;
};

// Takes nothing from the VM. Until the first collectThreads sets m_env, objectKey and
// threadPriority answer -1.
JvmpiThread::JvmpiThread(JvmpiAgent* agent)
    : m_agent(agent), m_env(nullptr), m_suspendFlag(true), m_useMonitorDump(false), m_classes(agent) {}

// releaseThreads can throw when a thread does not resume, and an exception that left a destructor
// would end the process.
JvmpiThread::~JvmpiThread() {
    try {
        releaseThreads();
    } catch (const std::exception& e) {
        util::Log::logTo(m_agent->getLog(), util::Log::kSevere, "JvmpiThread::~JvmpiThread() ... %s", e.what());
    }
}

// ---- collecting and releasing

void JvmpiThread::collectThreads(JNIEnv* env, bool leaveRunning) {
    // A dump still held is given back first: the reset of m_held below builds the new holder
    // before it destroys the old one, so two would overlap. If this call throws, nothing new has
    // been taken yet.
    releaseThreads();
    m_env = env;
    const JavaConfiguration* configuration = m_agent->getJavaConfiguration();
    // A value of -1 means that no choice is configured, and then leaveRunning decides. Otherwise
    // the option wins and only 1 suspends: option 1 with leaveRunning true still suspends, option
    // 0 with leaveRunning false does not.
    const int32_t option = configuration != nullptr ? configuration->getThreadDumpSuspendThreads() : -1;
    m_suspendFlag = option == -1 ? !leaveRunning : option == 1;
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();

    // In this order: the lock, garbage collection off, the suspension; releaseThreads undoes them backwards.
    m_held.reset(new Held(m_agent->getAgentDataLock(), jvmpi));
    // A snapshot of pointers, taken under the lock and in list order; listedThread indexes into
    // it. The records are not owned here.
    for (JvmpiThreadData* record : m_agent->getThreadList()) {
        m_threads.push_back(record);
    }
    // m_suspendFlag must be set by now, because createThreadSuspender passes it on. The cast
    // requires that an override of that method also returns a JvmpiThreadSuspender.
    m_held->m_suspender.reset(static_cast<JvmpiThreadSuspender*>(createThreadSuspender(env)));
    // Called even when the flag is clear; the filter then rejects each thread and nothing is
    // stopped.
    m_held->m_suspender->suspendAll(&JvmpiThreadSuspender::suspensionFilter);

    m_monitorDump.reset(new JvmpiMonitorDumpEventResponse());
    const bool answered = m_agent->getRequestedEvent().requestMonitorDump(jvmpi, *m_monitorDump);
    const MonitorDump* dump = monitorDump();
    // An answer without traces only switches the thread list in as the source of threads. The
    // response is kept, and sendMonitorInfo can still read monitors from it.
    m_useMonitorDump = answered && dump != nullptr && dump->getTraceCount() > 0;
    if (!m_useMonitorDump && m_frames.empty()) {
        m_frames.resize(kMaxFrames);
    }
}

// Can be called repeatedly and without a dump: m_held is moved into a local first, so a later call
// finds nothing to resume, even after this one has thrown.
void JvmpiThread::releaseThreads() {
    m_monitorDump.reset();
    m_useMonitorDump = false;
    m_threads.clear();
    m_classes.clear();
    std::unique_ptr<Held> held = std::move(m_held);
    std::exception_ptr failure;
    if (held != nullptr && held->m_suspender != nullptr) {
        // Resuming is done here and not left to the suspender's destructor, which would only log a
        // failure. The exception is parked so that garbage collection and the lock are restored
        // before the caller sees it.
        try {
            held->m_suspender->resumeAll();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
    }
    held.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Null before a dump and also when the response has no dump to give. Code that runs under
// m_useMonitorDump can skip the null test, since collectThreads sets the flag only after finding a
// dump.
const MonitorDump* JvmpiThread::monitorDump() const {
    return m_monitorDump != nullptr ? m_monitorDump->getMonitorDump() : nullptr;
}

// ---- the model's answers

int32_t JvmpiThread::mapThreadState(int32_t vmState) {
    // The two modifier bits are cleared first, so a thread this dump has suspended is still
    // reported by what it was doing: runnable combined with suspended maps to kStateRunnable. A
    // status of nothing but those bits gives 0.
    switch (vmState & ~(JVMPI_THREAD_INTERRUPTED | JVMPI_THREAD_SUSPENDED)) {
        case 0:
            return 0;
        case JVMPI_THREAD_RUNNABLE:
            return agent::thread::ThreadDumpClient::kStateRunnable;
        case JVMPI_THREAD_MONITOR_WAIT:
            return agent::thread::ThreadDumpClient::kStateBlocked;
        case JVMPI_THREAD_CONDVAR_WAIT:
            return agent::thread::ThreadDumpClient::kStateWaiting;
        default:
            return agent::thread::ThreadDumpClient::kStateOther;
    }
}

int32_t JvmpiThread::getDumpFlag() {
    return 0;
}

// The count follows the source of the dump: the traces, else the snapshot while a dump is held,
// else the agent's current list. During a dump the valid indexes are thus 0 to count - 1.
int32_t JvmpiThread::getThreadCount() {
    if (m_useMonitorDump) {
        return monitorDump()->getTraceCount();
    }
    return static_cast<int32_t>(m_held != nullptr ? m_threads.size() : m_agent->getThreadList().size());
}

// The caller owns the result; collectThreads hands it to Held. The flag is taken as it stands at
// the call, which is true before the first dump.
agent::thread::ThreadSuspender* JvmpiThread::createThreadSuspender(JNIEnv* env) {
    return new JvmpiThreadSuspender(m_agent, env, m_suspendFlag);
}

agent::thread::ThreadData* JvmpiThread::getThreadData(JNIEnv* env) {
    if (env == nullptr) {
        // GetEnv succeeds only on a thread attached to the VM. An agent without a VM is logged
        // with the same line, carrying JNI_ERR.
        JavaVM* vm = m_agent->getJavaVM();
        void* raw = nullptr;
        const jint result = vm != nullptr ? vm->GetEnv(&raw, JNI_VERSION_1_1) : JNI_ERR;
        if (result != JNI_OK || raw == nullptr) {
            util::Log::logTo(m_agent->getLog(), util::Log::kWarning, "Couldn't get JNIEnv for current thread! %d",
                             static_cast<int>(result));
            return nullptr;
        }
        env = static_cast<JNIEnv*>(raw);
    }
    return JvmpiThreadData::fromStorage(m_agent->getJvmpi(), env);
}

// ---- threads of the dump

JvmpiThreadData* JvmpiThread::listedThread(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_threads.size()) {
        throw util::OutOfRangeException();
    }
    JvmpiThreadData* record = m_threads[static_cast<size_t>(index)];
    // The snapshot copies the list unfiltered, so a null entry keeps its index and is reported
    // only when that index is asked for.
    if (record == nullptr) {
        throw JvmpiError("Couldn't get Thread!");
    }
    return record;
}

// Looks in the thread's local storage first and creates a record only when none is there. A
// created record gets the agent's start ticks, as the thread's own start was not observed.
JvmpiThreadData* JvmpiThread::recordOf(JNIEnv* threadEnv) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    if (threadEnv == nullptr || jvmpi == nullptr) {
        throw JvmpiError("Couldn't get Thread!");
    }
    JvmpiThreadData* record = JvmpiThreadData::fromStorage(jvmpi, threadEnv);
    if (record != nullptr) {
        return record;
    }
    // A thread whose start the agent did not see (it ran before the agent's events were on): its record
    // lives in its local storage until its end, and its names come from a requested THREAD_START, whose
    // answer finds the record there.
    std::unique_ptr<JvmpiThreadData> created(new JvmpiThreadData(m_agent, threadEnv, m_agent->getStartTicks()));
    JvmpiThreadData::toStorage(jvmpi, created.get());
    // The local storage keeps the record from here on, so the unique_ptr gives it up only after
    // toStorage has returned. Later calls for this thread find it through fromStorage.
    record = created.release();
    record->loadThreadInfo();
    return record;
}

void JvmpiThread::sendThreadInfo(agent::thread::ThreadDumpClient* client, int32_t index) {
    JvmpiThreadData* record = nullptr;
    jint status = 0;
    if (m_useMonitorDump) {
        const MonitorDump* dump = monitorDump();
        if (index < 0 || index >= dump->getTraceCount()) {
            throw util::OutOfRangeException();
        }
        // Record and status are taken at the same index of the dump, so the state matches the
        // stack sendStackTrace sends for it.
        record = recordOf(dump->getTrace(index).envId);
        status = dump->getThreadStatus(index);
    } else {
        record = listedThread(index);
        // Names are requested again on each call for a listed thread, while recordOf loads them
        // only for a record it creates.
        record->loadThreadInfo();
        JVMPI_Interface* jvmpi = m_agent->getJvmpi();
        status = jvmpi != nullptr ? jvmpi->GetThreadStatus(record->getJniEnv()) : 0;
    }
    agent::thread::ThreadDumpClient::ThreadInfo info;
    info.m_name = record->getName();
    info.m_groupName = record->getGroupName();
    // The start ticks serve as the thread id. Stack headers and monitor owners refer to
    // m_threadKey instead.
    info.m_threadId = record->getStartTicks();
    info.m_cpuTime = record->getCpuTime();
    info.m_state = mapThreadState(status);
    info.m_threadKey = threadKey(record->getJniEnv());
    info.m_priority = threadPriority(record->getJniEnv());
    client->sendThreadInfo(info);
}

void JvmpiThread::sendStackTrace(agent::thread::ThreadDumpClient* client, int32_t index) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    JVMPI_CallTrace trace;
    int32_t room = 0;
    if (m_useMonitorDump) {
        const MonitorDump* dump = monitorDump();
        if (index < 0 || index >= dump->getTraceCount()) {
            throw util::OutOfRangeException();
        }
        // Copies only the structure; its frame pointer still refers to the frames the monitor dump
        // provides. The trace's own count is the room here, so the limit below only catches a
        // negative count.
        trace = dump->getTrace(index);
        room = trace.numFrames;
    } else {
        JvmpiThreadData* record = listedThread(index);
        if (m_frames.empty()) {
            m_frames.resize(kMaxFrames);
        }
        trace.envId = record->getJniEnv();
        // Preset to 0 so that without an interface, or if the call leaves the field alone, an
        // empty stack is sent.
        trace.numFrames = 0;
        // One buffer serves all threads and the next call overwrites it, so the frames have to be
        // sent before this method returns.
        trace.frames = m_frames.data();
        if (jvmpi != nullptr) {
            jvmpi->GetCallTrace(&trace, kMaxFrames);
        }
        room = kMaxFrames;
    }
    // What the VM reports beyond the room it was given is not read.
    const int32_t frames = trace.numFrames < 0 ? 0 : trace.numFrames > room ? room : trace.numFrames;
    // The header announces the limited count and exactly that many frames follow: with a room of
    // 1024, a reported 1500 becomes 1024 and a reported -2 becomes 0.
    client->sendStackTraceHeader(frames, threadKey(trace.envId));
    for (int32_t i = 0; i < frames; ++i) {
        const JVMPI_CallFrame& callFrame = trace.frames[i];
        agent::thread::ThreadDumpClient::StackFrame frame;
        frame.m_lineNumber = callFrame.lineNumber;
        frame.m_classSignature = kUnknown;
        frame.m_methodName = kUnknown;
        frame.m_methodSignature = kNoParameters;
        frame.m_sourceFile = kUnknown;
        // The class id is usable because garbage collection has been off since collectThreads;
        // JVMPI object ids may change when the collector moves objects.
        const jobjectID classId =
            jvmpi != nullptr && callFrame.methodId != nullptr ? jvmpi->GetMethodClass(callFrame.methodId) : nullptr;
        if (classId == nullptr) {
            m_agent->getLog()->log(util::Log::kFine, "Class not found for this method");
        } else if (const JvmpiClassLoadEventResponse* description = m_classes.describe(classId)) {
            frame.m_classSignature = textOr(description->getClassName(), kUnknown);
            frame.m_sourceFile = textOr(description->getSourceName(), kUnknown);
            const JvmpiMethodRecord* method = description->findMethod(callFrame.methodId);
            // Name and signature are replaced together, so a method without a name keeps the
            // matching pair "-" and "()".
            if (method != nullptr && !method->name.isEmpty()) {
                frame.m_methodName = method->name.c_str();
                frame.m_methodSignature = method->signature.c_str();
            }
        }
        client->sendStackFrame(frame);
    }
}

void JvmpiThread::sendMonitorInfo(agent::thread::ThreadDumpClient* client) {
    const MonitorDump* dump = monitorDump();
    if (dump == nullptr || dump->getBegin() == nullptr) {
        return;
    }
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    util::Log* log = m_agent->getLog();
    util::Stream in(dump->getBegin(), dump->getEnd());
    try {
        // Records carry no length, so each field must be consumed in its order, even for a monitor
        // that is passed over. For the same reason an unknown type ends the reading: the start of
        // the next record cannot be found.
        while (in.remaining() > 0) {
            const uint8_t type = in.readByte();
            if (type == JVMPI_MONITOR_RAW) {
                in.skipId();  // name
                in.skipId();  // raw monitor id
                in.skipId();  // owner
                // The entry count, which a Java monitor's record holds at the same place after its
                // owner.
                in.skipInt();
                skipEnvList(in);
                skipEnvList(in);
                continue;
            }
            if (type != JVMPI_MONITOR_JAVA) {
                log->logFormatted(util::Log::kWarning,
                                  "JvmpiThread::sendMonitorInfo(): unknown monitor record type %d, the rest of "
                                  "the monitor dump is passed over",
                                  static_cast<int>(type));
                return;
            }
            const jobjectID object = reinterpret_cast<jobjectID>(in.readId());
            JNIEnv* owner = reinterpret_cast<JNIEnv*>(in.readId());
            const int32_t entryCount = in.readInt();
            // Both lists are read before anything is sent, so a truncated record is dropped whole.
            const std::vector<JNIEnv*> waiters = readEnvList(in);
            const std::vector<JNIEnv*> notifyWaiters = readEnvList(in);

            agent::thread::ThreadDumpClient::MonitorInfo info;
            info.m_monitorKey = objectKey(object);
            info.m_classSignature = kUnknown;
            JvmpiObjectAllocEventResponse allocation;
            // The monitor names only its object. A requested OBJECT_ALLOC yields the class id, and
            // m_classes turns that into a name; if either step fails, "-" stays.
            if (object != nullptr && m_agent->getRequestedEvent().requestObjectAlloc(jvmpi, object, allocation)) {
                const JvmpiClassLoadEventResponse* description = m_classes.describe(allocation.getClassId());
                if (description != nullptr) {
                    info.m_classSignature = textOr(description->getClassName(), kUnknown);
                }
            }
            info.m_owned = owner != nullptr;
            // Key 0 goes with m_owned false; an owner whose hash code cannot be had gives -1 with
            // m_owned true.
            info.m_ownerKey = owner != nullptr ? threadKey(owner) : 0;
            info.m_ownerSecondKey = -1;
            info.m_entryCount = entryCount;
            std::vector<int32_t> waiterKeys;
            waiterKeys.reserve(waiters.size());
            for (JNIEnv* waiter : waiters) {
                waiterKeys.push_back(threadKey(waiter));
            }
            std::vector<int32_t> notifyWaiterKeys;
            notifyWaiterKeys.reserve(notifyWaiters.size());
            for (JNIEnv* waiter : notifyWaiters) {
                notifyWaiterKeys.push_back(threadKey(waiter));
            }
            info.m_waiterCount = static_cast<int32_t>(waiterKeys.size());
            // Points into the local vector, or is null for an empty list. A client that needs the
            // keys after sendMonitorInfo returns has to copy them.
            info.m_waiterKeys = waiterKeys.empty() ? nullptr : waiterKeys.data();
            info.m_notifyWaiterCount = static_cast<int32_t>(notifyWaiterKeys.size());
            info.m_notifyWaiterKeys = notifyWaiterKeys.empty() ? nullptr : notifyWaiterKeys.data();
            client->sendMonitorInfo(info);
        }
    } catch (const util::OutOfRangeException&) {
        // Monitors already sent stand, and the exception stops here, so a damaged tail does not
        // end the whole dump.
        log->log(util::Log::kWarning,
                 "JvmpiThread::sendMonitorInfo(): a monitor record runs past the end of the monitor dump, the rest "
                 "is passed over");
    }
}

// ---- keys, priorities and classes

int32_t JvmpiThread::objectKey(jobjectID object) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    // Without an environment no reference is made: nothing could release it.
    if (object == nullptr || jvmpi == nullptr || m_env == nullptr) {
        return -1;
    }
    // JNI environments and local references belong to one thread, so this must run on the thread
    // that called collectThreads. Releasing at once matters because one dump may make a reference
    // per thread, monitor and waiter.
    AutoJniLocalRef<jobject> reference(m_env, jvmpi->jobjectID2jobject(object));
    if (reference.get() == nullptr) {
        return -1;
    }
    try {
        return JniUtil::callStaticMethod(m_agent, m_env, "java/lang/System", "identityHashCode",
                                         "(Ljava/lang/Object;)I", 'i', reference.get())
            .i;
    } catch (const std::exception& e) {
        util::Log::logTo(m_agent->getLog(), util::Log::kWarning, "Couldn't get hashCode of object! %s", e.what());
        return -1;
    }
}

int32_t JvmpiThread::threadKey(JNIEnv* threadEnv) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    if (threadEnv == nullptr || jvmpi == nullptr) {
        return -1;
    }
    // A null thread object needs no test here, as objectKey answers -1 for it.
    return objectKey(jvmpi->GetThreadObject(threadEnv));
}

// The Java call goes through m_env and not through threadEnv, which belongs to the other, possibly
// suspended thread.
int32_t JvmpiThread::threadPriority(JNIEnv* threadEnv) {
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    if (threadEnv == nullptr || jvmpi == nullptr || m_env == nullptr) {
        return -1;
    }
    const jobjectID object = jvmpi->GetThreadObject(threadEnv);
    AutoJniLocalRef<jobject> reference(m_env, object != nullptr ? jvmpi->jobjectID2jobject(object) : nullptr);
    try {
        return JniUtil::callMethod(m_agent, m_env, reference.get(), "getPriority", "()I", 'i').i;
    } catch (const std::exception& e) {
        util::Log::logTo(m_agent->getLog(), util::Log::kWarning, "Couldn't determine thread priority! %s",
                         e.what());
        return -1;
    }
}

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
