#include "technology/java/jvmti/thread/JvmtiThread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/thread/ThreadDumpClient.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

using agent::thread::ThreadDumpClient;

namespace {

// Whether the agent's debug flag debugThreadDumpNative is set and the log takes debug lines.
bool isThreadDumpDebug(JavaAgent* agent) {
    agent::Configuration* configuration = agent->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugThreadDumpNative.get() &&
           agent->getLog()->isLoggable(util::Log::kDebug);
}

constexpr const char* kObjectSignature = "Ljava/lang/Object;";

// Where a dump's reading failed: the record the failure is raised at.
enum class Stage { kNone, kThreadInfo, kStackTrace, kMonitors };

}  // namespace

// What a dump sends, read while the threads were stopped.
struct JvmtiThread::Dump {
    // The texts of a method, read once per dump.
    struct Method {
        std::string m_classSignature;
        std::string m_name;
        std::string m_signature;
        std::string m_sourceFile;
        bool m_hasSourceFile = false;
        // The line number table: not read yet, read (possibly empty), or absent (every line -1).
        int m_tableState = 0;
        std::vector<jvmtiLineNumberEntry> m_lines;
    };
    struct Frame {
        const Method* m_method;
        int32_t m_line;
    };
    struct ThreadRecord {
        std::string m_name;
        std::string m_groupName;
        ThreadDumpClient::ThreadInfo m_info;
        std::vector<Frame> m_frames;
    };
    struct Monitor {
        ThreadDumpClient::MonitorInfo m_info;
        std::string m_classSignature;
        std::vector<int32_t> m_waiters;
        std::vector<int32_t> m_notifyWaiters;
    };

    std::vector<ThreadRecord> m_threads;
    std::vector<Monitor> m_monitors;
    std::unordered_map<jmethodID, Method> m_methods;
    Stage m_failedStage = Stage::kNone;
    int32_t m_failedIndex = -1;
    std::exception_ptr m_failure;
};

// Reads a dump from the VM into a Dump.
class JvmtiThread::Reader {
    // A monitor object of the dump (a global reference, null when none could be made) and its key.
    struct Kept {
        jobject m_object = nullptr;
        int32_t m_key = 0;
    };
    // What one thread waits for and owns.
    struct Gathered {
        int32_t m_index = 0;
        jthread m_thread = nullptr;
        Kept m_contended;
        bool m_waitFrame = false;
        std::vector<Kept> m_owned;
    };

public:
    Reader(JvmtiThread& owner, JNIEnv* env, Dump& dump, JvmtiThreadSuspender* suspender)
        : m_owner(owner),
          m_jvmti(owner.m_jvmti),
          m_env(env),
          m_dump(dump),
          m_suspender(suspender),
          m_log(owner.m_agent->getLog()),
          m_debug(isThreadDumpDebug(owner.m_agent)) {}
    ~Reader() {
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
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The records of one thread whose facts were read before.
    void readThread(const jvmtiStackInfo& stack, const JvmtiThreadData::Facts& facts) {
        Dump::ThreadRecord record;
        begin(Stage::kThreadInfo);
        JvmtiThreadSuspender::Step step(m_suspender);
        AutoJniLocalFrame frame(m_env, 16);
        record.m_name = facts.m_name;
        record.m_groupName = facts.m_groupName;
        record.m_info.m_threadId = facts.m_startTicks;
        record.m_info.m_priority = facts.m_priority;
        record.m_info.m_cpuTime = cpuTimeOf(stack.thread);
        record.m_info.m_state = m_owner.mapThreadState(stack.state);
        record.m_info.m_threadKey = m_owner.keyOf(stack.thread);
        m_dump.m_threads.push_back(std::move(record));
        m_stage = Stage::kStackTrace;
        Dump::ThreadRecord& kept = m_dump.m_threads.back();
        kept.m_frames.reserve(stack.frame_count > 0 ? static_cast<size_t>(stack.frame_count) : 0);
        for (jint i = 0; i < stack.frame_count; ++i) {
            const jvmtiFrameInfo& info = stack.frame_buffer[i];
            Dump::Method& method = methodOf(info.method);
            kept.m_frames.push_back(Dump::Frame{&method, lineOf(method, info)});
        }
    }

    // What the thread at index (its stack record is stack) waits for and owns, kept for writeMonitors.
    void gatherMonitors(int32_t index, const jvmtiStackInfo& stack) {
        begin(Stage::kMonitors);
        JvmtiThreadSuspender::Step step(m_suspender);
        AutoJniLocalFrame frame(m_env, 16);
        const int32_t key = m_dump.m_threads[index].m_info.m_threadKey;
        jint ownedCount = 0;
        JvmtiBlock<jobject> owned(m_jvmti);
        bool none = false;
        frame.callWithRoom(
            [&] {
                const jvmtiError error = m_jvmti->GetOwnedMonitorInfo(stack.thread, &ownedCount, owned.out());
                if (error != JVMTI_ERROR_NONE) {
                    debug("[ThreadDump] Could not get monitor info for Thread with index %d (%d)", index,
                          key);
                    // No capability, or the thread ended meanwhile (a dump that leaves the threads running).
                    if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY &&
                        error != JVMTI_ERROR_THREAD_NOT_ALIVE) {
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
        jobject contended = nullptr;
        const jvmtiError error = m_jvmti->GetCurrentContendedMonitor(stack.thread, &contended);
        if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY || error == JVMTI_ERROR_THREAD_NOT_ALIVE) {
            contended = nullptr;
        } else if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(m_jvmti, error, "Could not get Current Contended Monitor");
        }
        // The monitor of a thread in Object.wait: older VMs name it as the contended monitor, newer ones only
        // the monitor a thread enters or re-enters (JDK 23 on); then it is the receiver of the wait frame.
        const bool waiting = contended == nullptr && (stack.state & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0;
        if (waiting) {
            contended = waitedOn(index, stack);
        }
        debug("[ThreadDump] Thread with index %d (%d): hasContended: %s, owns: %d", index, key,
              contended != nullptr ? "true" : "false", static_cast<int>(ownedCount));
        m_gathered.emplace_back();
        Gathered& gathered = m_gathered.back();
        gathered.m_index = index;
        gathered.m_thread = stack.thread;
        gathered.m_waitFrame = waiting;
        if (contended != nullptr) {
            gathered.m_contended = keep(contended);
        }
        for (jint i = 0; i < ownedCount; ++i) {
            const Kept monitor = keep(owned.get()[i]);
            if (monitor.m_object != nullptr) {
                gathered.m_owned.push_back(monitor);
            }
        }
    }

    // The monitor records of the threads gathered, in their order: per thread the monitor it waits to enter
    // or waits on (with it among the waiters or notify waiters), then the monitors it owns, in the VM's
    // order. The threads' references must still be valid (collectThreads' frame).
    void writeMonitors() {
        for (const Gathered& gathered : m_gathered) {
            begin(Stage::kMonitors);
            JvmtiThreadSuspender::Step step(m_suspender);
            if (gathered.m_contended.m_object != nullptr) {
                readMonitor(gathered.m_contended, gathered.m_thread, gathered.m_waitFrame);
            }
            for (const Kept& monitor : gathered.m_owned) {
                readMonitor(monitor, nullptr, false);
            }
        }
    }

    Stage stage() const { return m_stage; }

private:
    // The start of a record's reading: where a failure is raised, and the end of the dump once the
    // suspension was given up (what is read now no longer holds for one moment).
    void begin(Stage stage) {
        m_stage = stage;
        if (m_suspender != nullptr && m_suspender->isGivenUp()) {
            throw util::IllegalStateException(m_suspender->givenUpText().c_str());
        }
    }

    void debug(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!m_debug) {
            return;
        }
        va_list args;
        va_start(args, format);
        m_log->logV(util::Log::kDebug, format, args);
        va_end(args);
    }

    int64_t cpuTimeOf(jthread thread) {
        jlong nanos = 0;
        // Without the capability, or for a thread the VM cannot say it of: unknown.
        return m_jvmti->GetThreadCpuTime(thread, &nanos) == JVMTI_ERROR_NONE ? static_cast<int64_t>(nanos)
                                                                             : -1;
    }

    Dump::Method& methodOf(jmethodID id) {
        auto found = m_dump.m_methods.find(id);
        if (found != m_dump.m_methods.end()) {
            return found->second;
        }
        Dump::Method method;
        jclass declaring = nullptr;
        jvmtiError error = m_jvmti->GetMethodDeclaringClass(id, &declaring);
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
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(m_jvmti, error, "Couldn't get Class Signature");
        }
        JvmtiBlock<char> source(m_jvmti);
        error = m_jvmti->GetSourceFileName(declaring, source.out());
        if (error == JVMTI_ERROR_NONE) {
            method.m_hasSourceFile = source.get() != nullptr;
        } else if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY && error != JVMTI_ERROR_ABSENT_INFORMATION) {
            throw JvmtiError(m_jvmti, error, "Couldn't get SourceFileName");
        }
        JvmtiBlock<char> name(m_jvmti);
        JvmtiBlock<char> methodSignature(m_jvmti);
        error = m_jvmti->GetMethodName(id, name.out(), methodSignature.out(), nullptr);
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

    int32_t lineOf(Dump::Method& method, const jvmtiFrameInfo& frame) {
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
            } else if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY ||
                       error == JVMTI_ERROR_ABSENT_INFORMATION || error == JVMTI_ERROR_NATIVE_METHOD) {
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

    // The object whose monitor the thread at index waits on in Object.wait: the receiver of the topmost
    // Object.wait frame of its stack that gives one (from JDK 21 on Object.wait calls the native wait0), or
    // null. Needs can_access_local_variables; without it the monitor stays unknown (the capability's warning
    // at load said so). When the thread moved on meanwhile (a dump that leaves the threads running) its
    // frames are no longer those read and nothing is named.
    jobject waitedOn(int32_t index, const jvmtiStackInfo& stack) {
        const std::vector<Dump::Frame>& frames = m_dump.m_threads[index].m_frames;
        for (size_t depth = 0; depth < frames.size(); ++depth) {
            const Dump::Method& method = *frames[depth].m_method;
            if (method.m_classSignature != kObjectSignature ||
                (method.m_name != "wait" && method.m_name != "wait0")) {
                continue;
            }
            const jint at = static_cast<jint>(depth);
            if (!inFrameRead(stack, at)) {
                return nullptr;
            }
            jobject receiver = nullptr;
            jvmtiError error = m_jvmti->GetLocalInstance(stack.thread, at, &receiver);
            if (error == JVMTI_ERROR_THREAD_NOT_SUSPENDED && m_owner.m_suspend) {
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

    // Whether the thread's frame at depth still runs the method read of it.
    bool inFrameRead(const jvmtiStackInfo& stack, jint depth) {
        jmethodID current = nullptr;
        jlocation location = 0;
        return m_jvmti->GetFrameLocation(stack.thread, depth, &current, &location) == JVMTI_ERROR_NONE &&
               current == stack.frame_buffer[depth].method;
    }

    // The receiver of a wait frame of a thread the VM reads locals of only while it stands still (JDK 25):
    // that thread alone is suspended for the call, and only while it still waits in that frame, so that no
    // thread inside a JNI critical region stands still meanwhile (the call may need a collection). A thread
    // that was suspended already (by someone else) is read and left so.
    jvmtiError receiverWhileSuspended(const jvmtiStackInfo& stack, jint depth, jobject* receiver) {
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

    // One monitor record; contending is the thread that waits to enter it or waits on it (or null). The usage
    // of a monitor is asked once per dump (a VM operation that looks at every thread), however many threads
    // wait for it or own it: later records of the same monitor repeat the first, each with its own contending
    // thread. A monitor found through a wait frame (waitFrame) is left out when its usage does not list the
    // thread: the thread stopped waiting on it before the usage was read.
    void readMonitor(const Kept& monitor, jthread contending, bool waitFrame) {
        AutoJniLocalFrame frame(m_env, 16);
        const int32_t monitorKey = monitor.m_key;
        Dump::Monitor record;
        const Dump::Monitor* known = knownMonitor(monitorKey, monitor.m_object);
        if (known != nullptr) {
            record = *known;
        } else if (!(m_owner.asksMonitorUsage() ? readUsage(monitor.m_object, monitorKey, record)
                                                : usageFromDump(monitor, record))) {
            return;
        }
        const int32_t contendingKey = contending != nullptr ? m_owner.keyOf(contending) : 0;
        const auto listed = [contendingKey](const std::vector<int32_t>& keys) {
            return std::find(keys.begin(), keys.end(), contendingKey) != keys.end();
        };
        const bool found =
            contending == nullptr || listed(record.m_waiters) || listed(record.m_notifyWaiters);
        if (!found && waitFrame) {
            return;
        }
        debug("[ThreadDump] Monitor %d with %s [%s owned by %d]", record.m_info.m_monitorKey,
              record.m_classSignature.c_str(), record.m_info.m_owned ? "owner" : "no owner",
              record.m_info.m_ownerKey);
        for (size_t i = 0; i < record.m_waiters.size(); ++i) {
            debug("[ThreadDump] \t waiter[%d/%d]: %d", static_cast<int>(i + 1),
                  static_cast<int>(record.m_waiters.size()), record.m_waiters[i]);
        }
        if (!found) {
            record.m_waiters.push_back(contendingKey);
            debug("[ThreadDump] Monitor %d has owner but no waiter / notify waiter",
                  record.m_info.m_monitorKey);
            if (m_log->isLoggable(util::Log::kFine)) {
                m_log->log(
                    util::Log::kFine,
                    "Thread has contended monitor, but monitor usage shows now wanting / notify waiting "
                    "threads!");
            }
        }
        m_dump.m_monitors.push_back(std::move(record));
    }

    // The record of a monitor read earlier in this dump, or null.
    const Dump::Monitor* knownMonitor(int32_t monitorKey, jobject monitor) {
        const auto range = m_seen.equal_range(monitorKey);
        for (auto it = range.first; it != range.second; ++it) {
            if (m_env->IsSameObject(it->second.m_monitor, monitor)) {
                return &it->second.m_record;
            }
        }
        return nullptr;
    }

    // The record of a monitor from its usage, kept for the monitor's later records; false when the VM cannot
    // tell the usage (no capability).
    bool readUsage(jobject monitor, int32_t monitorKey, Dump::Monitor& record) {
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
                return 1 + std::max<jint>(0, usage.waiter_count) +
                       std::max<jint>(0, usage.notify_waiter_count);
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
        record.m_classSignature = classSignatureOf(monitor);
        record.m_info.m_owned = usage.owner != nullptr;
        record.m_info.m_ownerKey = usage.owner != nullptr ? m_owner.keyOf(usage.owner) : 0;
        record.m_info.m_ownerSecondKey = -1;
        record.m_info.m_entryCount = usage.entry_count;
        for (jint i = 0; i < waiterCount; ++i) {
            record.m_waiters.push_back(m_owner.keyOf(waiters.get()[i]));
        }
        for (jint i = 0; i < notifyCount; ++i) {
            record.m_notifyWaiters.push_back(m_owner.keyOf(notifyWaiters.get()[i]));
        }
        jobject kept = m_env->NewGlobalRef(monitor);
        if (kept != nullptr) {
            m_seen.emplace(monitorKey, Seen{kept, record});
        } else {
            // Not kept: the monitor's next record asks the VM again.
            m_env->ExceptionClear();
        }
        return true;
    }

    // The record of a monitor from what the dump read of every thread, where the VM's usage is not asked (see
    // JvmtiThread::asksMonitorUsage): the owner is the thread that owns it, entered once (a VM tells the
    // owner's recursion only through the usage); the waiters are the threads that enter or re-enter it, the
    // notify waiters those that wait on it in Object.wait, in dump order.
    bool usageFromDump(const Kept& monitor, Dump::Monitor& record) {
        record.m_info.m_monitorKey = monitor.m_key;
        record.m_classSignature = classSignatureOf(monitor.m_object);
        const auto same = [this, &monitor](const Kept& other) {
            return other.m_key == monitor.m_key && m_env->IsSameObject(other.m_object, monitor.m_object);
        };
        const Gathered* owner = nullptr;
        for (const Gathered& gathered : m_gathered) {
            const int32_t key = m_dump.m_threads[gathered.m_index].m_info.m_threadKey;
            if (owner == nullptr && std::any_of(gathered.m_owned.begin(), gathered.m_owned.end(), same)) {
                owner = &gathered;
            }
            if (gathered.m_contended.m_object != nullptr && same(gathered.m_contended)) {
                (gathered.m_waitFrame ? record.m_notifyWaiters : record.m_waiters).push_back(key);
            }
        }
        record.m_info.m_owned = owner != nullptr;
        record.m_info.m_ownerKey = owner != nullptr ? m_dump.m_threads[owner->m_index].m_info.m_threadKey : 0;
        record.m_info.m_ownerSecondKey = -1;
        record.m_info.m_entryCount = owner != nullptr ? 1 : 0;
        jobject kept = m_env->NewGlobalRef(monitor.m_object);
        if (kept != nullptr) {
            m_seen.emplace(monitor.m_key, Seen{kept, record});
        } else {
            m_env->ExceptionClear();
        }
        return true;
    }

    // The class signature of an object ("Couldn't get Class Signature").
    std::string classSignatureOf(jobject object) {
        jclass type = m_env->GetObjectClass(object);
        JvmtiBlock<char> signature(m_jvmti);
        const jvmtiError error = type != nullptr ? m_jvmti->GetClassSignature(type, signature.out(), nullptr)
                                                 : JVMTI_ERROR_INVALID_CLASS;
        if (type != nullptr) {
            m_env->DeleteLocalRef(type);
        }
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(m_jvmti, error, "Couldn't get Class Signature");
        }
        return toStandardUtf8(signature.get());
    }

    // A global reference of a monitor with its key; without a reference (no memory) the monitor is left out.
    Kept keep(jobject monitor) {
        Kept kept;
        kept.m_key = m_owner.keyOf(monitor);
        kept.m_object = m_env->NewGlobalRef(monitor);
        if (kept.m_object == nullptr) {
            m_env->ExceptionClear();
        }
        return kept;
    }

    // A monitor read in this dump: the object (a global reference) and its record as the usage gave it.
    struct Seen {
        jobject m_monitor;
        Dump::Monitor m_record;
    };

    JvmtiThread& m_owner;
    jvmtiEnv* m_jvmti;
    JNIEnv* m_env;
    Dump& m_dump;
    JvmtiThreadSuspender* m_suspender;
    util::Log* m_log;
    bool m_debug;
    Stage m_stage = Stage::kNone;
    std::unordered_multimap<int32_t, Seen> m_seen;
    std::vector<Gathered> m_gathered;
};

JvmtiThread::JvmtiThread(JavaAgent* agent, jvmtiEnv* jvmti)
    : m_agent(agent), m_jvmti(jvmti), m_ibm(-1), m_monitorUsage(-1), m_suspend(true), m_threadCount(-1) {}

JvmtiThread::~JvmtiThread() {
    try {
        releaseThreads();
    } catch (const std::exception& e) {
        util::Log::logTo(m_agent->getLog(), util::Log::kSevere, "JvmtiThread::~JvmtiThread() ... %s",
                         e.what());
    }
}

bool JvmtiThread::asksMonitorUsage(jint jvmtiVersion) {
    const jint major = (jvmtiVersion & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
    return major < kFirstVersionWithoutUsage;
}

bool JvmtiThread::asksMonitorUsage() {
    if (m_monitorUsage < 0) {
        jint version = 0;
        m_monitorUsage =
            m_jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE && asksMonitorUsage(version) ? 1 : 0;
    }
    return m_monitorUsage == 1;
}

bool JvmtiThread::isIbm() {
    if (m_ibm < 0) {
        const util::String& known = m_agent->getVmVendor();
        if (known.length() > 0) {
            m_ibm = std::strcmp(known.c_str(), kIbmVendor) == 0 ? 1 : 0;
        } else {
            char* vendor = getSystemPropertyJvmti(m_jvmti, kVendorProperty);
            m_ibm = vendor != nullptr && std::strcmp(vendor, kIbmVendor) == 0 ? 1 : 0;
            std::free(vendor);
        }
    }
    return m_ibm == 1;
}

int32_t JvmtiThread::spreadIbmHashCode(int32_t code) {
    const uint32_t bits = static_cast<uint32_t>(code);
    if ((bits & 0xffff0000u) != 0) {
        return code;
    }
    return static_cast<int32_t>(bits + (bits << 16));
}

int32_t JvmtiThread::keyOf(jobject object) {
    jint code = 0;
    const jvmtiError error = m_jvmti->GetObjectHashCode(object, &code);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Couldn't get Object HashCode");
    }
    return m_ibm == 1 ? spreadIbmHashCode(code) : code;
}

void JvmtiThread::collectThreads(JNIEnv* env, bool leaveRunning) {
    releaseThreads();
    const JavaConfiguration* configuration = m_agent->getJavaConfiguration();
    const int32_t option = configuration != nullptr ? configuration->getThreadDumpSuspendThreads() : -1;
    m_suspend = option == -1 ? !leaveRunning : option == 1;
    isIbm();

    m_suspender.reset(new JvmtiThreadSuspender(m_agent, m_jvmti, m_suspend, m_suspenderSettings));
    JvmtiThreadSuspender* suspender = m_suspender.get();
    // Everything below runs while the threads stand still (but those let go before the monitors are read);
    // they run again before this returns, also when reading fails.
    struct Resume {
        JvmtiThread* owner;
        ~Resume() { owner->resumeThreads(); }
    } resume{this};
    suspender->suspendAll(&JvmtiThreadSuspender::jitFilter);
    const auto running = [suspender] {
        if (suspender->isGivenUp()) {
            throw util::IllegalStateException(suspender->givenUpText().c_str());
        }
    };
    running();

    // Room for a reference per thread listed, and for those started since.
    AutoJniLocalFrame frame(env, suspender->getListedCount() + 64);
    jint count = 0;
    JvmtiBlock<jvmtiStackInfo> stacks(m_jvmti);
    {
        JvmtiThreadSuspender::Step step(suspender);
        frame.callWithRoom(
            [&] {
                const jvmtiError error = m_jvmti->GetAllStackTraces(kMaxDumpFrames, stacks.out(), &count);
                if (error != JVMTI_ERROR_NONE) {
                    throw JvmtiError(m_jvmti, error, "Error getting all StackTraces");
                }
                return count;
            },
            [&] { stacks.reset(); });
    }
    running();

    // The live threads with their facts; one that ended in between is left out.
    std::vector<std::pair<const jvmtiStackInfo*, JvmtiThreadData::Facts>> kept;
    kept.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (jint i = 0; i < count; ++i) {
        const jvmtiStackInfo& stack = stacks.get()[i];
        if ((stack.state & JVMTI_THREAD_STATE_ALIVE) == 0) {
            continue;
        }
        try {
            JvmtiThreadSuspender::Step step(suspender);
            kept.emplace_back(&stack, JvmtiThreadData::describe(m_agent, m_jvmti, env, stack.thread));
        } catch (const JvmtiError& e) {
            if (e.getErrorCode() != JVMTI_ERROR_THREAD_NOT_ALIVE) {
                throw;
            }
        }
        running();
    }

    std::unique_ptr<Dump> dump(new Dump());
    dump->m_threads.reserve(kept.size());
    Reader reader(*this, env, *dump, suspender);
    int32_t index = 0;
    const auto failed = [&] {
        dump->m_failedStage = reader.stage();
        dump->m_failedIndex = index;
        dump->m_failure = std::current_exception();
    };
    try {
        for (; index < static_cast<int32_t>(kept.size()); ++index) {
            reader.readThread(*kept[index].first, kept[index].second);
        }
    } catch (const std::exception&) {
        failed();
    }
    // What the last thread's reading got while the watchdog resumed the threads no longer holds for one
    // moment either: the dump ends after the thread records.
    if (!dump->m_failure && suspender->isGivenUp()) {
        dump->m_failedStage = Stage::kMonitors;
        dump->m_failure =
            std::make_exception_ptr(util::IllegalStateException(suspender->givenUpText().c_str()));
    }
    // Naming the monitors a thread owns or waits on, or the users of a monitor, may first make the VM
    // allocate the objects that compiled code kept in registers only, which can need a collection; a
    // collection waits until every thread inside a JNI critical region left it, and a thread suspended there
    // never does (from JDK 21 on not even the watchdog could resume the threads then: resuming waits for the
    // very call that hangs). So every thread that may be inside such a region runs again before the monitors
    // are read; the threads in Java code or waiting in the VM stay suspended.
    if (!dump->m_failure && count > 0) {
        std::vector<jthread> mayHoldRegion;
        for (jint i = 0; i < count; ++i) {
            if (mayBeInCriticalRegion(stacks.get()[i])) {
                mayHoldRegion.push_back(stacks.get()[i].thread);
            }
        }
        if (!mayHoldRegion.empty()) {
            suspender->resumeSome(env, [&](jthread thread) {
                for (jthread candidate : mayHoldRegion) {
                    if (env->IsSameObject(thread, candidate)) {
                        return true;
                    }
                }
                return false;
            });
        }
    }
    if (!dump->m_failure) {
        try {
            for (index = 0; index < static_cast<int32_t>(kept.size()); ++index) {
                reader.gatherMonitors(index, *kept[index].first);
            }
        } catch (const std::exception&) {
            failed();
        }
    }
    // The monitors of the threads gathered, also when a later thread failed; a failure here comes first in
    // the dump's order.
    try {
        reader.writeMonitors();
    } catch (const std::exception&) {
        dump->m_failedStage = Stage::kMonitors;
        dump->m_failure = std::current_exception();
    }
    m_threadCount = static_cast<int32_t>(kept.size());
    m_dump = std::move(dump);
}

bool JvmtiThread::mayBeInCriticalRegion(const jvmtiStackInfo& stack) {
    // A thread waiting in the VM (Object.wait, sleep, park, a monitor's entry) is in no region: the JNI
    // functions of a region must not block.
    if ((stack.state & (JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER)) != 0) {
        return false;
    }
    // Native code, or a thread stopped on its way back from native code into the VM (its top frame native).
    if ((stack.state & JVMTI_THREAD_STATE_IN_NATIVE) != 0 || stack.frame_count <= 0) {
        return true;
    }
    jboolean native = JNI_TRUE;
    return m_jvmti->IsMethodNative(stack.frame_buffer[0].method, &native) != JVMTI_ERROR_NONE || native;
}

void JvmtiThread::resumeThreads() {
    std::unique_ptr<JvmtiThreadSuspender> suspender(std::move(m_suspender));
    if (suspender == nullptr) {
        return;
    }
    try {
        suspender->resumeAll();
    } catch (const std::exception& e) {
        util::Log::logTo(m_agent->getLog(), util::Log::kWarning, "JvmtiThread: %s", e.what());
    }
}

void JvmtiThread::releaseThreads() {
    resumeThreads();
    m_dump.reset();
    m_threadCount = -1;
}

int32_t JvmtiThread::mapThreadState(int32_t vmState) {
    const int32_t state = vmState & JVMTI_JAVA_LANG_THREAD_STATE_MASK;
    switch (state) {
        case JVMTI_JAVA_LANG_THREAD_STATE_NEW:
            return ThreadDumpClient::kStateNew;
        case JVMTI_JAVA_LANG_THREAD_STATE_TERMINATED:
            return ThreadDumpClient::kStateTerminated;
        case JVMTI_JAVA_LANG_THREAD_STATE_RUNNABLE:
            return ThreadDumpClient::kStateRunnable;
        case JVMTI_JAVA_LANG_THREAD_STATE_BLOCKED:
            return ThreadDumpClient::kStateBlocked;
        case JVMTI_JAVA_LANG_THREAD_STATE_WAITING:
            return ThreadDumpClient::kStateWaiting;
        case JVMTI_JAVA_LANG_THREAD_STATE_TIMED_WAITING:
            return ThreadDumpClient::kStateTimedWaiting;
        default:
            return ThreadDumpClient::kStateOther;
    }
}

int32_t JvmtiThread::getDumpFlag() {
    return 1;
}

JvmtiThread::Dump& JvmtiThread::dumpAt(int stage, int32_t index) {
    if (m_dump == nullptr) {
        throw JvmtiError(m_jvmti, JVMTI_ERROR_INVALID_THREAD, "Invalid thread index");
    }
    if (m_dump->m_failedStage == static_cast<Stage>(stage) && m_dump->m_failedIndex == index) {
        std::rethrow_exception(m_dump->m_failure);
    }
    if (index < 0 || static_cast<size_t>(index) >= m_dump->m_threads.size()) {
        throw JvmtiError(m_jvmti, JVMTI_ERROR_INVALID_THREAD, "Invalid thread index");
    }
    return *m_dump;
}

void JvmtiThread::sendThreadInfo(ThreadDumpClient* client, int32_t index) {
    Dump::ThreadRecord& record = dumpAt(static_cast<int>(Stage::kThreadInfo), index).m_threads[index];
    util::Log* log = m_agent->getLog();
    if (log->isLoggable(util::Log::kFiner)) {
        log->logFormatted(util::Log::kFiner, "Sending ThreadInfo of %s", record.m_name.c_str());
    }
    if (isThreadDumpDebug(m_agent)) {
        log->logFormatted(util::Log::kDebug, "[ThreadDump] %d %s[group: %s, state: %d, index: %d]",
                          record.m_info.m_threadKey, record.m_name.c_str(), record.m_groupName.c_str(),
                          record.m_info.m_state, index);
    }
    record.m_info.m_name = record.m_name.c_str();
    record.m_info.m_groupName = record.m_groupName.c_str();
    client->sendThreadInfo(record.m_info);
}

void JvmtiThread::sendStackTrace(ThreadDumpClient* client, int32_t index) {
    const Dump::ThreadRecord& record = dumpAt(static_cast<int>(Stage::kStackTrace), index).m_threads[index];
    client->sendStackTraceHeader(static_cast<int32_t>(record.m_frames.size()), record.m_info.m_threadKey);
    for (const Dump::Frame& frame : record.m_frames) {
        ThreadDumpClient::StackFrame out;
        out.m_classSignature = frame.m_method->m_classSignature.c_str();
        out.m_methodName = frame.m_method->m_name.c_str();
        out.m_methodSignature = frame.m_method->m_signature.c_str();
        out.m_sourceFile = frame.m_method->m_hasSourceFile ? frame.m_method->m_sourceFile.c_str() : nullptr;
        out.m_lineNumber = frame.m_line;
        client->sendStackFrame(out);
    }
}

void JvmtiThread::sendMonitorInfo(ThreadDumpClient* client) {
    if (m_dump == nullptr) {
        return;
    }
    for (Dump::Monitor& monitor : m_dump->m_monitors) {
        monitor.m_info.m_classSignature = monitor.m_classSignature.c_str();
        monitor.m_info.m_waiterCount = static_cast<int32_t>(monitor.m_waiters.size());
        monitor.m_info.m_waiterKeys = monitor.m_waiters.data();
        monitor.m_info.m_notifyWaiterCount = static_cast<int32_t>(monitor.m_notifyWaiters.size());
        monitor.m_info.m_notifyWaiterKeys = monitor.m_notifyWaiters.data();
        client->sendMonitorInfo(monitor.m_info);
    }
    if (m_dump->m_failedStage == Stage::kMonitors) {
        std::rethrow_exception(m_dump->m_failure);
    }
}

int32_t JvmtiThread::getThreadCount() {
    const int32_t dumped = m_threadCount.load();
    if (dumped >= 0) {
        return dumped;
    }
    jint count = 0;
    JvmtiBlock<jthread> threads(m_jvmti);
    const auto list = [&] {
        const jvmtiError error = m_jvmti->GetAllThreads(&count, threads.out());
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(m_jvmti, error, "Error getting all Threads");
        }
        return count;
    };
    JNIEnv* env = m_agent->getJniEnv();
    if (env == nullptr) {
        list();
        return count;
    }
    // The references go with the frame.
    AutoJniLocalFrame frame(env, 256);
    frame.callWithRoom(list, [&] { threads.reset(); });
    return count;
}

agent::thread::ThreadSuspender* JvmtiThread::createThreadSuspender(JNIEnv*) {
    return new JvmtiThreadSuspender(m_agent, m_jvmti, m_suspend, m_suspenderSettings);
}

agent::thread::ThreadData* JvmtiThread::getThreadData(JNIEnv*) {
    void* stored = nullptr;
    if (m_jvmti->GetThreadLocalStorage(nullptr, &stored) != JVMTI_ERROR_NONE) {
        return nullptr;
    }
    return static_cast<JvmtiThreadData*>(stored);
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
