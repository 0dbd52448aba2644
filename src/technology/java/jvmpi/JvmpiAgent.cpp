// The JVMPI agent object: construction, the VM detections and the agent operations.

#include "technology/java/jvmpi/JvmpiAgent.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "agent/DebugFlags.h"
#include "agent/thread/Thread.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/SystemPropertyText.h"
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"
#include "technology/java/jvmpi/thread/JvmpiThread.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmpi {

// Holds the agent's life cycle, its decisions about the VM and the operations the shared agent
// calls on it. Construction creates the locks first and publishes the process-wide pointer last;
// destruction stops the threads before it frees what they use. The detections let an explicit
// option win and otherwise compare system properties of the VM, with doubt mostly counted as
// "disabled" or "unsafe". Sampling is built lazily: the first successful start asks the safety
// detection, makes an engine and a back-end that point at each other, and keeps both for later
// starts.
std::atomic<JvmpiAgent*> JvmpiAgent::s_jvmpiInstance{nullptr};

namespace {

using Property = SystemPropertyText;

// A property the class unload decision needs is missing: tracking is off.
bool isMissing(util::Log* log, const Property& property, const char* name) {
    // Only a null text counts as missing. The callers return true (tracking off) as soon as one
    // property they need is absent, so the later comparisons work on real texts.
    if (property.get() != nullptr) {
        return false;
    }
    log->logFormatted(util::Log::kWarning, "Property %s not set, tracking class unload events has been disabled.",
                      name);
    return true;
}

// The IBM VM decision on java.vm.info (a VM of the 1.4.2 service line "64142-").
bool isIbmUnloadTrackingDisabled(util::Log* log, const char* vmInfo) {
    // Any VM info without this service line is accepted here, whatever its service refresh; the
    // checks below apply to that line alone.
    if (std::strstr(vmInfo, "64142-") == nullptr) {
        return false;
    }
    const char* refresh = std::strstr(vmInfo, "(SR");
    long number = 0;
    if (refresh != nullptr) {
        // The offset 3 steps over "(SR", and strtol stops at the first character that is no digit:
        // "(SR5)" gives 5 and keeps tracking on, "(SR12)" gives 12 and ends in the warning below.
        // Without digits the result is 0, which counts as no refresh number.
        number = std::strtol(refresh + 3, nullptr, 10);
        if (number >= 1 && number <= 6) {
            return false;
        }
    }
    // Without a service refresh number the J9 level decides; a later refresh of that line is flawed.
    if ((refresh == nullptr || number == 0 || number == -1) && std::strstr(vmInfo, "IBM J9 2.3") != nullptr) {
        return false;
    }
    log->log(util::Log::kInfo,
             "A potentially flawed IBM VM was detected, tracking class unload events has been disabled.");
    return true;
}

}  // namespace

JvmpiAgent::JvmpiAgent()
    : JavaAgent(),
      m_jvmpi(nullptr),
      m_allowedEvents(kEventSetBits),
      m_memoryDumpRunning(false),
      m_parallelCollectorWarned(false),
      m_samplingUnsafe(true),
      m_gcFinishEnabled(false),
      m_currentHeap(nullptr),
      m_jvmpiLoadedClasses(nullptr) {
    // The requests are serialised by "AgentDataLock", which therefore exists from the start.
    createLocks();
    // Takes the lock as an argument, so it can only be made after createLocks.
    m_requestedEvent.reset(new JvmpiRequestedEvent(getLog(), getAgentDataLock()));
    m_jvmpiLoadedClasses = new JvmpiLoadedClasses(this);
    setLoadedClasses(m_jvmpiLoadedClasses);
    // The notifier base is private, so this conversion works only inside the class; unloads seen
    // by the registry come back through unloadClass and notifyUntrackedClassUnload.
    m_jvmpiLoadedClasses->setUnloadNotifier(this);
    // Published last and with release order: a thread that gets the pointer through
    // getJvmpiInstance (acquire) also sees the members set above.
    s_jvmpiInstance.store(this, std::memory_order_release);
}

JvmpiAgent::~JvmpiAgent() {
    // The agent's threads end while this front-end still exists: they may call its operations.
    try {
        shutdown();
        stopSampling();
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    // The shared agent's plain pointer is cleared before the engine it names is freed. The engine
    // then goes before the back-end, because it holds a raw pointer to it.
    setSampling(nullptr);
    m_samplingEngine.reset();
    m_samplingBackEnd.reset();
    // compare_exchange_strong overwrites its first argument when the comparison fails, hence the
    // local copy. An agent that is not the published one leaves the pointer as it is.
    JvmpiAgent* self = this;
    s_jvmpiInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // Same order as for sampling: first withdraw the pointer, then free the object behind it.
    setThread(nullptr);
    m_threadSupport.reset();
    m_threads.clear();
}

// ---- VM detections

bool JvmpiAgent::isGcTimeMeasuringDisabled(JNIEnv* env) {
    util::Log* log = getLog();
    JavaConfiguration* configuration = getJavaConfiguration();
    if (configuration == nullptr) {
        return true;
    }
    try {
        // 1 and 0 are explicit settings and skip the detection; any other value means that the
        // vendor decides.
        switch (configuration->getGcTimes()) {
            case 1:
                log->log(util::Log::kInfo, "GC time measuring enabled. VM detection has been disabled.");
                return false;
            case 0:
                log->log(util::Log::kInfo, "GC time measuring disabled.");
                return true;
            default:
                break;
        }
        Property vendor(this, env, "java.vendor");
        if (vendor.get() == nullptr) {
            log->log(util::Log::kSevere, "Property java.vendor not set, gc times recording disabled.");
            // The decision is written into the configuration, so the next call ends at case 0 and
            // other readers of the option see it as off.
            configuration->setGcTimes(0);
        } else if (vendor.equals(kSunVendor) || vendor.equals(kHpVendor)) {
            log->log(util::Log::kWarning,
                     "Recording gc times has been disabled due to overhead issues. Recording can be enabled "
                     "with the 'gctimes=true' option.");
            configuration->setGcTimes(0);
        }
        // For a vendor not handled above the option still has its undecided value, so the result
        // is false and GC times are measured.
        return configuration->getGcTimes() == 0;
    } catch (const std::bad_alloc&) {
        // Must come before the std::exception handler, which would also catch bad_alloc and turn a
        // lack of memory into a detection result.
        throw;
    } catch (const std::exception& e) {
        log->log(util::Log::kSevere, "Exception during overhead detection, gc times recording is disabled.");
        logCaught(__LINE__, e);
        return true;
    }
}

bool JvmpiAgent::isClassUnloadTrackingDisabled(JNIEnv* env) {
    util::Log* log = getLog();
    JavaConfiguration* configuration = getJavaConfiguration();
    if (configuration == nullptr) {
        return true;
    }
    try {
        switch (configuration->getClassUnloading()) {
            case 1:
                log->log(util::Log::kInfo,
                         "VM detection for class unload tracking has been disabled. Flawed VMs may crash when "
                         "classes are unloaded!");
                return false;
            case 0:
                log->log(util::Log::kInfo, "Class unload tracking disabled.");
                return true;
            default:
                break;
        }
        // Checked before any property is read, and it applies to every vendor.
        if (isParallelCollector()) {
            log->log(util::Log::kWarning,
                     "Detected problematic VM option, tracking class unload events has been disabled.");
            return true;
        }
        Property vendor(this, env, "java.vendor");
        if (isMissing(log, vendor, "java.vendor")) {
            return true;
        }
        // Required for all vendors although only the IBM branch looks at its content: a VM without
        // it gets no tracking.
        Property vmInfo(this, env, "java.vm.info");
        if (isMissing(log, vmInfo, "java.vm.info")) {
            return true;
        }
        if (vendor.equals(kSunVendor) || vendor.equals(kFujitsuVendor)) {
            Property version(this, env, "java.version");
            if (isMissing(log, version, "java.version")) {
                return true;
            }
            Property arch(this, env, "os.arch");
            if (isMissing(log, arch, "os.arch")) {
                return true;
            }
            Property osName(this, env, "os.name");
            if (isMissing(log, osName, "os.name")) {
                return true;
            }
            // All three must match, the version and architecture exactly: "Windows XP", "1.4.2_08"
            // and "x86" turn tracking off, while "1.4.2_09" on the same machine keeps it on.
            if (osName.contains("Windows") && version.equals("1.4.2_08") && arch.equals("x86")) {
                log->log(util::Log::kInfo,
                         "Sun/Fujitsu JVM 1.4.2 detected - disabling class unload events functionality due to "
                         "known JVM flaws.");
                return true;
            }
            return false;
        }
        if (vendor.equals(kIbmVendor)) {
            return isIbmUnloadTrackingDisabled(log, vmInfo.get());
        }
        return false;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        // Unlike the GC time detection, no outcome here is stored in the configuration; each call
        // decides anew.
        return true;
    }
}

bool JvmpiAgent::isSamplingUnsafe() {
    JavaConfiguration* configuration = getJavaConfiguration();
    if (configuration != nullptr && configuration->getForceEnablePpng()) {
        return false;
    }
    JavaVM* vm = getJavaVM();
    void* raw = nullptr;
    // GetEnv fails on a thread that is not attached to the VM. The properties cannot be read then,
    // so the answer is "unsafe".
    if (vm == nullptr || vm->GetEnv(&raw, JNI_VERSION_1_4) != JNI_OK || raw == nullptr) {
        return true;
    }
    JNIEnv* env = static_cast<JNIEnv*>(raw);
    // There is no handler in this method: failures while reading properties reach the caller.
    Property vendor(this, env, "java.vendor");
    Property vmInfo(this, env, "java.vm.info");
    if (vendor.get() == nullptr || vmInfo.get() == nullptr) {
        return true;
    }
    if (vendor.equals(kBeaVendor)) {
        Property vmName(this, env, "java.vm.name");
        // An unset name makes contains return false, so such a VM goes on to the last check, which
        // a BEA vendor text does not match.
        if (vmName.contains("R24.4")) {
            return true;
        }
    }
    return vendor.equals(kIbmVendor);
}

// ---- agent operations

bool JvmpiAgent::runGarbageCollector() {
    try {
        getLog()->log(util::Log::kFinest, "Run Garbage Collector JVMPI");
        JVMPI_Interface* jvmpi = getJvmpi();
        // No interface is reported as a failure, the same result as an exception below.
        if (jvmpi == nullptr) {
            return false;
        }
        jvmpi->RunGC();
        return true;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
        return false;
    }
}

bool JvmpiAgent::isSuspended(int32_t* reason) {
    // A running dump takes precedence over the Java agent's own reasons. The caller may pass null
    // when it needs only the answer.
    if (isMemoryDumpRunning()) {
        if (reason != nullptr) {
            *reason = kSuspendedByMemoryDump;
        }
        return true;
    }
    return JavaAgent::isSuspended(reason);
}

void JvmpiAgent::setInstrumentationState(int32_t state) {
    switchInstrumentationOnce(state);
}

void JvmpiAgent::startSampling() {
    // The safety check and the construction run only while no engine exists. After a refusal the
    // members stay null, so a later call tries again.
    if (m_samplingEngine == nullptr) {
        if (isSamplingUnsafe()) {
            getLog()->log(util::Log::kWarning,
                          "RareZudovid and CPU Sampling on this JVM may result in crashes or deadlocks and has "
                          "been disabled. RareZudovid can be enabled with the 'forceenableppng=true' option.");
            return;
        }
        JavaConfiguration* configuration = getJavaConfiguration();
        const int64_t depth = configuration != nullptr ? configuration->getMaxSamplingStackDepth() : 0;
        // The callback captures this agent, so the engine must not outlive it; the destructor
        // stops and frees it first.
        std::unique_ptr<shared::thread::Sampling> engine(
            new shared::thread::Sampling(this, [this]() { return isStarted(); }));
        // The depth is raised to at least 1: without a configuration it is 0 and becomes 1, while
        // 50 stays 50.
        std::unique_ptr<shared::thread::SamplingInterface> backEnd(
            createSamplingBackEnd(engine.get(), static_cast<int32_t>(depth > 0 ? depth : 1)));
        if (backEnd == nullptr) {
            getLog()->log(util::Log::kFine, "No sampling back-end for this JVMPI virtual machine");
            return;
        }
        engine->setSamplingInterface(backEnd.get());
        // Both objects stay in locals until they are complete, so an exception before this point
        // frees them and leaves the agent unchanged. Moving the owners does not move the objects,
        // and the raw pointers between them remain valid.
        m_samplingBackEnd = std::move(backEnd);
        m_samplingEngine = std::move(engine);
        setSampling(m_samplingEngine.get());
    }
    m_samplingEngine->startSamplingThread();
}

void JvmpiAgent::stopSampling() {
    if (m_samplingEngine != nullptr) {
        // Only the thread is stopped; engine and back-end stay for the next startSampling.
        m_samplingEngine->stopSamplingThread();
    }
}

agent::thread::Thread* JvmpiAgent::createThreadSupport() {
    return new thread::JvmpiThread(this);
}

shared::thread::SamplingInterface* JvmpiAgent::createSamplingBackEnd(shared::thread::Sampling* engine,
                                                                     int32_t maximumFrames) {
    // The caller takes ownership; startSampling puts the result straight into a unique_ptr.
    return new thread::JvmpiSamplingImpl(this, engine, maximumFrames);
}

// ---- logging

void JvmpiAgent::logCaught(int line, const std::exception& caught) {
    // The line comes from the caller's __LINE__, so it names the handler that caught the exception
    // and not this method.
    getLog()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                           caught.what());
}

bool JvmpiAgent::isNativeDebug() const {
    const JavaConfiguration* configuration = getJavaConfiguration();
    const agent::DebugFlags* flags =
        configuration != nullptr ? static_cast<const agent::Configuration*>(configuration)->getDebugFlags()
                                 : nullptr;
    // Without a configuration or without flags the answer is false.
    return flags != nullptr && flags->debugJavaAgentNative.get();
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
