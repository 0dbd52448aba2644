// The JVMTI entry points of the agent core (Agent_OnLoad, Agent_OnAttach, Agent_OnUnload) and the load
// sequence behind them.

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "agent/DebugFlags.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/CoreLibraryPin.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiTestingHooks.h"
#include "technology/shared/Environment.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// Goes straight to stderr, because at that point there is no agent and so no log.
constexpr const char* kNoJvmtiText = "Error in obtaining jvmti interface pointer!\n";

// A JVMTI system property as a text of the agent property map, when the VM has it.
void putSystemProperty(JvmtiAgent* agent, const char* name) {
    char* value = nullptr;
    try {
        // A property that cannot be read is treated like one the VM does not have: it stays out of
        // the map and the load goes on.
        value = getSystemPropertyJvmti(agent->getJvmtiEnv(), name);
    } catch (const std::exception&) {
        value = nullptr;
    }
    if (value != nullptr) {
        agent->getAgentProperties()->put(util::String(name), util::String(value));
        // The caller owns the returned block and releases it with free, not with JVMTI's
        // Deallocate. This comes after put(), so the map must not point into the block.
        std::free(value);
    }
}

}  // namespace

// Creates the one agent and loads it. A second load changes nothing and returns the caller's
// value: 0 from Agent_OnLoad, so the VM starts normally, and -1 from onAttach(), so the second
// attach fails.
jint JvmtiAgent::onLoad(JavaVM* vm, const char* options, jint alreadyLoaded) {
    if (getJvmtiInstance() != nullptr || JavaAgent::getInstance() != nullptr) {
        return alreadyLoaded;
    }
    void* raw = nullptr;
    if (vm == nullptr || vm->GetEnv(&raw, kRequestedJvmtiVersion) != JNI_OK || raw == nullptr) {
        std::fputs(kNoJvmtiText, stderr);
        return -1;
    }
    JvmtiAgent* agent = nullptr;
    try {
        // Never deleted while the VM runs: callbacks, natives and threads reach it until the process ends.
        agent = new JvmtiAgent();
        // Must come before load(), which already asks for the JVMTI version and environment.
        agent->attachEnvironment(vm, static_cast<jvmtiEnv*>(raw));
        const jint result = agent->load(vm, options);
        // The agent object stays after a failed load, so its events are withdrawn to keep the VM
        // from calling into a half-loaded agent.
        if (result != 0) {
            agent->withdrawEvents();
        }
        return result;
    } catch (const std::exception& e) {
        // The pointer is still null only if creating the agent threw. There is no log then, so the
        // message goes to stderr; otherwise control continues to the withdrawal below.
        if (agent == nullptr) {
            std::fprintf(stderr, "Caught exception at %s:%i - %s", kSourcePath, __LINE__, e.what());
            return -1;
        }
        agent->logCaught(__LINE__, e);
    } catch (...) {
        if (agent == nullptr) {
            std::fprintf(stderr, "Caught exception at %s:%i - %s", kSourcePath, __LINE__,
                         "unknown exception");
            return -1;
        }
        agent->getLog()->log(util::Log::kSevere, "JvmtiAgent::onLoad(): unknown exception");
    }
    try {
        agent->withdrawEvents();
    } catch (...) {
        // Nothing more can be done; the VM unloads nothing of a pinned core.
    }
    return -1;
}

// Returns -1 only when init() or the Java version check fails. Other troubles, such as a missing
// Collector or vendor, are logged or kept as a state, and the load still ends with 0.
jint JvmtiAgent::load(JavaVM* vm, const char* options) {
    util::Log* log = getLog();
    if (init(kInterfaceJvmti, vm, options) == -1) {
        return -1;
    }
    const jint version = getJvmtiVersion();
    if (isAtLeast12(version) && getClassExclusions() != nullptr) {
        getClassExclusions()->addExcludedClassName(util::String(kObjectInputStreamClass));
    }

    // The environment: the two command-line facts the agent's class definition needs.
    const util::Properties* environment = nullptr;
    if (getConfiguration()->getEnvironmentDetection()) {
        environment = getEnvironment()->getProperties();
        if (environment != nullptr && environment->getBool(shared::Environment::kHasCommandLine, false)) {
            const util::String commandLine = environment->getString(shared::Environment::kCommandLine, "");
            if (commandLine.length() > 0) {
                // A plain substring search over the whole command line. "java -verbose:gc -jar
                // app.jar" therefore sets verbose to true and class loading trace to false.
                setVerbose(commandLine.indexOf(util::String("-verbose")) >= 0);
                setTraceClassLoading(commandLine.indexOf(util::String("-XX:+TraceClassLoading")) >= 0);
            }
        }
    } else {
        log->log(util::Log::kInfo, "Skipping environment detection as requested");
    }
    // The pointer is null when detection is switched off or gave no properties, so initAgentName()
    // has to accept null.
    initAgentName(environment);
    openLogFile();

    if (majorOf(version) > 8) {
        log->log(util::Log::kWarning, "Java 9 is not supported by this Agent!");
        log->log(util::Log::kInfo, "It's recommended to switch to Brisquel.");
        // The load does not stop here. Major version 8 passes, 9 stores this state, and the
        // remaining steps run in both cases.
        storeInstrumentationState(kStateUnsupportedJava);
    }
    logAgentInfo(options);
    if (log->isLoggable(util::Log::kInfo)) {
        // Version 0 stands for unknown, and the line then shows "JVMTI" without numbers.
        if (version != 0) {
            log->logAligned(util::Log::kInfo, kInfoColumn, "Interface type", "JVMTI %i.%i.%i",
                            static_cast<int>(majorOf(version)), static_cast<int>(minorOf(version)),
                            static_cast<int>(microOf(version)));
        } else {
            log->logAligned(util::Log::kInfo, kInfoColumn, "Interface type", "%s", "JVMTI");
        }
    }
    debugNative("Agent_OnLoad");
    try {
        logProcessId();
        logJvmInfo();
    } catch (const std::exception& e) {
        log->log(util::Log::kSevere, "Exception occurred during system property checks.");
        logCaught(__LINE__, e);
    }

    try {
        setJavaVersionClass(checkJavaVersion(vm));
        if (getJavaVersionClass() == kJavaVersion14) {
            log->log(util::Log::kInfo, "Java 1.4 VM started as JVMTI Agent.");
        }
        getAgentProperties()->put(util::String("java.version"), util::String(getJavaVersionText()));
    } catch (const std::exception& e) {
        // Unlike the failed property checks above, this ends the load: onLoad() withdraws the
        // events and hands -1 to the VM.
        logCaught(__LINE__, e);
        return -1;
    }
    const char* vendor = nullptr;
    try {
        vendor = readVmVendor();
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kFine, "Could not get java vendor system property: %s", e.what());
    }
    // The pointer is still null when reading threw, and then neither the agent's vendor nor the
    // property is set.
    if (vendor != nullptr) {
        setVmVendor(util::String(vendor));
        getAgentProperties()->put(util::String(JvmtiContext::kVmVendorProperty), util::String(vendor));
    }
    putSystemProperty(this, "java.vm.version");
    putSystemProperty(this, "java.vm.info");
    putSystemProperty(this, "java.runtime.version");

    // The start-up wait: the VM's start waits here for the Collector, within the wait budget.
    setCollectorConnected(connectToCollector());
    if (!isCollectorConnected()) {
        // A missing Collector is not a load error; it is kept as the instrumentation state and the
        // program starts all the same.
        setInstrumentationState(kInstrumentationNoCollector);
    }
    const agent::DebugFlags* flags = getConfiguration()->getDebugFlags();
    if (getJavaConfiguration()->getUseBootstrapLoader() ||
        (flags != nullptr && flags->debugUseBootstrapClassLoaderSearchNative)) {
        try {
            setupBootstrapClassLoaderWorkaround();
        } catch (const std::exception& e) {
            log->logFormatted(util::Log::kWarning, "Could not set bootstrap classloader search path: %s",
                              e.what());
        }
    }
    // Capabilities come first, since JVMTI refuses to enable an event whose capability is not
    // held. Both come last, so the agent is set up before events are negotiated.
    negotiateCapabilities();
    negotiateEvents();
    return 0;
}

// Loads the agent into a running VM, then calls the start callbacks itself. A failure after the
// load withdraws the events, so the program goes on without them.
jint JvmtiAgent::onAttach(JavaVM* vm, const char* options) {
    const jint loaded = onLoad(vm, options, -1);
    if (loaded != 0) {
        return loaded;
    }
    JvmtiAgent* agent = getJvmtiInstance();
    try {
        void* raw = nullptr;
        const jint got = vm->GetEnv(&raw, JNI_VERSION_1_4);
        if (got != JNI_OK || raw == nullptr) {
            agent->withdrawEvents();
            // The VM's own code, such as JNI_EDETACHED, is passed on; -1 covers a success code
            // that came with a null pointer.
            return got != JNI_OK ? got : -1;
        }
        JNIEnv* env = static_cast<JNIEnv*>(raw);
        jvmtiEnv* jvmti = agent->getJvmtiEnv();
        // What the VM delivered before the agent existed, on this thread: the agent starts at ThreadStart.
        VMStart(jvmti, env);
        jthread thread = nullptr;
        // The result is not checked: on failure the thread stays null, is handed to the callbacks
        // as null, and the delete below is skipped.
        jvmti->GetCurrentThread(&thread);
        VMInit(jvmti, env, thread);
        ThreadStart(jvmti, env, thread);
        if (thread != nullptr) {
            env->DeleteLocalRef(thread);
        }
        const agent::DebugFlags* flags = agent->getConfiguration()->getDebugFlags();
        if (flags != nullptr && flags->debugRetransformNative) {
            // The agent runs already: a retransformer that cannot start costs the old classes only.
            agent->startRetransformer();
        }
        // Asked only when everything is running, so a forced failure goes through the withdrawal
        // below with a fully started agent.
        if (qvTestingFailAttach == nullptr || !qvTestingFailAttach()) {
            return 0;
        }
        agent->getLog()->log(util::Log::kWarning,
                             "JvmtiAgent::onAttach(): the attach fails as the test asked");
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    } catch (...) {
        agent->getLog()->log(util::Log::kSevere, "JvmtiAgent::onAttach(): unknown exception");
    }
    try {
        agent->withdrawEvents();
    } catch (...) {
        // Nothing leaves an entry point.
    }
    return -1;
}

void JvmtiAgent::onUnload() {
    JvmtiAgent* agent = getJvmtiInstance();
    if (agent == nullptr) {
        return;
    }
    try {
        agent->debugNative("Agent_OnUnload");
        // The wait is bounded, so a thread that does not end cannot hold up the VM's exit for
        // ever. The agent object itself is left in place.
        agent->joinAgentThreads(kThreadJoinWait);
    } catch (const std::exception& e) {
        agent->logCaught(__LINE__, e);
    } catch (...) {
        // Nothing leaves an entry point.
    }
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology

// ---- the exports

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    // Pinned before anything else, so the library's code stays mapped for callbacks and threads
    // even if the load fails and the VM lets go of the library.
    technology::java::pinCoreLibrary();
    return technology::java::jvmti::JvmtiAgent::onLoad(vm, options, 0);
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* /*reserved*/) {
    // Needed here as well, because an attach does not pass through Agent_OnLoad.
    technology::java::pinCoreLibrary();
    return technology::java::jvmti::JvmtiAgent::onAttach(vm, options);
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {
    technology::java::jvmti::JvmtiAgent::onUnload();
}

}  // extern "C"
