// The JVMTI agent's memory dumps, garbage collection and the callbacks that go with them: garbage collection
// start and finish, resource exhaustion, the VM's data dump signal and the debug report of exceptions.

#include <jni.h>
#include <jvmti.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiTestingHooks.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"
#include "technology/shared/LoadedClasses.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// The core built for tests may send its dumps through JVMTI's heap functions
// (QV_TEST_HEAP_DUMP_THROUGH_JVMTI).
bool heapDumpThroughJvmti() {
    // A null hook counts as false, so heapDumpThroughJvmti() is true only when the hook is there
    // and answers yes. Both dump methods negate it for setUseVmDumper(), so the VM's own dumper is
    // the default.
    return qvTestingHeapDumpThroughJvmti != nullptr && qvTestingHeapDumpThroughJvmti();
}

// Runs one memory dump on the calling thread: one dump at a time, the running flag around it, the calling
// thread's JNIEnv and a local frame for the heap's references.
void runMemoryDump(JvmtiAgent& agent, std::mutex& dumps, std::atomic<bool>& running,
                   const char* outOfMemoryText, const std::function<void(JNIEnv*)>& dump) {
    util::Log* log = agent.getLog();
    // Taken before the flag is set and released after it is cleared. A second dump waits here, so
    // the end of the first cannot clear the flag under the second.
    std::lock_guard<std::mutex> one(dumps);
    try {
        running.store(true, std::memory_order_release);
        if (log->isLoggable(util::Log::kFinest)) {
            log->log(util::Log::kFinest, "Get Memory Dump JVMTI");
        }
        // The environment belongs to the calling thread. When none is found, the throw below goes
        // to this function's own handler: the failure is logged, the flag is cleared and the
        // caller gets no error.
        JNIEnv* env = agent.findJniEnv();
        if (env == nullptr) {
            throw util::IllegalStateException("GetEnv returned an error");
        }
        if (env->PushLocalFrame(1) != 0) {
            // A failed PushLocalFrame leaves an OutOfMemoryError pending in the thread. It has to
            // go before the C++ exception takes over, or the thread would carry it into its next
            // JNI calls.
            env->ExceptionClear();
            throw JniError("Could not create local frame for JNI references");
        }
        // Built only after the push succeeded, so each pop has its push, also when the dump
        // throws. The pop frees the local references made inside the frame, so a dump must not
        // keep one beyond its callback.
        struct Frame {
            JNIEnv* env;
            ~Frame() { env->PopLocalFrame(nullptr); }
        } frame{env};
        // The heap object lives inside the callback and is destroyed before the frame is popped,
        // so its destructor still sees valid references.
        dump(env);
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, which is the base of
        // std::bad_alloc and would otherwise take it. The text passes through "%s", so a percent
        // sign in it would do no harm.
        log->logFormatted(util::Log::kSevere, "%s", outOfMemoryText);
    } catch (const std::exception& e) {
        agent.logCaught(__LINE__, e);
    }
    // Both handlers fall through to here, so a dump that failed with a standard exception clears
    // the flag as well, still under the lock.
    running.store(false, std::memory_order_release);
}

}  // namespace

// ---- the agent's operations

// Neither dump suspends a thread or takes "AgentThreadLock": the VM's own dumper and heap inspection (or
// JVMTI's heap functions) stop the program only in safepoints of their own, and thread starts and ends go on
// while a dump runs.
void JvmtiAgent::createExtendedMemoryDump(bool runGc, bool sendStrings, bool sendPrimitiveFields) {
    runMemoryDump(*this, m_memoryDumpMutex, m_memoryDumpRunning, "createExtendedMemoryDump(): Out of memory.",
                  [&](JNIEnv* env) {
                      heap::JvmtiExtendedHeap heap(this, env, getJvmtiEnv());
                      // The way of dumping has to be chosen before HeapDump(), which does the
                      // whole work in this one call.
                      heap.setUseVmDumper(!heapDumpThroughJvmti());
                      heap.HeapDump(runGc, sendStrings, sendPrimitiveFields);
                  });
}

// Shares the mutex and the flag with createExtendedMemoryDump(), so the two kinds of dump also
// exclude each other. Failures are logged and not returned.
void JvmtiAgent::createMemoryDump(bool runGc) {
    runMemoryDump(*this, m_memoryDumpMutex, m_memoryDumpRunning,
                  "Could not create memory dump: Out of memory.", [&](JNIEnv* env) {
                      heap::JvmtiSimpleHeap heap(this, env, getJvmtiEnv());
                      heap.setUseVmDumper(!heapDumpThroughJvmti());
                      // The simple dump passes false in the two places where the extended one
                      // passes sendStrings and sendPrimitiveFields; only the choice of a prior
                      // collection is left to the caller.
                      heap.HeapDump(runGc, false, false);
                  });
}

// Returns true only when ForceGarbageCollection reported no error. An error code or a standard
// exception is logged and becomes false, so callers need no handler.
bool JvmtiAgent::runGarbageCollector() {
    try {
        util::Log* log = getLog();
        if (log->isLoggable(util::Log::kFinest)) {
            log->log(util::Log::kFinest, "Run Garbage Collector JVMTI");
        }
        jvmtiEnv* jvmti = getJvmtiEnv();
        // A missing environment is turned into an error code, so it takes the same warning and the
        // same false result as a collection the VM refused.
        const jvmtiError error =
            jvmti != nullptr ? jvmti->ForceGarbageCollection() : JVMTI_ERROR_INVALID_ENVIRONMENT;
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not run garbage colletor.", true);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        return false;
    }
}

// A running memory dump takes precedence: the base class is asked only when there is none, so its
// reason is hidden for as long as the dump lasts. The reason pointer may be null when the caller
// wants just the yes or no.
bool JvmtiAgent::isSuspended(int32_t* reason) {
    if (isMemoryDumpRunning()) {
        if (reason != nullptr) {
            *reason = kSuspendedByMemoryDump;
        }
        return true;
    }
    return JavaAgent::isSuspended(reason);
}

// ---- the data dump signal's reports

void JvmtiAgent::reportLoadedClassesForDataDump() {
    shared::LoadedClasses* registry = getLoadedClasses();
    if (registry == nullptr) {
        return;
    }
    util::Log* log = getLog();
    // Held to the end of the method, so the class total, the rows per loader and the loader total
    // describe the same state of the registry.
    shared::LoadedClasses::AutoLock lock(registry);
    log->logFormatted(util::Log::kDebug, "%d ClassInfos", static_cast<int>(registry->getClassCount()));
    int32_t position = 0;
    const int32_t loaders = registry->forEachClassLoader([&](int32_t id, int32_t classCount) {
        // The position is raised before it is printed, so rows count from 1. A first loader with
        // id 12 and 340 classes gives "[    1]:       12 - 340 classes".
        log->logFormatted(util::Log::kDebug, "\t[%5d]: %8d - %d classes", static_cast<int>(++position),
                          static_cast<int>(id), static_cast<int>(classCount));
    });
    log->logFormatted(util::Log::kDebug, "%d ClassLoader", static_cast<int>(loaders));
}

void JvmtiAgent::reportVmClassesForDataDump() {
    util::Log* log = getLog();
    jvmtiEnv* jvmti = getJvmtiEnv();
    jvmtiPhase phase = JVMTI_PHASE_DEAD;
    // The tests run left to right: without an environment GetPhase is not called, and the phase
    // counts only if GetPhase succeeded. GetLoadedClasses may be used only in the live phase.
    if (jvmti == nullptr || jvmti->GetPhase(&phase) != JVMTI_ERROR_NONE || phase != JVMTI_PHASE_LIVE) {
        log->log(util::Log::kWarning,
                 "Not in live phase or an error occurred, won't dump loaded classes information.");
        return;
    }
    jint count = 0;
    jclass* classes = nullptr;
    const jvmtiError listed = jvmti->GetLoadedClasses(&count, &classes);
    if (listed != JVMTI_ERROR_NONE) {
        log->logFormatted(util::Log::kWarning, "Error occurred while GetLoadedClasses call: %d",
                          static_cast<int>(listed));
        return;
    }
    // The VM's strings and the class array go back on every path.
    auto release = [jvmti](void* block) {
        if (block != nullptr) {
            // Memory handed out by JVMTI must go back through Deallocate of the same environment,
            // not through free or delete.
            jvmti->Deallocate(static_cast<unsigned char*>(block));
        }
    };
    struct Classes {
        std::function<void(void*)> release;
        jclass* classes;
        // Frees the array alone. Its entries are JNI local references, which are deleted
        // separately at the end of the report.
        ~Classes() { release(classes); }
    } owned{release, classes};
    JNIEnv* env = nullptr;
    log->logFormatted(util::Log::kDebug,
                      "Loaded classes overview [%d classes found]: ", static_cast<int>(count));
    int32_t described = 0;
    for (jint i = 0; i < count; ++i) {
        jint status = 0;
        if (jvmti->GetClassStatus(classes[i], &status) != JVMTI_ERROR_NONE ||
            (status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) != 0) {
            continue;
        }
        // Counted before the steps that may skip the class, so one whose signature or loader
        // cannot be read is not taken for an array or primitive class in the last line.
        ++described;
        char* signature = nullptr;
        if (jvmti->GetClassSignature(classes[i], &signature, nullptr) != JVMTI_ERROR_NONE) {
            continue;
        }
        std::unique_ptr<char, std::function<void(char*)>> ownedSignature(signature, release);
        // A class signature looks like "Ljava/lang/String;". A text shorter than two characters
        // cannot hold both the leading L and the closing semicolon, so it does not reach
        // nameOfSignature().
        if (signature == nullptr || std::strlen(signature) < 2) {
            continue;
        }
        const util::String name = nameOfSignature(signature);
        jobject loader = nullptr;
        if (jvmti->GetClassLoader(classes[i], &loader) != JVMTI_ERROR_NONE) {
            continue;
        }
        util::String loaderName;
        jint loaderHash = 0;
        if (loader != nullptr) {
            // JNI is looked up once, at the first class that has a loader. Classes of the
            // bootstrap loader come with a null loader and are reported without it.
            if (env == nullptr) {
                env = findJniEnv();
            }
            if (env == nullptr) {
                // Without JNI the report ends here.
                return;
            }
            jclass loaderClass = env->GetObjectClass(loader);
            if (loaderClass == nullptr) {
                env->ExceptionClear();
                env->DeleteLocalRef(loader);
                continue;
            }
            char* loaderSignature = nullptr;
            const jvmtiError error = jvmti->GetClassSignature(loaderClass, &loaderSignature, nullptr);
            std::unique_ptr<char, std::function<void(char*)>> ownedLoaderSignature(loaderSignature, release);
            // The signature is JVMTI memory and outlives the reference, which is dropped at once
            // so that references do not pile up over thousands of classes.
            env->DeleteLocalRef(loaderClass);
            if (error != JVMTI_ERROR_NONE || loaderSignature == nullptr || std::strlen(loaderSignature) < 2) {
                env->DeleteLocalRef(loader);
                continue;
            }
            loaderName = nameOfSignature(loaderSignature);
            if (jvmti->GetObjectHashCode(loader, &loaderHash) != JVMTI_ERROR_NONE) {
                // An unreadable hash does not cost the line; the loader is then shown as "name@0".
                // The hash tells apart several loaders of the same class.
                loaderHash = 0;
            }
            // From here on the variable serves only as a null test that picks the log format; it
            // must not be passed to JNI or JVMTI again.
            env->DeleteLocalRef(loader);
        }
        jboolean isInterface = JNI_FALSE;
        if (jvmti->IsInterface(classes[i], &isInterface) != JVMTI_ERROR_NONE) {
            continue;
        }
        // The error state outranks the interface mark, which outranks the plain class.
        char kind = (status & JVMTI_CLASS_STATUS_ERROR) != 0 ? 'E' : (isInterface ? 'I' : 'C');
        // The status is a set of bits, verified 1, prepared 2, initialized 4 and error 8, so a
        // value below 2 means not yet prepared. An interface with status 1 prints 'i', a class
        // with status 7 prints 'C'. A failed class has at least 8 and stays 'E'.
        if (status < JVMTI_CLASS_STATUS_PREPARED) {
            kind = static_cast<char>(kind - 'A' + 'a');
        }
        if (loader != nullptr) {
            log->logFormatted(util::Log::kDebug, "%c '%s' loaded by '%s@%d'", kind, name.c_str(),
                              loaderName.c_str(), static_cast<int>(loaderHash));
        } else {
            log->logFormatted(util::Log::kDebug, "%c '%s'", kind, name.c_str());
        }
    }
    if (env != nullptr) {
        // Runs while the array is still allocated, since its owner frees it only when the method
        // returns.
        for (jint i = 0; i < count; ++i) {
            env->DeleteLocalRef(classes[i]);
        }
    }
    log->logFormatted(util::Log::kDebug, "%d array / primitive classes loaded",
                      static_cast<int>(count - described));
}

// ---- callbacks

void JNICALL GarbageCollectionStart(jvmtiEnv*) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    // The VM's thread with every Java thread stopped: atomics only, no log line, no lock.
    try {
        // Suspensions are noted only while instrumentation is enabled; in other states the
        // collection passes unrecorded.
        if (agent->getInstrumentationState() == JvmtiAgent::kInstrumentationEnabled) {
            agent->noteSuspensionBegin(shared::SharedAgent::kSuspensionGarbageCollection,
                                       agent->getTimeProvider()->getTicks());
        }
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL GarbageCollectionFinish(jvmtiEnv*) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        // The state is read afresh and not carried over from the start callback, so
        // noteSuspensionEnd() must cope with having no begin before it. The limits of the start
        // callback hold here too.
        if (agent->getInstrumentationState() == JvmtiAgent::kInstrumentationEnabled) {
            agent->noteSuspensionEnd(agent->getTimeProvider()->getTicks());
        }
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL ResourceExhausted(jvmtiEnv*, JNIEnv*, jint flags, const void*, const char* description) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        agent->debugNative("ResourceExhausted");
        // The handler gets the event's flags and text and decides about a dump; the callback only
        // carries out its choice. The agent pointer is captured by value and stays valid, since
        // the agent is not deleted while the VM runs.
        agent->getResourceExhaustion().handle(
            *agent, flags, description, [agent](bool runGc, bool sendStrings, bool sendPrimitiveFields) {
                agent->createExtendedMemoryDump(runGc, sendStrings, sendPrimitiveFields);
            });
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL DataDumpRequest(jvmtiEnv*) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        const agent::DebugFlags* flags = agent->getDebugFlags();
        if (flags == nullptr) {
            return;
        }
        // Two independent switches: the first reports the agent's own registry, the second asks
        // the VM, so their figures can be compared. An exception in the first report also skips
        // the second.
        if (flags->debugDataDumpRequestLoadedClassesInformationNative) {
            agent->reportLoadedClassesForDataDump();
        }
        if (flags->debugDataDumpRequestClassInformationNative) {
            agent->reportVmClassesForDataDump();
        }
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL Exception(jvmtiEnv*, JNIEnv* env, jthread, jmethodID, jlocation, jobject exception, jmethodID,
                       jlocation) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr || env == nullptr || exception == nullptr) {
        return;
    }
    try {
        const agent::DebugFlags* flags = agent->getDebugFlags();
        // Tested before any JNI work, because the VM can send this event for each exception thrown
        // in the program.
        if (flags == nullptr || !flags->debugExceptionNative) {
            return;
        }
        jthrowable throwable = static_cast<jthrowable>(exception);
        util::String text;
        JniExceptionHelper::throwableToString(agent, env, throwable, text);
        const util::String chain = JniExceptionHelper::describeThrowableChain(agent, env, throwable);
        // Without a chain the report is a single line; otherwise the chain follows on a new line.
        if (chain.isEmpty()) {
            agent->getLog()->logFormatted(util::Log::kInfo, "Exception: %s", text.c_str());
        } else {
            agent->getLog()->logFormatted(util::Log::kInfo, "Exception: %s\n%s", text.c_str(), chain.c_str());
        }
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
