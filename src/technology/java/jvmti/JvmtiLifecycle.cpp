// The callbacks that follow the life of the VM and its threads (VMStart, VMInit, ThreadStart, ThreadEnd,
// VMDeath), the agent starter thread and the retransformer thread.

#include <apr_time.h>

#include <cstring>
#include <new>
#include <vector>

#include "agent/DebugFlags.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "util/AprException.h"
#include "util/AprThread.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// The tag that marks a class while the retransformer sends it through the class-load hook.
constexpr jlong kRetransformTag = -1;

using thread::JvmtiThreadData;

// The thread's object hash code for the debug lines; 0 when the VM cannot say.
jint hashOf(jvmtiEnv* jvmti, jobject object) {
    jint hash = 0;
    if (object == nullptr || jvmti->GetObjectHashCode(object, &hash) != JVMTI_ERROR_NONE) {
        return 0;
    }
    return hash;
}

bool isVendor(JvmtiAgent* agent, const char* vendor) {
    const char* own = nullptr;
    try {
        own = agent->readVmVendor();
    } catch (const std::exception&) {
        own = nullptr;
    }
    return own != nullptr && std::strcmp(own, vendor) == 0;
}

// A local frame for the references of every loaded class (GetLoadedClasses makes one per class): room for
// as many as a VM allows a frame by default, all released together at the end of the block.
class LoadedClassesFrame {
public:
    static constexpr jint kCapacity = 65536;
    explicit LoadedClassesFrame(JNIEnv* env) : m_env(env), m_pushed(env->PushLocalFrame(kCapacity) == 0) {
        if (!m_pushed) {
            // Without a frame the references are deleted one by one; the VM's out-of-memory error is dropped.
            m_env->ExceptionClear();
        }
    }
    ~LoadedClassesFrame() {
        if (m_pushed) {
            m_env->PopLocalFrame(nullptr);
        }
    }
    LoadedClassesFrame(const LoadedClassesFrame&) = delete;
    LoadedClassesFrame& operator=(const LoadedClassesFrame&) = delete;

private:
    JNIEnv* m_env;
    bool m_pushed;
};

// "AgentThreadLock" shared for a block.
class SharedThreadLock {
public:
    explicit SharedThreadLock(JavaAgent* agent) : m_agent(agent) { m_agent->readLockThreads(); }
    ~SharedThreadLock() { m_agent->unlockThreads(); }
    SharedThreadLock(const SharedThreadLock&) = delete;
    SharedThreadLock& operator=(const SharedThreadLock&) = delete;

private:
    JavaAgent* m_agent;
};

// The thread bodies. The argument is the agent's done flag, set as the last step.
class StarterTarget : public util::AprThreadTarget {
public:
    void* run(apr_thread_t*, void* argument) override {
        JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
        if (agent != nullptr) {
            agent->runAgentStarter();
        }
        static_cast<std::atomic<bool>*>(argument)->store(true, std::memory_order_release);
        return nullptr;
    }
};

class RetransformerTarget : public util::AprThreadTarget {
public:
    void* run(apr_thread_t*, void* argument) override {
        JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
        if (agent != nullptr) {
            agent->retransformLoadedClasses();
        }
        static_cast<std::atomic<bool>*>(argument)->store(true, std::memory_order_release);
        return nullptr;
    }
};

StarterTarget g_starterTarget;
RetransformerTarget g_retransformerTarget;

// A new joinable thread with the agent thread stack size; the warning "<where>: Error creating Thread #0x%x -
// %s" and util::AprException when it cannot start.
util::AprThread* startThread(JvmtiAgent* agent, util::AprThreadTarget* target, std::atomic<bool>* done,
                             const char* where) {
    std::unique_ptr<util::AprThread> thread(new util::AprThread(target, done, agent->getPool()));
    try {
        thread->start(util::PlatformInfo::getAgentThreadStackSize());
    } catch (const util::AprException& e) {
        char text[257];
        std::snprintf(text, sizeof text, "%s", util::describeAprStatus(e.getStatus()).c_str());
        agent->getLog()->logFormatted(util::Log::kWarning, "%s: Error creating Thread #0x%x - %s", where,
                                      static_cast<unsigned>(e.getStatus()), text);
        throw;
    }
    return thread.release();
}

}  // namespace

// ---- the callbacks

void JNICALL VMStart(jvmtiEnv*, JNIEnv* env) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        agent->debugNative("VMStart");
        agent->startBackgroundMonitoring();
        // The agent's classes come from the Collector: without one there are none to define.
        if (!agent->areAgentClassesDefined() && agent->isCollectorConnected()) {
            agent->setAgentClassesDefined(agent->defineAgentClasses(env));
        }
    } catch (const std::bad_alloc&) {
        agent->getLog()->log(util::Log::kSevere,
                             "::VMStart(): Out of memory(!). Try reducing the application's heap size.");
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    util::Log* log = agent->getLog();
    try {
        void* jni18 = nullptr;
        JavaVM* vm = agent->getJavaVM();
        if (JvmtiAgent::isAtLeast12(agent->getJvmtiVersion()) && vm != nullptr &&
            vm->GetEnv(&jni18, JNI_VERSION_1_8) == JNI_OK) {
            // Loaded now, so it passes the class-load hook before the agent starts.
            jclass lookup = env->FindClass("java/lang/invoke/MethodHandles$Lookup");
            env->ExceptionClear();
            if (lookup != nullptr) {
                env->DeleteLocalRef(lookup);
            }
        }
        if (agent->isNativeDebug()) {
            agent->debugNative("VMInit (0x%08x)", static_cast<unsigned>(hashOf(jvmti, thread)));
        }
        try {
            agent->logPlatform(env);
        } catch (const std::exception& e) {
            log->log(util::Log::kSevere, "Exception occurred during system property checks.");
            agent->logCaught(__LINE__, e);
        }
        void* record = nullptr;
        const bool hasRecord =
            jvmti->GetThreadLocalStorage(thread, &record) == JVMTI_ERROR_NONE && record != nullptr;
        // Without the thread events no ThreadStart of this thread will come: the agent starts now.
        if (hasRecord || agent->areThreadEventsOff() || isVendor(agent, JvmtiAgent::kBeaVendor)) {
            agent->startAgent(env);
        } else {
            // The start waits for this thread's own ThreadStart.
            agent->setPendingVmInitThread(env->NewGlobalRef(thread));
        }
        const JavaConfiguration* configuration = agent->getJavaConfiguration();
        if (configuration != nullptr && configuration->getUseBootstrapLoader()) {
            agent->registerAgentMethodIds(env);
        }
    } catch (const JniExceptionHelper::JniException& e) {
        log->logFormatted(util::Log::kSevere, "Could not start Agent.\n%s", e.what());
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL ThreadStart(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    util::Log* log = agent->getLog();
    try {
        if (agent->isNativeDebug()) {
            agent->debugNative("ThreadStart (0x%08x)", static_cast<unsigned>(hashOf(jvmti, thread)));
        }
        jobject pending = agent->getPendingVmInitThread();
        if (pending != nullptr && env->IsSameObject(pending, thread) &&
            agent->takePendingVmInitThread(pending)) {
            const bool fujitsu = isVendor(agent, JvmtiAgent::kFujitsuVendor);
            bool started = false;
            if (fujitsu || agent->startsOffTheVmInitThread()) {
                try {
                    agent->agentStarter();
                    started = true;
                } catch (const util::AprException& e) {
                    log->log(util::Log::kSevere, "Could not start agentStarter.");
                    agent->logCaught(__LINE__, e);
                }
            }
            if (!started && !fujitsu) {
                try {
                    agent->startAgent(env);
                } catch (const JniExceptionHelper::JniException& e) {
                    log->log(util::Log::kSevere, "Could not start Agent.");
                    agent->logCaught(__LINE__, e);
                }
            }
        }
        if (agent->areThreadEventsOff()) {
            // Replayed at an attach: no ThreadEnd would ever delete the record.
            return;
        }
        // Only this thread's storage is written, and only here: no lock is needed (a dump that meets the
        // thread before its record is stored reads it through a record of its own).
        void* existing = nullptr;
        if (jvmti->GetThreadLocalStorage(thread, &existing) == JVMTI_ERROR_NONE && existing != nullptr) {
            // Stored already (a start replayed at an attach after the VM's own).
            return;
        }
        std::unique_ptr<JvmtiThreadData> record(
            new JvmtiThreadData(agent, thread, jvmti, env, agent->getTimeProvider()->getTicks()));
        const jvmtiError error = jvmti->SetThreadLocalStorage(thread, record.get());
        if (error != JVMTI_ERROR_NONE) {
            logJvmtiError(jvmti, log,
                          error == JVMTI_ERROR_WRONG_PHASE ? util::Log::kFiner : util::Log::kWarning, error,
                          "Setting thread local storage failed.", true);
            return;
        }
        record.release();
    } catch (const std::bad_alloc&) {
        log->log(util::Log::kSevere, "::ThreadStart(): Out of memory.");
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL ThreadEnd(jvmtiEnv*, JNIEnv* env, jthread thread) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        agent->debugNative("ThreadEnd");
        jvmtiEnv* jvmti = agent->getJvmtiEnv();
        void* stored = nullptr;
        const jvmtiError error = jvmti->GetThreadLocalStorage(thread, &stored);
        if (error != JVMTI_ERROR_NONE) {
            // A thread that ends after the VM's death (its dead phase) is the VM's shut-down, as at a start.
            logJvmtiError(jvmti, agent->getLog(),
                          error == JVMTI_ERROR_WRONG_PHASE ? util::Log::kFiner : util::Log::kWarning, error,
                          "Getting thread local storage failed.", true);
            return;
        }
        if (stored == nullptr) {
            return;
        }
        JvmtiThreadData* record = static_cast<JvmtiThreadData*>(stored);
        // Out of the registry first; a dump that read it from the storage before holds "AgentThreadLock"
        // until it is done with it, so the record goes only once the lock was had (for no VM call: this
        // thread may be suspended at its next one).
        jvmti->SetThreadLocalStorage(thread, nullptr);
        { SharedThreadLock lock(agent); }
        // Its global reference goes with this thread's environment.
        record->setJniEnv(env);
        delete record;
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void JNICALL VMDeath(jvmtiEnv*, JNIEnv*) {
    JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        agent->debugNative("VMDeath");
        agent->shutdown();
        // A start on the starter thread ended with the shut-down (or never began): the thread detaches before
        // the VM goes on to its end.
        agent->joinStarterThread(JvmtiAgent::kThreadJoinWait);
        // The threads the thread dumps keep attached between dumps detach while the VM still lets them.
        agent->letThreadHelpersGo();
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    }
}

void fillEventCallbacks(jvmtiEventCallbacks& table, bool withException) {
    table.VMStart = &VMStart;
    table.VMInit = &VMInit;
    table.ThreadStart = &ThreadStart;
    table.ThreadEnd = &ThreadEnd;
    table.VMDeath = &VMDeath;
    table.ClassFileLoadHook = &ClassFileLoadHook;
    table.ClassLoad = &ClassLoad;
    table.ClassPrepare = &ClassPrepare;
    table.ObjectFree = &ObjectFree;
    table.GarbageCollectionStart = &GarbageCollectionStart;
    table.GarbageCollectionFinish = &GarbageCollectionFinish;
    table.ResourceExhausted = &ResourceExhausted;
    table.DataDumpRequest = &DataDumpRequest;
    if (withException) {
        table.Exception = &Exception;
    }
}

void invalidateThreadInfo(JNIEnv*, jthread thread) {
    if (JvmtiAgent::getJvmtiInstance() == nullptr || thread == nullptr) {
        return;
    }
    // Counted for every record, so that the renaming thread takes no lock and makes no VM call.
    JvmtiThreadData::threadRenamed();
}

// ---- the agent's threads

void JvmtiAgent::agentStarter() {
    util::AutoLock<util::Mutex> lock(m_threadsMutex.get());
    m_starterDone.store(false, std::memory_order_release);
    m_starterThread.reset(startThread(this, &g_starterTarget, &m_starterDone, "JvmtiAgent::agentStarter()"));
}

bool JvmtiAgent::startRetransformer() {
    getLog()->log(util::Log::kInfo, "Starting retransform Thread.");
    try {
        util::AutoLock<util::Mutex> lock(m_threadsMutex.get());
        m_retransformerDone.store(false, std::memory_order_release);
        m_retransformerThread.reset(
            startThread(this, &g_retransformerTarget, &m_retransformerDone, "JvmtiAgent::Agent_OnAttach0()"));
        return true;
    } catch (const util::AprException&) {
        return false;
    }
}

void JvmtiAgent::runAgentStarter() {
    util::Log* log = getLog();
    try {
        if (isNativeDebug()) {
            debugNative(isVendor(this, kFujitsuVendor)
                            ? "Fujitsu JVM 1.5 workaround: Running qvagentstarter thread to start other agent "
                              "threads..."
                            : "No Collector answered at load: running qvagentstarter thread to start the "
                              "agent's threads beside the program...");
        }
        std::unique_ptr<AutoJniAttach> attachment;
        debugNative("Trying to attach qvagentstarter thread to start other agent threads...");
        for (int32_t attempt = 1; attempt <= m_starterTiming.m_attempts && !attachment; ++attempt) {
            try {
                attachment.reset(new AutoJniAttach(getJavaVM(), kStarterThreadName));
            } catch (const std::exception&) {
                if (attempt < m_starterTiming.m_attempts) {
                    apr_sleep(static_cast<apr_interval_time_t>(m_starterTiming.m_pause));
                }
            }
        }
        if (!attachment) {
            log->log(util::Log::kSevere,
                     "Attaching the qvagentstarter thread to the VM failed; this is fatal: the agent does "
                     "not start.");
            return;
        }
        debugNative("Successfully attached qvagentstarter thread !");
        try {
            startAgent(attachment->getEnv());
        } catch (const JniExceptionHelper::JniException& e) {
            log->log(util::Log::kSevere, "Could not start Agent.");
            logCaught(__LINE__, e);
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
}

void JvmtiAgent::registerAgentMethodIds(JNIEnv* env) {
    jvmtiEnv* jvmti = getJvmtiEnv();
    const LoadedClassesFrame frame(env);
    jint classCount = 0;
    jclass* classes = nullptr;
    if (jvmti->GetLoadedClasses(&classCount, &classes) != JVMTI_ERROR_NONE) {
        return;
    }
    for (jint index = 0; index < classCount; ++index) {
        char* signature = nullptr;
        if (jvmti->GetClassSignature(classes[index], &signature, nullptr) == JVMTI_ERROR_NONE) {
            if (isAgentClassSignature(signature)) {
                jint methodCount = 0;
                jmethodID* methods = nullptr;
                if (jvmti->GetClassMethods(classes[index], &methodCount, &methods) == JVMTI_ERROR_NONE) {
                    for (jint method = 0; method < methodCount; ++method) {
                        addAgentMethodId(methods[method]);
                    }
                    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
                }
            }
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
        }
        env->DeleteLocalRef(classes[index]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
}

void JvmtiAgent::retransformLoadedClasses() {
    util::Log* log = getLog();
    try {
        AutoJniAttach attachment(getJavaVM(), kRetransformerThreadName, getThreadGroup());
        JNIEnv* env = attachment.getEnv();
        jvmtiEnv* jvmti = getJvmtiEnv();
        const LoadedClassesFrame frame(env);
        jint classCount = 0;
        jclass* classes = nullptr;
        if (jvmti->GetLoadedClasses(&classCount, &classes) != JVMTI_ERROR_NONE) {
            if (classes != nullptr) {
                jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
            }
            return;
        }
        // The kept classes move to the front of the array; their earlier tags are put back afterwards.
        std::vector<jlong> previousTags;
        previousTags.reserve(static_cast<size_t>(classCount));
        jint kept = 0;
        for (jint index = 0; index < classCount; ++index) {
            jclass klass = classes[index];
            jboolean modifiable = JNI_FALSE;
            jint status = 0;
            jlong previous = 0;
            if (jvmti->IsModifiableClass(klass, &modifiable) != JVMTI_ERROR_NONE || !modifiable ||
                jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE || status == 0 ||
                (status & JVMTI_CLASS_STATUS_ERROR) != 0 ||
                jvmti->GetTag(klass, &previous) != JVMTI_ERROR_NONE) {
                env->DeleteLocalRef(klass);
                continue;
            }
            const jvmtiError tagged = jvmti->SetTag(klass, kRetransformTag);
            if (tagged != JVMTI_ERROR_NONE) {
                log->logFormatted(util::Log::kInfo, "Could not tag class, error %d. Class will be skipped.",
                                  static_cast<int>(tagged));
                env->DeleteLocalRef(klass);
                continue;
            }
            classes[kept++] = klass;
            previousTags.push_back(previous);
        }
        log->logFormatted(util::Log::kInfo, "About to retransform %d classes.", static_cast<int>(kept));
        const jvmtiError error = kept > 0 ? jvmti->RetransformClasses(kept, classes) : JVMTI_ERROR_NONE;
        jvmtiEventCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        fillEventCallbacks(callbacks, false);
        jthread current = nullptr;
        if (error == JVMTI_ERROR_NONE && callbacks.ClassLoad != nullptr) {
            jvmti->GetCurrentThread(&current);
        }
        for (jint index = 0; index < kept; ++index) {
            const jlong previous = previousTags[static_cast<size_t>(index)];
            jvmti->SetTag(classes[index], previous);
            // A class without a tag of its own yet is registered as if it had just been loaded.
            if (error == JVMTI_ERROR_NONE && previous == 0 && callbacks.ClassLoad != nullptr) {
                callbacks.ClassLoad(jvmti, env, current, classes[index]);
            }
            env->DeleteLocalRef(classes[index]);
        }
        if (current != nullptr) {
            env->DeleteLocalRef(current);
        }
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
        if (error != JVMTI_ERROR_NONE) {
            log->logFormatted(util::Log::kInfo, "Could not retransform classes, error %d",
                              static_cast<int>(error));
        } else {
            log->logFormatted(util::Log::kInfo, "Successfully transformed %d classes.",
                              static_cast<int>(kept));
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
