// The JVMPI entry point of the agent core (JVM_OnLoad) and the load sequence behind it: the Java agent's load
// phase, the negotiation of the JVMPI events with the Collector and the events of the load.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "agent/DebugFlags.h"
#include "agent/thread/Thread.h"
#include "technology/java/CoreLibraryPin.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/shared/Environment.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace technology {
namespace java {
namespace jvmpi {

namespace {

// The events of the load, in the order they are enabled; the first two only while instrumentation is on.
struct LoadEvent {
    // Serves both as the argument of EnableEvent and as the bit number in the allowed and enabled
    // sets.
    int32_t event;
    // True for the rows that are skipped unless instrumentation is enabled.
    bool classEvent;
    const char* failure;      // severe, %d: EnableEvent's result
    const char* unavailable;  // warning
};

// Each failure text is used as a format with the result code as its argument, so it must keep
// exactly one %d; the unavailable texts are logged unformatted. JVMPI_EVENT_GC_FINISH and
// JVMPI_EVENT_CLASS_UNLOAD have no row because enableLateEvents turns them on once the VM is
// initialised.
const LoadEvent kLoadEvents[] = {
    {JVMPI_EVENT_CLASS_LOAD_HOOK, true,
     "JVMPI based class load interception *FAILED* with code %d.\nContinuing with uninstrumented program "
     "execution.",
     "JVMPI based class load interception not available.\nContinuing with uninstrumented program execution."},
    {JVMPI_EVENT_CLASS_LOAD, true, "JVMPI based class load *FAILED* with code %d",
     "JVMPI based class load not available."},
    {JVMPI_EVENT_JVM_SHUT_DOWN, false, "JVMPI based VM shutdown *FAILED* with code %d.",
     "JVMPI based VM shutdown not available."},
    {JVMPI_EVENT_JVM_INIT_DONE, false, "JVMPI based VM init done *FAILED* with code %d",
     "JVMPI based VM init done not available."},
    {JVMPI_EVENT_THREAD_START, false, "JVMPI based thread start *FAILED* with code %d",
     "JVMPI based thread start not available"},
    {JVMPI_EVENT_THREAD_END, false, "JVMPI based thread end *FAILED* with code %d",
     "JVMPI based thread end not available"},
    {JVMPI_EVENT_GC_START, false, "JVMPI based gc start *FAILED* with code %d", "JVMPI based gc start not available"},
};

// Command-line options that name a parallel or concurrent collector, tested in this order.
const char* const kParallelCollectorOptions[] = {"-XX:+UseParallelGC", "-XX:+AggressiveHeap",
                                                  "-XX:ParallelGCThreads", "-XX:+CMSClassUnloadingEnabled"};

}  // namespace

// Creates the one agent instance and runs its load. A further call while an instance exists
// reports success and leaves that agent as it is.
jint JvmpiAgent::onLoad(JavaVM* vm, const char* options) {
    if (getJvmpiInstance() != nullptr) {
        return JNI_OK;
    }
    void* table = nullptr;
    if (vm == nullptr || vm->GetEnv(&table, JVMPI_VERSION_1) != JNI_OK || table == nullptr) {
        // Goes to stderr because there is no agent yet whose log could take the message.
        std::fputs("Error in obtaining jvmpi interface pointer!\n", stderr);
        return JNI_ERR;
    }
    JvmpiAgent* agent = nullptr;
    try {
        // Never deleted while the VM runs, also not after a failed load: callbacks may reach it.
        agent = new JvmpiAgent();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Caught exception at %s:%i - %s\n", kSourcePath, __LINE__, e.what());
        return JNI_ERR;
    }
    return agent->load(vm, static_cast<JVMPI_Interface*>(table), options);
}

// Keeps exceptions of the load from reaching the VM and turns them into JNI_ERR. The VM and the
// JVMPI table are stored first, since loadSteps and the methods it calls fetch the table through
// getJvmpi.
jint JvmpiAgent::load(JavaVM* vm, JVMPI_Interface* jvmpi, const char* options) {
    try {
        setJavaVM(vm);
        setJvmpi(jvmpi);
        return loadSteps(vm, options);
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    } catch (...) {
        getLog()->log(util::Log::kSevere, "JvmpiAgent::load(): unknown exception");
    }
    return JNI_ERR;
}

// Runs the load in a fixed order: settings and log, Java version, Collector, event negotiation,
// enabling of events, agent classes. Each later step builds on the state left by the earlier ones,
// above all the instrumentation state and m_allowedEvents.
jint JvmpiAgent::loadSteps(JavaVM* vm, const char* options) {
    if (init(kInterfaceJvmpi, vm, options) == -1) {
        return JNI_ERR;
    }
    util::Log* log = getLog();
    JavaConfiguration* configuration = getJavaConfiguration();

    // Stays null when detection is switched off, and initAgentName is then called with null.
    const util::Properties* environment = nullptr;
    if (configuration->getEnvironmentDetection()) {
        environment = getEnvironment()->getProperties();
        scanCommandLine(environment);
    } else {
        log->log(util::Log::kInfo, "Skipping environment detection as requested");
    }
    initAgentName(environment);
    openLogFile();
    logAgentInfo(options);
    if (isNativeDebug() && log->isLoggable(util::Log::kDebug)) {
        log->log(util::Log::kDebug, "JVM_OnLoad");
    }
    if (log->isLoggable(util::Log::kInfo)) {
        log->logAligned(util::Log::kInfo, kSettingsColumn, "Interface type", "%s", "JVMPI");
    }

    try {
        setJavaVersionClass(checkJavaVersion(vm));
    } catch (const std::exception&) {
        log->log(util::Log::kWarning, "Couldn't detect Java version - using fallback");
        // Not determined: settled at JVM initialisation.
        setJavaVersionClass(0);
    }
    if (getJavaVersionClass() == kJavaVersion5) {
        log->log(util::Log::kSevere, "Detected Java version 1.5+ - please use the agentlib/agentpath option!");
    }
    // Only kJavaVersion5 is recorded as "1.5"; an undetermined version, class 0, is recorded as
    // "1.4" like kJavaVersion14.
    getAgentProperties()->put(util::String("java.version"),
                              util::String(getJavaVersionClass() == kJavaVersion5 ? "1.5" : "1.4"));

    // A missing Collector does not end the load. The agent goes on with the default events and
    // without the class events, which are removed below.
    if (!connectToCollector()) {
        setInstrumentationState(kInstrumentationNoCollector);
    }
    startBackgroundMonitoring();

    JVMPI_Interface* jvmpi = getJvmpi();
    // Set before the first EnableEvent call, so that the callback is in place when events begin to
    // arrive.
    jvmpi->NotifyEvent = &JvmpiAgent::notifyEvent;
    if (!negotiateEvents()) {
        return JNI_ERR;
    }
    // The unload event is removed along with the two load events, although it is enabled much
    // later: enableLateEvent checks the allowed set again at that time.
    if (getInstrumentationState() != kInstrumentationEnabled) {
        m_allowedEvents.unset(JVMPI_EVENT_CLASS_LOAD_HOOK);
        m_allowedEvents.unset(JVMPI_EVENT_CLASS_LOAD);
        m_allowedEvents.unset(JVMPI_EVENT_CLASS_UNLOAD);
    }
    // Holds only the events the VM accepted, not all that were allowed; enableLateEvents takes
    // this set up again and extends it.
    getRecoveryInformation()->setJvmpiEventNotifications(new util::Bitset(enableLoadEvents()));

    void* raw = nullptr;
    if (vm->GetEnv(&raw, JNI_VERSION_1_1) != JNI_OK || raw == nullptr) {
        log->log(util::Log::kSevere, "Unable to get the jni environment");
        return JNI_ERR;
    }
    if (configuration->getDefineAgentOnLoad() && getInstrumentationState() != kInstrumentationNoCollector) {
        log->log(util::Log::kInfo, "jvm onload: defining agent classes...");
        setAgentClassesDefined(defineAgentClasses(static_cast<JNIEnv*>(raw)));
    }
    // The agent owns the object and setThread gets the bare pointer, so m_threadSupport must not
    // be reset while that pointer is in use.
    m_threadSupport.reset(createThreadSupport());
    setThread(m_threadSupport.get());
    return JNI_OK;
}

// Looks for the options as plain substrings, so "-XX:ParallelGCThreads" also matches
// "-XX:ParallelGCThreads=4", and "-verbose" matches "-verbose:gc". One collector option is enough
// to set the flag, after which describeJvmpiFrame gives no texts. A null environment or an empty
// command line changes nothing.
void JvmpiAgent::scanCommandLine(const util::Properties* environment) {
    if (environment == nullptr ||
        !environment->getBool(util::String(shared::Environment::kHasCommandLine), false)) {
        return;
    }
    const util::String commandLine = environment->getString(util::String(shared::Environment::kCommandLine), "");
    if (commandLine.isEmpty()) {
        return;
    }
    for (const char* option : kParallelCollectorOptions) {
        if (std::strstr(commandLine.c_str(), option) != nullptr) {
            setParallelCollector(true);
            break;
        }
    }
    if (std::strstr(commandLine.c_str(), "-verbose") != nullptr) {
        setVerbose(true);
        getLog()->log(util::Log::kWarning,
                      "Using the \"-verbose\" JVM flag might cause a crash during startup on some Java 1.4 VMs if "
                      "memory sensors are active.");
    }
}

// Fills m_allowedEvents, by default with the full range. Having no connection is no failure and
// gives true; a connection that breaks during the exchange gives false, which makes loadSteps fail
// the load, and m_allowedEvents is then not assigned.
bool JvmpiAgent::negotiateEvents() {
    util::Log* log = getLog();
    util::Bitset potential(kEventSetBits);
    potential.setRange(kFirstEvent, kLastEvent, true);
    if (getInstrumentationState() == kInstrumentationNoCollector || getJavaInstrumentorClient() == nullptr) {
        log->log(util::Log::kFine, "No connection to server; setting default allowed capabilities");
        m_allowedEvents = potential;
        return true;
    }
    try {
        m_allowedEvents = exchangePotentialSet(kEventSetKind, potential, "Sending potential capabilities to server",
                                               "Receiving allowed capabilities from server");
        return true;
    } catch (const util::ConnectionError& e) {
        log->logFormatted(util::Log::kSevere, "Error getting capabilities from server: %s", e.what());
        return false;
    }
}

util::Bitset JvmpiAgent::enableLoadEvents() {
    util::Log* log = getLog();
    JVMPI_Interface* jvmpi = getJvmpi();
    util::Bitset enabled(kEventSetBits);
    const bool instrumented = getInstrumentationState() == kInstrumentationEnabled;
    for (const LoadEvent& row : kLoadEvents) {
        // Tested before isAllowed: loadSteps has just removed the class events from the allowed
        // set itself, and they should not be warned about as unavailable.
        if (row.classEvent && !instrumented) {
            continue;
        }
        if (!isAllowed(row.event)) {
            log->log(util::Log::kWarning, row.unavailable);
            continue;
        }
        // A refusal is logged and the loop goes on, so one failing event does not cost the others.
        // The interface is not null here, as onLoad has checked it.
        const jint result = jvmpi->EnableEvent(row.event, nullptr);
        if (result == JVMPI_SUCCESS) {
            enabled.set(row.event);
        } else {
            log->logFormatted(util::Log::kSevere, row.failure, static_cast<int>(result));
        }
    }
    return enabled;
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology

// ---- the export

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    // Comes before onLoad, which hands the VM a callback into this library's code.
    technology::java::pinCoreLibrary();
    return technology::java::jvmpi::JvmpiAgent::onLoad(vm, options);
}
