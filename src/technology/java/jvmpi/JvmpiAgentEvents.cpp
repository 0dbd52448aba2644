// The JVMPI event entry point and the handlers of the thread, garbage collection and lifecycle events, and
// the requested halves that hand the answers to the agent's requests to their staging.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/InstrumentorClient.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/SystemPropertyText.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/HeapDumpReader.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/heap/Heap.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmpi {

// ---- entry point and dispatch

void JvmpiAgent::logOutOfMemory(const char* handler) {
    getLog()->logFormatted(util::Log::kSevere, "%s: Out of memory.", handler);
}

// The callback that loadSteps puts into the JVMPI table. It belongs to no object, so it looks up
// the agent instance; an event that arrives while there is none, and a null event, are dropped.
void JvmpiAgent::notifyEvent(JVMPI_Event* event) {
    JvmpiAgent* agent = getJvmpiInstance();
    if (agent == nullptr || event == nullptr) {
        return;
    }
    agent->dispatch(event);
}

// Hands one event to its handler on the thread the VM calls in. An exception derived from
// std::exception is stopped and logged here, because the caller is the VM's native code, which
// cannot take a C++ exception.
void JvmpiAgent::dispatch(JVMPI_Event* event) {
    const jint rawType = event->eventType;
    util::Log* log = getLog();
    try {
        if (isNativeDebug() && log->isLoggable(util::Log::kDebug)) {
            log->logFormatted(util::Log::kDebug, "notifyEvent: %i", static_cast<int>(rawType));
        }
        // The flag and the event's number share eventType. A requested JVMPI_EVENT_HEAP_DUMP gives
        // true here and, once the bit is masked off for the switch, lands in the same case as an
        // unrequested one. The log messages keep the raw value with the bit.
        const bool requested = (rawType & JVMPI_REQUESTED_EVENT) != 0;
        JNIEnv* env = event->envId;
        switch (rawType & ~JVMPI_REQUESTED_EVENT) {
            case JVMPI_EVENT_OBJECT_ALLOC:
                Event_ObjectAlloc(env, requested, *event);
                break;
            case JVMPI_EVENT_THREAD_START:
                Event_ThreadStart(env, requested, *event);
                break;
            case JVMPI_EVENT_THREAD_END:
                Event_ThreadEnd(env);
                break;
            case JVMPI_EVENT_CLASS_LOAD_HOOK:
                Event_ClassLoadHook(env, *event);
                break;
            case JVMPI_EVENT_HEAP_DUMP:
                Event_HeapDump(env, requested, *event);
                break;
            case JVMPI_EVENT_CLASS_LOAD:
                Event_ClassLoad(env, requested, *event);
                break;
            case JVMPI_EVENT_CLASS_UNLOAD:
                Event_ClassUnload(env, event->u.classUnload.classId);
                break;
            case JVMPI_EVENT_JVM_INIT_DONE:
                Event_JVMInitDone(env);
                break;
            case JVMPI_EVENT_JVM_SHUT_DOWN:
                Event_JVMShutDown(env);
                break;
            case JVMPI_EVENT_OBJECT_DUMP:
                Event_ObjectDump(env, requested, *event);
                break;
            case JVMPI_EVENT_MONITOR_DUMP:
                Event_MonitorDump(env, requested, *event);
                break;
            case JVMPI_EVENT_GC_START:
                Event_GCStart(env);
                break;
            case JVMPI_EVENT_GC_FINISH:
                Event_GCFinish(env);
                break;
            case JVMPI_EVENT_DATA_DUMP_REQUEST:
            case 54:
            case 55:
            case 57:
            case 58:
                // Monitor contention and wait events, and the data dump request: not used.
                break;
            default:
                if (log->isLoggable(util::Log::kFine)) {
                    log->logFormatted(util::Log::kFine, "notifyEvent() ... INVALID event type: %d",
                                      static_cast<int>(rawType));
                }
                break;
        }
    } catch (const std::bad_alloc& e) {
        log->logFormatted(util::Log::kSevere, "Cannot handle out of memory in notifyEvent (event type: %d).",
                          static_cast<int>(rawType));
        logCaught(__LINE__, e);
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
}

// ---- requested halves

void JvmpiAgent::Event_ObjectAlloc(JNIEnv*, bool requested, const JVMPI_Event& event) {
    if (requested) {
        dropOnOutOfMemory("Event_ObjectAlloc", [&] { m_requestedEvent->answerObjectAlloc(event); });
    }
}

void JvmpiAgent::Event_ObjectDump(JNIEnv*, bool requested, const JVMPI_Event& event) {
    if (requested) {
        dropOnOutOfMemory("Event_ObjectDump",
                          [&] { m_requestedEvent->answerObjectDump(event, getCurrentHeap()); });
    }
}

void JvmpiAgent::Event_MonitorDump(JNIEnv*, bool requested, const JVMPI_Event& event) {
    if (requested) {
        dropOnOutOfMemory("Event_MonitorDump", [&] { m_requestedEvent->answerMonitorDump(event); });
    }
}

void JvmpiAgent::Event_HeapDump(JNIEnv*, bool requested, const JVMPI_Event& event) {
    if (!requested) {
        return;
    }
    dropOnOutOfMemory("Event_HeapDump", [&] {
        util::Log* log = getLog();
        log->log(util::Log::kFinest, "request JVMPI_EVENT_HEAP_DUMP event");
        // The lock covers the check of the request, the lookup of the current heap and the reading
        // of the dump as one step. AutoLock gives it back on each early return too.
        util::AutoLock<util::Mutex> lock(getAgentDataLock());
        if (!m_requestedEvent->acceptAnswer(JVMPI_EVENT_HEAP_DUMP)) {
            return;
        }
        // The memory dump that asked finds out from its heap that no dump reached it.
        if (event.u.heapDump.dumpLevel != JVMPI_DUMP_LEVEL_0) {
            log->logFormatted(util::Log::kFinest, "%s: wrong heap dump format!", "Event_HeapDump");
            return;
        }
        // The cast gives null both when there is no current heap and when the current heap is of a
        // kind that cannot read a dump, so one test covers both.
        auto* reader = dynamic_cast<heap::HeapDumpReader*>(getCurrentHeap());
        if (reader == nullptr) {
            log->logFormatted(util::Log::kFinest, "%s: heap dump object is NULL!", "Event_HeapDump");
            return;
        }
        reader->HeapDump(event.u.heapDump.begin, event.u.heapDump.end);
    });
}

// ---- threads

void JvmpiAgent::Event_ThreadStart(JNIEnv*, bool requested, const JVMPI_Event& event) {
    // A requested event is the answer to a question about a thread and creates no record. An
    // unrequested one announces a new thread and gives it a record, which the thread-local storage
    // and m_threads both point to until Event_ThreadEnd deletes it.
    dropOnOutOfMemory("Event_ThreadStart", [&] {
        JVMPI_Interface* jvmpi = getJvmpi();
        if (requested) {
            m_requestedEvent->answerThreadStart(jvmpi, event);
            return;
        }
        JNIEnv* threadEnv = event.u.threadStart.threadEnvId;
        // A thread whose storage is filled already has its record. A second start event must not
        // replace it, or Event_ThreadEnd could no longer reach the first record, which would stay
        // in m_threads.
        if (jvmpi == nullptr || threadEnv == nullptr || jvmpi->GetThreadLocalStorage(threadEnv) != nullptr) {
            return;
        }
        std::unique_ptr<thread::JvmpiThreadData> record(
            new thread::JvmpiThreadData(this, threadEnv, getTimeProvider()->getTicks()));
        record->setName(event.u.threadStart.threadName);
        record->setGroupName(event.u.threadStart.groupName);
        lockThreads();
        try {
            // m_threads gets the bare pointer while the unique_ptr still owns the object. If add
            // throws, the lock is given back by hand and the record is freed during unwinding, so
            // the thread goes without one.
            m_threads.add(record.get());
        } catch (...) {
            unlockThreads();
            throw;
        }
        // Stored as the base record: the requested THREAD_START answer reads it as one.
        jvmpi->SetThreadLocalStorage(threadEnv, static_cast<agent::thread::ThreadData*>(record.release()));
        unlockThreads();
    });
}

// Undoes Event_ThreadStart for the thread whose env the event carries. A thread with empty
// storage, for example because its end was handled already, has nothing to undo.
void JvmpiAgent::Event_ThreadEnd(JNIEnv* env) {
    dropOnOutOfMemory("Event_ThreadEnd", [&] {
        JVMPI_Interface* jvmpi = getJvmpi();
        if (jvmpi == nullptr || env == nullptr) {
            return;
        }
        // The storage holds a void pointer made from a ThreadData pointer, so it has to be read
        // back as that type before it is cast down to the real record.
        auto* stored = static_cast<agent::thread::ThreadData*>(jvmpi->GetThreadLocalStorage(env));
        if (stored == nullptr) {
            return;
        }
        auto* record = static_cast<thread::JvmpiThreadData*>(stored);
        lockThreads();
        // The storage is emptied and the record taken off the list under the lock and before the
        // delete, so neither place still points to the record when it is freed.
        jvmpi->SetThreadLocalStorage(env, nullptr);
        m_threads.remove(record);
        unlockThreads();
        delete record;
    });
}

// ---- garbage collection: with the world stopped, only the shared agent's "GCTimeMutex" is taken

void JvmpiAgent::Event_GCStart(JNIEnv*) {
    // Only a collection whose end will be reported opens a suspension.
    if (isGcFinishEnabled()) {
        // JVMPI_EVENT_GC_START is enabled during the load, JVMPI_EVENT_GC_FINISH only once the VM
        // is initialised, and perhaps not at all. Starts can therefore arrive without a matching
        // finish, and a suspension opened for one would stay open.
        beginSuspension(kSuspensionGarbageCollection);
    }
}

void JvmpiAgent::Event_GCFinish(JNIEnv*) {
    endSuspension();
}

// ---- lifecycle

void JvmpiAgent::Event_JVMInitDone(JNIEnv*) {
    // Finishes what the load left until the VM was up. Under AgentDataLock it settles vendor and
    // version, enables the late events and defines the agent classes; then it starts the agent
    // without the lock. A missing JNI environment, or memory running out outside the inner try
    // blocks, ends it before the start, while standard exceptions caught inside those blocks are
    // logged and the start goes ahead.
    util::Log* log = getLog();
    JNIEnv* env = nullptr;
    {
        util::AutoLock<util::Mutex> lock(getAgentDataLock());
        try {
            log->log(util::Log::kFine, "JVM is initialized");
            JavaVM* vm = getJavaVM();
            void* raw = nullptr;
            if (vm == nullptr || vm->GetEnv(&raw, JNI_VERSION_1_2) != JNI_OK || raw == nullptr) {
                log->log(util::Log::kSevere, "Unable to get the jni environment");
                return;
            }
            env = static_cast<JNIEnv*>(raw);
            {
                SystemPropertyText vendor(this, env, "java.vendor");
                setVmVendor(util::String(vendor.get() != nullptr ? vendor.get() : ""));
            }
            // Class 0 means that the load could not tell the version. A text such as
            // "1.4.2_19-b04" contains "1.4." and gives kJavaVersion14, any other text gives
            // kJavaVersion5, and without the property the class stays 0.
            if (getJavaVersionClass() == 0) {
                try {
                    SystemPropertyText version(this, env, "java.vm.version");
                    if (version.get() != nullptr) {
                        setJavaVersionClass(version.contains("1.4.") ? kJavaVersion14 : kJavaVersion5);
                    }
                } catch (const std::exception& e) {
                    log->log(util::Log::kSevere, "A exception occoured during VM detection.");
                    logCaught(__LINE__, e);
                }
            }
            if (getJavaVersionClass() == kJavaVersion5) {
                log->log(util::Log::kSevere, "Detected Java version 1.5+ - please use the agentlib/agentpath option!");
            }
            try {
                enableLateEvents(env);
            } catch (const std::bad_alloc& e) {
                log->log(util::Log::kSevere,
                         "Out of memory occurred during auto detection. Some features are disabled.");
                logCaught(__LINE__, e);
            } catch (const util::ConnectionError& e) {
                log->logFormatted(util::Log::kSevere, "Error sending possessed capabilities to server: %s",
                                  e.what());
            } catch (const std::exception& e) {
                logCaught(__LINE__, e);
            }
            try {
                logProcessId();
                logJvmInfo();
                logPlatform();
            } catch (const std::exception& e) {
                log->log(util::Log::kSevere, "Exception occurred during system property checks.");
                logCaught(__LINE__, e);
            }
            // Counterpart of the same step in loadSteps, which runs when getDefineAgentOnLoad is
            // set. The opposite test here keeps the classes from being defined twice; without a
            // Collector neither place defines them.
            const JavaConfiguration* configuration = getJavaConfiguration();
            if (configuration != nullptr && !configuration->getDefineAgentOnLoad() &&
                getInstrumentationState() != kInstrumentationNoCollector) {
                log->log(util::Log::kFine, "defining agent classes");
                setAgentClassesDefined(defineAgentClasses(env));
            }
        } catch (const std::bad_alloc&) {
            logOutOfMemory("Event_JVMInitDone");
            return;
        }
    }
    // The start calls into Java and starts the agent's threads: no agent lock is held across it.
    try {
        startAgent(env);
    } catch (const JniExceptionHelper::JniException& e) {
        log->logFormatted(util::Log::kSevere, "Couldn't start Agent. \n%s", e.what());
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_JVMInitDone");
    }
}

// Enables the events that wait for an initialised VM and adds the accepted ones to the set that
// loadSteps stored, so that the load events and the late ones are reported together. If no set is
// stored, it starts from an empty one.
void JvmpiAgent::enableLateEvents(JNIEnv* env) {
    std::unique_ptr<util::Bitset> enabled = getRecoveryInformation()->getJvmpiEventNotifications();
    if (enabled == nullptr) {
        enabled.reset(new util::Bitset(kEventSetBits));
    }
    if (!isGcTimeMeasuringDisabled(env) &&
        enableLateEvent(JVMPI_EVENT_GC_FINISH, "Enabling of JVMPI_EVENT_GC_FINISH Event failed. Error Code: %d",
                        "JVMPI_EVENT_GC_FINISH not available", true)) {
        enabled->set(JVMPI_EVENT_GC_FINISH);
        // Raised only after the VM has accepted the event; Event_JVMShutDown lowers it again
        // before it disables the events.
        m_gcFinishEnabled.store(true, std::memory_order_release);
    }
    // A missing event is worth a warning only while instrumentation is enabled. Otherwise
    // loadSteps has itself taken it out of the allowed set, and the warning would report the
    // agent's own choice.
    if (!isClassUnloadTrackingDisabled(env) &&
        enableLateEvent(JVMPI_EVENT_CLASS_UNLOAD,
                        "Enabling of JVMPI_EVENT_CLASS_UNLOAD Event failed. Error Code: %d",
                        "JVMPI_EVENT_CLASS_UNLOAD not available",
                        getInstrumentationState() == kInstrumentationEnabled)) {
        enabled->set(JVMPI_EVENT_CLASS_UNLOAD);
    }
    selectCpuTimeSource(env);
    // Kept for the reconnections too, so that a new Collector hears of the late events as well.
    reportActiveSet(kEventSetKind, *enabled);
}

// Gives true only if the event is allowed and the VM accepted it, so the caller can add it to its
// set at once. failureFormat has to hold exactly one integer conversion, for the result code;
// unavailable is logged as it stands.
bool JvmpiAgent::enableLateEvent(int32_t event, const char* failureFormat, const char* unavailable,
                                 bool warnUnavailable) {
    util::Log* log = getLog();
    if (!isAllowed(event)) {
        if (warnUnavailable) {
            log->log(util::Log::kWarning, unavailable);
        }
        return false;
    }
    JVMPI_Interface* jvmpi = getJvmpi();
    const jint result = jvmpi != nullptr ? jvmpi->EnableEvent(event, nullptr) : JVMPI_FAIL;
    if (result != JVMPI_SUCCESS) {
        log->logFormatted(util::Log::kWarning, failureFormat, static_cast<int>(result));
        return false;
    }
    return true;
}

// Picks the source of thread CPU times: JVMPI, then POSIX, then proc, then none. The automatic
// source is set before the checks, so the early return leaves JVMPI's times in use.
void JvmpiAgent::selectCpuTimeSource(JNIEnv* env) {
    util::Log* log = getLog();
    util::TimeProvider* time = getTimeProvider();
    JVMPI_Interface* jvmpi = getJvmpi();
    if (jvmpi != nullptr) {
        setJvmpiCpuTimeFunction(jvmpi->GetCurrentThreadCpuTime);
    }
    // Source 0 of the Java time provider: JVMPI's own CPU time of the calling thread.
    time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimeAutomatic);
    SystemPropertyText vendor(this, env, "java.vendor");
    SystemPropertyText version(this, env, "java.version");
    // The null test guards the call after it. "Sun Microsystems Inc." with "1.4.2_19" counts as
    // flawed without a measurement; elsewhere the running thread must already have used some CPU
    // time, so an answer of 0 or less shows that the function does not work.
    const bool flawed = (vendor.contains("Sun Microsystems") && version.contains("1.4")) ||
                        jvmpi == nullptr || jvmpi->GetCurrentThreadCpuTime() <= 0;
    const JavaConfiguration* configuration = getJavaConfiguration();
    // The configuration can forbid the workaround; JVMPI then stays the source even where its
    // times count as flawed.
    if (!flawed || (configuration != nullptr && configuration->getDisableCpuTimeWorkaround())) {
        return;
    }
    if (time->isPosixThreadCpuTimeUsable()) {
        log->log(util::Log::kInfo, "GetCurrentThreadCpuTime() is apparently not working. Using pthread workaround instead.");
        time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimePosix);
    } else if (time->isProcThreadCpuTimeUsable()) {
        log->log(util::Log::kInfo, "GetCurrentThreadCpuTime() is apparently not working. Using proc workaround instead.");
        time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimeProc);
    } else {
        log->log(util::Log::kWarning,
                 "GetCurrentThreadCpuTime() is apparently not working. There will be no cpu times in the Trellways");
        time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimeUnset);
    }
}

void JvmpiAgent::Event_JVMShutDown(JNIEnv*) {
    util::Log* log = getLog();
    try {
        {
            util::AutoLock<util::Mutex> lock(getAgentDataLock());
            log->log(util::Log::kFine, "JVMPI_EVENT_JVM_SHUT_DOWN");
            JVMPI_Interface* jvmpi = getJvmpi();
            // Lowered before the loop, so that no suspension is opened for a collection whose
            // finish event is about to be disabled.
            m_gcFinishEnabled.store(false, std::memory_order_release);
            // Goes through the allowed events, not just those that were really enabled. The result
            // of DisableEvent is not looked at, so an event that was off does not stop the loop;
            // without an interface the loop ends at once.
            for (int32_t event = kFirstEvent; jvmpi != nullptr && event <= kLastEvent; ++event) {
                if (isAllowed(event)) {
                    jvmpi->DisableEvent(event, nullptr);
                }
            }
        }
        // Outside "AgentDataLock": the shut-down stops and joins threads that may be waiting for it.
        shutdown();
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_JVMShutDown");
    }
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
