#include "technology/java/jvmti/thread/JvmtiThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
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
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/java/jvmti/thread/JvmtiThreadListing.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/LogHold.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

using agent::thread::ThreadDumpClient;

bool JvmtiThread::isThreadDumpDebug(JavaAgent* agent) {
    agent::Configuration* configuration = agent->getConfiguration();
    return configuration != nullptr && configuration->getDebugFlags() != nullptr &&
           configuration->getDebugFlags()->debugThreadDumpNative.get() &&
           agent->getLog()->isLoggable(util::Log::kDebug);
}

JvmtiThread::JvmtiThread(JavaAgent* agent, jvmtiEnv* jvmti)
    : m_agent(agent), m_jvmti(jvmti), m_ibm(-1), m_monitorUsage(-1), m_monitorsInOneCall(-1), m_suspend(true), m_threadCount(-1) {}

JvmtiThread::~JvmtiThread() {
    try {
        releaseThreads();
        // Its watchdog thread ends with it.
        m_suspender.reset();
        if (m_locked != nullptr) {
            m_locked->release(m_agent->findJniEnv());
        }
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

bool JvmtiThread::monitorsInOneCall() {
    if (m_monitorsInOneCall < 0) {
        jint version = 0;
        m_monitorsInOneCall = m_jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE &&
                                      !JvmtiThreadSuspender::suspendsSideBySide(version)
                                  ? 1
                                  : 0;
    }
    return m_monitorsInOneCall == 1;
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
    return keyFromHashCode(code);
}

int32_t JvmtiThread::keyFromHashCode(int32_t code) const {
    return m_ibm == 1 ? spreadIbmHashCode(code) : code;
}

LockedMonitors* JvmtiThread::lockedMonitors(JNIEnv* env) {
    if (m_locked == nullptr) {
        m_locked.reset(new LockedMonitors(m_agent->getLog()));
    }
    return m_locked->prepare(env) ? m_locked.get() : nullptr;
}

void JvmtiThread::collectThreads(JNIEnv* env, bool leaveRunning) {
    releaseThreads();
    const JavaConfiguration* configuration = m_agent->getJavaConfiguration();
    const int32_t option = configuration != nullptr ? configuration->getThreadDumpSuspendThreads() : -1;
    m_suspend = option == -1 ? !leaveRunning : option == 1;
    isIbm();
    // Made ready while every thread runs (see LockedMonitors).
    LockedMonitors* locked = lockedMonitors(env);

    // One suspender serves dump after dump: its watchdog stays attached (see JvmtiThreadSuspender).
    if (m_suspender == nullptr) {
        m_suspender.reset(new JvmtiThreadSuspender(m_agent, m_jvmti, m_suspend, m_suspenderSettings));
    } else {
        m_suspender->setSuspendFlag(m_suspend);
        m_suspender->setSettings(m_suspenderSettings);
    }
    m_givenUp = false;
    try {
        collect(env, locked, false);
    } catch (const std::exception&) {
        if (!(m_suspend && m_suspender->isGivenUp())) {
            throw;
        }
    }
    if (m_suspend && m_suspender->isGivenUp()) {
        // What was read no longer holds for one moment: the dump is taken again as one that leaves the threads
        // running would take it, rather than ending without its threads.
        m_givenUp = true;
        m_dump.reset();
        m_threadCount = -1;
        util::Log::logTo(m_agent->getLog(), util::Log::kWarning,
                         "Thread dump: %s; it is taken again with the threads running",
                         m_suspender->givenUpText().c_str());
        collect(env, locked, true);
    }
}

void JvmtiThread::collect(JNIEnv* env, LockedMonitors* locked, bool running) {
    JvmtiThreadSuspender* suspender = m_suspender.get();
    // The threads of the dump, listed by the suspension (or here, when it listed none) with what is sent of
    // each but its stack; their references go when the dump was read.
    JvmtiThreadListing listing(m_agent, m_jvmti);
    struct Listed {
        JvmtiThreadListing& listing;
        JNIEnv* env;
        ~Listed() { listing.release(env); }
    } listed{listing, env};
    // Everything below runs while the threads stand still (but those let go before the monitors are read);
    // they run again before this returns, also when reading fails.
    // Nothing this thread logs meanwhile is written before they run again: a console or log file that does
    // not take the line must not keep them still.
    struct Resume {
        JvmtiThread* owner;
        JvmtiThreadSuspender* suspender;
        util::LogHold::Scope held;
        ~Resume() {
            owner->resumeThreads();
            held.end();
            suspender->writeHeldLines();
        }
    } resume{this, suspender, util::LogHold::Scope(suspender->heldLines())};
    // Taken again after a give-up: nothing is suspended, and nothing waits for the give-up's resumption.
    if (!running) {
        suspender->suspendAll(&JvmtiThreadSuspender::jitFilter, &listing);
    }
    const auto stillStanding = [suspender, running] {
        if (!running && suspender->isGivenUp()) {
            throw util::IllegalStateException(suspender->givenUpText().c_str());
        }
    };
    stillStanding();
    if (!listing.listed() &&
        listing.list(env, std::chrono::milliseconds(JvmtiThreadSuspender::kPreparationMillis),
                     JvmtiThreadSuspender::kHelperThreadName) != JvmtiThreadListing::Outcome::kListed) {
        throw util::IllegalStateException(
            "Could not get all threads: threads of the agent were attaching or detaching meanwhile");
    }

    // The live threads of the listing (the suspension's helpers are none of them), with their stacks in one
    // call: a call per thread costs as much as the VM has threads from JVMTI 21 on.
    std::vector<const ListedThread*> dumped;
    std::vector<jthread> threads;
    dumped.reserve(listing.threads().size());
    threads.reserve(listing.threads().size());
    for (const ListedThread& thread : listing.threads()) {
        if ((thread.m_state & JVMTI_THREAD_STATE_ALIVE) != 0) {
            dumped.push_back(&thread);
            threads.push_back(thread.m_thread);
        }
    }
    AutoJniLocalFrame frame(env, static_cast<jint>(threads.size()) + 64);
    const jint count = static_cast<jint>(threads.size());
    JvmtiBlock<jvmtiStackInfo> stacks(m_jvmti);
    if (count > 0) {
        frame.callWithRoom(
            [&] {
                const jvmtiError error =
                    m_jvmti->GetThreadListStackTraces(count, threads.data(), kMaxDumpFrames, stacks.out());
                if (error != JVMTI_ERROR_NONE) {
                    throw JvmtiError(m_jvmti, error, "Error getting all StackTraces");
                }
                return count;
            },
            [&] { stacks.reset(); });
    }
    stillStanding();

    // The start ticks from the threads' records, in one pass.
    std::vector<JvmtiThreadData::Lookup> lookups;
    lookups.reserve(dumped.size());
    for (const ListedThread* thread : dumped) {
        lookups.push_back(JvmtiThreadData::Lookup{thread->m_hashCode, thread->m_thread});
    }
    std::vector<int64_t> startTicks;
    JvmtiThreadData::startTicksOf(env, lookups, m_agent->getStartTicks(), startTicks);

    // One that ended in between is left out.
    std::vector<std::pair<const jvmtiStackInfo*, JvmtiThreadData::Facts>> kept;
    kept.reserve(dumped.size());
    for (jint i = 0; i < count; ++i) {
        const jvmtiStackInfo& stack = stacks.get()[i];
        if ((stack.state & JVMTI_THREAD_STATE_ALIVE) == 0) {
            continue;
        }
        JvmtiThreadData::Facts facts;
        facts.m_name = dumped[i]->m_name;
        facts.m_groupName = dumped[i]->m_groupName;
        facts.m_priority = dumped[i]->m_priority;
        facts.m_startTicks = startTicks[i];
        kept.emplace_back(&stack, std::move(facts));
    }

    std::unique_ptr<JvmtiDumpRecords> dump(new JvmtiDumpRecords());
    dump->m_threads.reserve(kept.size());
    JvmtiDumpReader reader(*this, env, *dump, running ? nullptr : suspender, locked);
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
    if (!dump->m_failure && !running && suspender->isGivenUp()) {
        dump->m_failedStage = DumpStage::kMonitors;
        dump->m_failure =
            std::make_exception_ptr(util::IllegalStateException(suspender->givenUpText().c_str()));
    }
    // Naming the monitors a thread owns or waits on may first make the VM allocate the objects that compiled
    // code kept in registers only, which can need a collection; a collection waits until every thread inside
    // a JNI critical region left it, and a thread suspended there never does (from JDK 21 on not even the
    // watchdog could resume the threads then: resuming waits for the very call that hangs). So every thread
    // that may be inside such a region runs again before the monitors are read, and its own monitors are not
    // named that way at all (the VM stops the thread whose monitors it names at its next call into the VM,
    // inside its region): they come from the VM's lock records. The threads in Java code or waiting in the VM
    // stay suspended.
    std::vector<bool> mayHoldRegion(kept.size(), false);
    for (size_t i = 0; i < dump->m_threads.size() && i < kept.size(); ++i) {
        mayHoldRegion[i] = mayBeInCriticalRegion(*kept[i].first, dump->m_threads[i].m_vmState);
    }
    if (!dump->m_failure) {
        // By JVMTI hash code: a JNI comparison only for the threads of one code, never each against each.
        std::unordered_multimap<jint, jthread> resumed;
        for (size_t i = 0; i < kept.size(); ++i) {
            jint hashCode = 0;
            if (mayHoldRegion[i] &&
                m_jvmti->GetObjectHashCode(kept[i].first->thread, &hashCode) == JVMTI_ERROR_NONE) {
                resumed.emplace(hashCode, kept[i].first->thread);
            }
        }
        if (!resumed.empty()) {
            suspender->resumeSome(env, [&](jthread thread, jint hashCode) {
                const auto same = resumed.equal_range(hashCode);
                for (auto candidate = same.first; candidate != same.second; ++candidate) {
                    if (env->IsSameObject(thread, candidate->second)) {
                        return true;
                    }
                }
                return false;
            });
        }
    }
    if (!dump->m_failure) {
        try {
            // Where a JVMTI call per thread costs as much as the VM has threads, from the VM's lock records in
            // one call.
            std::vector<const jvmtiStackInfo*> read;
            read.reserve(kept.size());
            for (const auto& thread : kept) {
                read.push_back(thread.first);
            }
            index = 0;
            if (!(monitorsInOneCall() && reader.gatherAllMonitors(read))) {
                for (index = 0; index < static_cast<int32_t>(kept.size()); ++index) {
                    reader.gatherMonitors(index, *kept[index].first, mayHoldRegion[index]);
                }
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
        dump->m_failedStage = DumpStage::kMonitors;
        dump->m_failure = std::current_exception();
    }
    m_threadCount = static_cast<int32_t>(kept.size());
    m_dump = std::move(dump);
}

bool JvmtiThread::mayBeInCriticalRegion(const jvmtiStackInfo& stack, jint state) {
    // A thread that was not suspended when its stack was read (a dump that leaves the threads running, or a
    // thread the suspension missed) may have entered a region since, whatever it did then.
    if ((stack.state & JVMTI_THREAD_STATE_SUSPENDED) == 0) {
        return true;
    }
    // A thread waiting in the VM (Object.wait, sleep, park, a monitor's entry) is in no region: the JNI
    // functions of a region must not block.
    if ((state & (JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER)) != 0) {
        return false;
    }
    // Native code, or a thread stopped on its way back from native code into the VM (its top frame native).
    if ((state & JVMTI_THREAD_STATE_IN_NATIVE) != 0 || stack.frame_count <= 0) {
        return true;
    }
    jboolean native = JNI_TRUE;
    return m_jvmti->IsMethodNative(stack.frame_buffer[0].method, &native) != JVMTI_ERROR_NONE || native;
}

void JvmtiThread::resumeThreads() {
    if (m_suspender == nullptr) {
        return;
    }
    try {
        // Its helpers detach meanwhile; the next dump (or the end) waits for them.
        m_suspender->resumeAll();
    } catch (const std::exception& e) {
        util::Log::logTo(m_agent->getLog(), util::Log::kWarning, "JvmtiThread: %s", e.what());
    }
}

void JvmtiThread::letHelpersGo() {
    if (m_suspender != nullptr) {
        m_suspender->letCrewGo();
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

JvmtiDumpRecords& JvmtiThread::dumpAt(DumpStage stage, int32_t index) {
    if (m_dump == nullptr) {
        throw JvmtiError(m_jvmti, JVMTI_ERROR_INVALID_THREAD, "Invalid thread index");
    }
    if (m_dump->m_failedStage == stage && m_dump->m_failedIndex == index) {
        std::rethrow_exception(m_dump->m_failure);
    }
    if (index < 0 || static_cast<size_t>(index) >= m_dump->m_threads.size()) {
        throw JvmtiError(m_jvmti, JVMTI_ERROR_INVALID_THREAD, "Invalid thread index");
    }
    return *m_dump;
}

void JvmtiThread::sendThreadInfo(ThreadDumpClient* client, int32_t index) {
    JvmtiDumpRecords::ThreadRecord& record = dumpAt(DumpStage::kThreadInfo, index).m_threads[index];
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
    const JvmtiDumpRecords::ThreadRecord& record = dumpAt(DumpStage::kStackTrace, index).m_threads[index];
    client->sendStackTraceHeader(static_cast<int32_t>(record.m_frames.size()), record.m_info.m_threadKey);
    for (const JvmtiDumpRecords::Frame& frame : record.m_frames) {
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
    for (JvmtiDumpRecords::Monitor& monitor : m_dump->m_monitors) {
        monitor.m_info.m_classSignature = monitor.m_classSignature.c_str();
        monitor.m_info.m_waiterCount = static_cast<int32_t>(monitor.m_waiters.size());
        monitor.m_info.m_waiterKeys = monitor.m_waiters.data();
        monitor.m_info.m_notifyWaiterCount = static_cast<int32_t>(monitor.m_notifyWaiters.size());
        monitor.m_info.m_notifyWaiterKeys = monitor.m_notifyWaiters.data();
        client->sendMonitorInfo(monitor.m_info);
    }
    if (m_dump->m_failedStage == DumpStage::kMonitors) {
        std::rethrow_exception(m_dump->m_failure);
    }
}

int32_t JvmtiThread::getThreadCount() {
    const int32_t dumped = m_threadCount.load();
    if (dumped >= 0) {
        return dumped;
    }
    JvmtiBlock<jthread> threads(m_jvmti);
    JNIEnv* env = m_agent->getJniEnv();
    if (env == nullptr) {
        return listAllThreads(m_jvmti, nullptr, threads, "Error getting all Threads");
    }
    // The references go with the frame.
    AutoJniLocalFrame frame(env, 256);
    return listAllThreads(m_jvmti, &frame, threads, "Error getting all Threads");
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
