// The Java agent's load phase, start and shut-down.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/AgentParameters.h"
#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/OptionConversions.h"
#include "agent/StoragePaths.h"
#include "agent/thread/Thread.h"
#include "agent/thread/ThreadDumpClient.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/ClassUnloadCleanupTask.h"
#include "technology/java/DeadManSwitchTask.h"
#include "technology/java/HeapDumpFiles.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaController.h"
#include "technology/java/JavaEnvironment.h"
#include "technology/java/JavaEventSender.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/MetricsTask.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/event/DeadManSwitchEventProvider.h"
#include "technology/shared/event/MetricEventProviders.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/StatisticsEventProviders.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace technology {
namespace java {

namespace {

constexpr const char* kNotAvailable = "N/A";

// A malloc'd text that frees itself.
class MallocText {
public:
    // The text must come from malloc, because the destructor hands it to free; null is allowed.
    // Copying is deleted since two holders would free the same text twice.
    explicit MallocText(char* text) : m_text(text) {}
    ~MallocText() { std::free(m_text); }
    MallocText(const MallocText&) = delete;
    MallocText& operator=(const MallocText&) = delete;
    const char* get() const { return m_text; }
    const char* orNotAvailable() const { return m_text != nullptr ? m_text : kNotAvailable; }

private:
    char* m_text;
};

// A JVMTI environment made for one question, disposed of at the end.
class QuestionEnvironment {
public:
    // owned decides who ends the environment: true makes the destructor dispose of it, also when a
    // property read throws, and false leaves it alone, as the agent's own environment must outlive
    // the question.
    QuestionEnvironment(jvmtiEnv* env, bool owned) : m_env(env), m_owned(owned) {}
    ~QuestionEnvironment() {
        if (m_owned && m_env != nullptr) {
            m_env->DisposeEnvironment();
        }
    }
    QuestionEnvironment(const QuestionEnvironment&) = delete;
    QuestionEnvironment& operator=(const QuestionEnvironment&) = delete;
    jvmtiEnv* get() const { return m_env; }

private:
    jvmtiEnv* m_env;
    bool m_owned;
};

}  // namespace

// ---- load phase

int32_t JavaAgent::init(int32_t interfaceKind, JavaVM* vm, const char* optionText) {
    // Returns 0, or -1 when the option text is refused. In that case none of the later steps has
    // run: no configuration is set for the agent, no timer is selected and no locks are created.
    setInterfaceKind(interfaceKind);
    if (vm != nullptr) {
        setJavaVM(vm);
    }
    util::Log* log = getLog();
    // A repeated call parses into the configuration that exists already; it is not replaced,
    // because setConfiguration has been given its raw pointer.
    if (!m_javaConfiguration) {
        m_javaConfiguration.reset(new JavaConfiguration(log, util::String(kLibraryName), this));
    }
    if (!m_javaConfiguration->parseOptionText(optionText != nullptr ? optionText : "")) {
        return -1;
    }
    // The configuration is complete: the agent's TLS context is made from its settings.
    setConfiguration(m_javaConfiguration.get());
    applyDebugFlags();
    if (m_javaConfiguration->getDebugFlags() != nullptr) {
        m_classExclusions.reset(new ClassExclusions(log, *m_javaConfiguration->getDebugFlags()));
        m_classExclusions->addRules(m_javaConfiguration->getExclusionList());
    }
    log->setConsoleLevel(m_javaConfiguration->getConsoleLogLevel());
    // The provider is exchanged before selectTimer, which works on the current provider, and the
    // start tick is read last, so that it counts in the units of the timer that was chosen.
    replaceTimeProvider(new JavaTimeProvider(log, getPool(), this));
    selectTimer(m_javaConfiguration->getTimerMask(), m_javaConfiguration->getTimerArgument());
    setStartTicks(getTimeProvider()->getTicks());
    initRuntimeProperties();
    createLocks();
    return 0;
}

// Keeps the agent's age when the timer changes, by converting the ticks elapsed so far and setting
// the start back from the new clock by that amount. With a start of 1000, a reading of 6000 and a
// frequency of 1000, 5000 ticks have elapsed. At a new frequency of 1000000 they become 5000000,
// so a new reading of 20000000 gives a start of 15000000.
bool JavaAgent::selectTimer(int32_t allowedTimers, int32_t timerParameter) {
    util::TimeProvider* time = getTimeProvider();
    // The old timer, frequency and reading have to be taken before the base class switches,
    // because afterwards the old clock can no longer be asked.
    const int32_t oldTimer = time->getTimer();
    const int64_t oldFrequency = time->getFrequency();
    const int64_t oldNow = time->getTicks();
    const bool selected = shared::SharedAgent::selectTimer(allowedTimers, timerParameter);
    // Fetched again, since the base class may have put another provider in place while selecting.
    time = getTimeProvider();
    const int64_t start = getStartTicks();
    // A start of 0 counts as not set, so there is no elapsed time to carry over. An unchanged
    // timer and frequency keep the start exactly as it was.
    if (start != 0 && (time->getTimer() != oldTimer || time->getFrequency() != oldFrequency)) {
        // A reading at or before the start gives 0, because a negative difference would turn into
        // a huge number in the unsigned conversion below.
        const int64_t elapsed = oldNow > start ? oldNow - start : 0;
        const int64_t newFrequency = time->getFrequency();
        // Without two positive frequencies the ticks are carried over unconverted, which also
        // avoids a division by zero.
        const uint64_t carried =
            oldFrequency > 0 && newFrequency > 0
                ? util::multiplyDivide(static_cast<uint64_t>(elapsed), static_cast<uint64_t>(newFrequency),
                                       static_cast<uint64_t>(oldFrequency))
                : static_cast<uint64_t>(elapsed);
        const int64_t now = time->getTicks();
        // The carried time is capped at the new reading, so the start never falls below 0: a
        // reading of 3000000 with 5000000 carried gives 0, not -2000000.
        setStartTicks(now - static_cast<int64_t>(carried > static_cast<uint64_t>(now) ? now : carried));
    }
    return selected;
}

// Makes the environment on first use without a lock. Several threads may each build one, but a
// single object is installed and returned to all of them; the acquire load ensures that a reader
// sees it fully constructed.
technology::shared::Environment* JavaAgent::getEnvironment() {
    JavaEnvironment* environment = m_javaEnvironment.load(std::memory_order_acquire);
    if (environment != nullptr) {
        return environment;
    }
    JavaEnvironment* created = new JavaEnvironment(getLog(), getJvmtiEnv());
    // When the exchange fails, it stores the winner's pointer in environment, and that is what the
    // last line returns.
    if (m_javaEnvironment.compare_exchange_strong(environment, created, std::memory_order_acq_rel)) {
        return created;
    }
    // Another thread was first; its object is the agent's.
    delete created;
    return environment;
}

void JavaAgent::initAgentName(const util::Properties* environmentProperties) {
    if (environmentProperties == nullptr || m_javaConfiguration == nullptr) {
        return;
    }
    // The name is built from the configured one and the environment's properties, which may bring
    // in characters outside kAgentNameCharacters. They are therefore replaced after this step and
    // before the name is stored.
    util::String name = getEnvironment()->copyDetectedInfo(m_javaConfiguration->getAgentName().c_str(),
                                                           environmentProperties);
    agent::replaceDisallowedChars(name, kAgentNameCharacters);
    m_javaConfiguration->setAgentName(name);
}

void JavaAgent::logAgentInfo(const char* optionText) {
    shared::SharedAgent::logAgentInfo(kTechnologyName);
    util::Log* log = getLog();
    if (!log->isLoggable(util::Log::kInfo)) {
        return;
    }
    // A secret's value never reaches the log.
    const util::String shown = agent::maskOptionText(util::String(optionText != nullptr ? optionText : ""));
    log->logAligned(util::Log::kInfo, kInfoColumn, "Options string", "%s", shown.c_str());
    if (m_javaConfiguration != nullptr) {
        m_javaConfiguration->dump();
        m_javaConfiguration->logJavaSettings();
    }
}

void JavaAgent::logProcessId() {
    util::Log* log = getLog();
    if (log->isLoggable(util::Log::kInfo)) {
        log->logAligned(util::Log::kInfo, kInfoColumn, "Process ID", "%d", static_cast<int>(getpid()));
    }
}

void JavaAgent::logJvmInfo() {
    util::Log* log = getLog();
    if (!log->isLoggable(util::Log::kInfo)) {
        return;
    }
    jvmtiEnv* jvmti = getJvmtiEnv();
    // With no JNIEnv to fall back on, only JVMTI can answer here, and a property it does not
    // supply is shown as N/A.
    MallocText name(getSystemProperty(nullptr, jvmti, "java.vm.name"));
    MallocText version(getSystemProperty(nullptr, jvmti, "java.vm.version"));
    MallocText vendor(getSystemProperty(nullptr, jvmti, "java.vm.vendor"));
    MallocText info(getSystemProperty(nullptr, jvmti, "java.vm.info"));
    log->logAligned(util::Log::kInfo, kInfoColumn, "JVM name", "%s %s", name.orNotAvailable(),
                    version.orNotAvailable());
    log->logAligned(util::Log::kInfo, kInfoColumn, "JVM vendor", "%s", vendor.orNotAvailable());
    log->logAligned(util::Log::kInfo, kInfoColumn, "JVM info", "%s", info.orNotAvailable());
}

void JavaAgent::logPlatform(JNIEnv* env) {
    util::Log* log = getLog();
    if (!log->isLoggable(util::Log::kInfo)) {
        return;
    }
    jvmtiEnv* jvmti = getJvmtiEnv();
    // Unlike in logJvmInfo, env is passed on, so a property that JVMTI does not supply is asked
    // for through JNI before N/A is used.
    MallocText name(getSystemProperty(env, jvmti, "os.name"));
    MallocText version(getSystemProperty(env, jvmti, "os.version"));
    MallocText arch(getSystemProperty(env, jvmti, "os.arch"));
    log->logAligned(util::Log::kInfo, kInfoColumn, "Platform", "%s %s, %s", name.orNotAvailable(),
                    version.orNotAvailable(), arch.orNotAvailable());
}

// Finds a JVMTI environment for a question about vm. The agent's own one serves when vm is null or
// is the agent's machine. Otherwise GetEnv creates a new environment and owned becomes true, which
// tells the caller that disposing of it is its duty. The result is null, with owned false, when
// there is none.
jvmtiEnv* JavaAgent::questionEnvironment(JavaVM* vm, bool& owned) {
    owned = false;
    jvmtiEnv* own = getJvmtiEnv();
    if (own != nullptr && (vm == nullptr || vm == getJavaVM())) {
        return own;
    }
    void* env = nullptr;
    if (vm == nullptr || vm->GetEnv(&env, JVMTI_VERSION_1_0) != JNI_OK || env == nullptr) {
        return nullptr;
    }
    owned = true;
    return static_cast<jvmtiEnv*>(env);
}

// Maps the machine's vendor and version texts to one of two classes. "1.4.2" contains "1.4." and
// gives kJavaVersion14, while "25.40-b25" does not and gives kJavaVersion5, which thus also stands
// for later versions. The vendor tested first numbers its machine differently, so there the text
// has to begin with "4.1.". A null version is read as empty and gives kJavaVersion5.
int32_t JavaAgent::classifyJavaVersion(const char* vendor, const char* version) {
    const char* text = version != nullptr ? version : "";
    if (vendor != nullptr && std::strcmp(vendor, "SAP AG") == 0) {
        return std::strncmp(text, "4.1.", 4) == 0 ? kJavaVersion14 : kJavaVersion5;
    }
    return std::strstr(text, "1.4.") != nullptr ? kJavaVersion14 : kJavaVersion5;
}

int32_t JavaAgent::checkJavaVersion(JavaVM* vm) {
    bool owned = false;
    QuestionEnvironment jvmti(questionEnvironment(vm, owned), owned);
    // JVMTI came with Java 5, so a machine that lacks it but grants JNI 1.4 is taken as
    // kJavaVersion14; without either one the version is refused by an exception.
    if (jvmti.get() == nullptr) {
        void* env = nullptr;
        if (vm != nullptr && vm->GetEnv(&env, JNI_VERSION_1_4) == JNI_OK && env != nullptr) {
            return kJavaVersion14;
        }
        throw util::UnsupportedVMVersionError("Java versions below 1.4 are not supported!");
    }
    MallocText version(getSystemProperty(nullptr, jvmti.get(), "java.vm.version"));
    // The version text is indispensable for the classification, so a missing one is an error, in
    // contrast to the vendor below.
    if (version.get() == nullptr) {
        throw util::UnsupportedVMVersionError("Couldn't get java.vm.version system property!");
    }
    // The vendor only selects the special case in classifyJavaVersion. A failure to read it is
    // therefore swallowed, and the null passed on leads to the general rule.
    char* vendorText = nullptr;
    try {
        vendorText = getSystemProperty(nullptr, jvmti.get(), "java.vm.vendor");
    } catch (const std::exception&) {
        vendorText = nullptr;
    }
    MallocText vendor(vendorText);
    return classifyJavaVersion(vendor.get(), version.get());
}

// Returns a malloc'd text that the caller must free, or null when the property is not found. JVMTI
// is asked first, and JNI only when JVMTI gave nothing and env is present, so either of the two
// may be null.
char* JavaAgent::getSystemProperty(JNIEnv* env, jvmtiEnv* jvmti, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    if (jvmti != nullptr) {
        char* value = nullptr;
        if (jvmti->GetSystemProperty(name, &value) == JVMTI_ERROR_NONE && value != nullptr) {
            char* copy = strdup(StandardUtf8Text(value).get());
            // The machine's text is given back before the copy is tested, so it is not leaked when
            // strdup fails and bad_alloc is thrown.
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
            if (copy == nullptr) {
                throw std::bad_alloc();
            }
            return copy;
        }
    }
    if (env != nullptr) {
        return JniUtil::getSystemProperty(this, env, name);
    }
    return nullptr;
}

bool JavaAgent::isAzulZingVm(const char* vendor, const char* vmName) {
    return vendor != nullptr && vmName != nullptr && std::strcmp(vendor, "Azul Systems, Inc.") == 0 &&
           std::strstr(vmName, "Zing") != nullptr;
}

bool JavaAgent::isAzulZing() {
    // The cached value is 1 for yes, 0 for no and negative while unknown. Only an answer drawn
    // from both properties is stored; when one cannot be read, this call answers false and the
    // next one asks again.
    const int32_t known = m_azulZing.load(std::memory_order_acquire);
    if (known >= 0) {
        return known == 1;
    }
    bool owned = false;
    QuestionEnvironment jvmti(questionEnvironment(getJavaVM(), owned), owned);
    if (jvmti.get() == nullptr) {
        return false;
    }
    try {
        MallocText vendor(getSystemProperty(nullptr, jvmti.get(), "java.vm.vendor"));
        MallocText name(getSystemProperty(nullptr, jvmti.get(), "java.vm.name"));
        if (vendor.get() == nullptr || name.get() == nullptr) {
            return false;
        }
        const bool zing = isAzulZingVm(vendor.get(), name.get());
        m_azulZing.store(zing ? 1 : 0, std::memory_order_release);
        return zing;
    } catch (const std::exception&) {
        return false;
    }
}

int32_t JavaAgent::checkMemoryDumpAllowed() {
    // The test also answers false when the vendor or name cannot be read, so a dump is refused
    // only on a machine that was positively recognized.
    if (!isAzulZing()) {
        return kMemoryDumpAllowed;
    }
    util::Log* log = getLog();
    if (log->isLoggable(util::Log::kWarning)) {
        log->log(util::Log::kWarning,
                 "Prevented memory dump due to Java vendor Azul Systems, Inc. (Zing VM)");
    }
    return kMemoryDumpRefused;
}

// ---- factories

agent::Controller* JavaAgent::createJavaController() {
    return new JavaController(this, getJavaConfiguration());
}

agent::communication::EventSender* JavaAgent::createEventSender() {
    JavaEventSender* sender = new JavaEventSender(this, getConfiguration());
    // Set before the sender is handed out, so the timing is in place when initEventProviders adds
    // its tasks and connects.
    sender->setTiming(m_eventSenderTiming);
    return sender;
}

NativeMethodTable JavaAgent::getNativeMethodTable(NativeClass nativeClass) {
    return getNativeMethods(nativeClass);
}

// ---- start

void JavaAgent::startAgent(JNIEnv* env) {
    // Starts the agent in one attempt: the Java side first, then sampling, then the control and
    // event channels. The whole attempt runs under m_shutdownMutex, so a shutdown on another
    // thread waits for it and finds each part either made or absent. An exception in any step ends
    // the attempt and leads to the shutdown at the end.
    util::Log* log = getLog();
    {
        util::AutoLock<util::Mutex> lock(*m_shutdownMutex);
        // The exchange stands last in the condition, so a call turned away by a stop does not use
        // up the attempt. A call that gets past it does, even if it fails later.
        if (isShuttingDown() || isStopRequested() ||
            m_startAttempted.exchange(true, std::memory_order_acq_rel)) {
            if (log->isLoggable(util::Log::kFine)) {
                log->log(util::Log::kFine,
                         "JavaAgent::startAgent(): the agent was started or shut down already");
            }
            return;
        }
        try {
            if (env == nullptr) {
                throw util::NullPointerException("JavaAgent::startAgent(): no JNI environment");
            }
            // The order matters: natives are registered before Java code that may call them, and
            // the fields and options are set before Introspection.startAgent() runs, so that it
            // can read them.
            if (areAgentClassesDefined()) {
                registerNatives(env);
                setBootstrapAgentFields(env);
                defineAgentDebugOptions(env);
                if (log->isLoggable(util::Log::kFine)) {
                    log->log(util::Log::kFine, "Calling Introspection.startAgent()");
                }
                JniUtil::callStaticMethod(this, env, kIntrospectionClass, "startAgent", "()V", 'v');
            }
            createThreadGroup(env);
            removeHeapDumpLeftovers();
            startSampling();
            // The first connects of the control and event channels end by the registration's wait budget.
            StartBound bound(*this);
            // The controller comes first because initEventProviders reads the event statistics
            // setting from its parameters.
            initController();
            initEventProviders();
            setStarted(true);
            return;
        } catch (const std::exception& e) {
            log->logFormatted(util::Log::kSevere, "Could not start agent! %s", e.what());
        }
    }
    // A start that failed leaves an agent the Collector would keep seeing registered (its instrumentation
    // channel registers again after every Collector restart) while no control or event channel ever opens and
    // no Java side runs: it shuts down instead, which logs it off from the Collector (reason 1) and ends the
    // channel's monitor, and the program runs on without it.
    log->log(util::Log::kSevere,
             "The agent could not start: it logs off from the Collector and stays inactive.");
    // Called after the block above has released m_shutdownMutex, since shutdown locks the same
    // mutex itself.
    shutdown();
}

// Binds the native functions of each class in NativeClass that the machine can find. Any exception
// is logged with the number of classes found so far and passed on as a GenericError, which makes
// startAgent give up.
void JavaAgent::registerNatives(JNIEnv* env) {
    util::Log* log = getLog();
    int32_t found = 0;
    try {
        for (int32_t index = 0; index < static_cast<int32_t>(NativeClass::kCount); ++index) {
            const NativeClass nativeClass = static_cast<NativeClass>(index);
            const char* label = getNativeClassLabel(nativeClass);
            if (log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "registerNatives for %s ...", label);
            }
            AutoJniLocalRef<jclass> type(env, env->FindClass(getNativeClassPath(nativeClass)));
            JniExceptionHelper::throwIfPending(this, env, false);
            // A missing class is passed over, with one exception: when kCicsIntrospection is
            // missing the method ends, so entries placed after it in NativeClass would not be
            // reached.
            if (type.get() == nullptr) {
                if (nativeClass == NativeClass::kCicsIntrospection) {
                    return;
                }
                continue;
            }
            ++found;
            const NativeMethodTable table = getNativeMethodTable(nativeClass);
            if (table.m_count <= 0 || table.m_methods == nullptr) {
                continue;
            }
            // JNINativeMethod takes writable texts: the table's are copied for the call.
            std::vector<std::string> texts;
            texts.reserve(static_cast<size_t>(table.m_count) * 2);
            std::vector<JNINativeMethod> methods(static_cast<size_t>(table.m_count));
            for (int32_t i = 0; i < table.m_count; ++i) {
                texts.emplace_back(table.m_methods[i].m_name);
                texts.emplace_back(table.m_methods[i].m_signature);
            }
            // Pointers into texts are taken only in this second loop, when it no longer grows; a
            // reallocation would move the strings and leave earlier pointers dangling. Method i
            // has its name at 2i and its signature at 2i + 1, so method 3 uses entries 6 and 7.
            for (int32_t i = 0; i < table.m_count; ++i) {
                methods[static_cast<size_t>(i)].name = &texts[static_cast<size_t>(i) * 2][0];
                methods[static_cast<size_t>(i)].signature = &texts[static_cast<size_t>(i) * 2 + 1][0];
                methods[static_cast<size_t>(i)].fnPtr = table.m_methods[i].m_function;
            }
            const jint result = env->RegisterNatives(type.get(), methods.data(), table.m_count);
            // Logged before the exception check, because that check may leave the loop and the
            // class label would then be missing from the log.
            if (result < 0) {
                log->logFormatted(util::Log::kWarning, "Could not register native methods of %s (%d)", label,
                                  static_cast<int>(result));
            }
            JniExceptionHelper::throwIfPending(this, env, false);
        }
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kWarning, "Could not register native methods: %s (%d)", e.what(),
                          static_cast<int>(found));
        throw util::GenericError(e.what());
    }
}

// Copies log levels, tick frequency, agent id and version into static fields of the bootstrap
// class. startAgent calls this before the Java side starts, so the values are there from the
// beginning. A missing class is logged and the start goes on without them.
void JavaAgent::setBootstrapAgentFields(JNIEnv* env) {
    util::Log* log = getLog();
    AutoJniLocalRef<jclass> type(env, env->FindClass(kBootstrapAgentClass));
    if (env->ExceptionCheck() || type.get() == nullptr) {
        log->log(util::Log::kSevere,
                 "Unable to load the class com.vantorell.diagnostics.agent.BootstrapAgent");
        // A failed FindClass leaves an exception pending, and most JNI calls may not be made until
        // it is cleared.
        env->ExceptionClear();
        return;
    }
    jclass bootstrap = type.get();
    JniUtil::setBootstrapIntField(this, env, bootstrap, "agentConsoleLogLevel", log->getConsoleLevel());
    JniUtil::setBootstrapIntField(this, env, bootstrap, "agentLogfileLogLevel", log->getFileLevel());
    JniUtil::setBootstrapLongField(this, env, bootstrap, "tickFrequency", getTimeProvider()->getFrequency());
    // Without a configuration the field is set to false.
    JniUtil::setBootstrapBooleanField(this, env, bootstrap, "enforcepci",
                                      getConfiguration() != nullptr && getConfiguration()->getEnforcePci());
    JniUtil::setBootstrapIntField(this, env, bootstrap, "agentId", static_cast<jint>(getAgentId()));
    JniUtil::setBootstrapIntField(this, env, bootstrap, "nativeAgentVersionMajor", util::getVersionMajor());
    JniUtil::setBootstrapIntField(this, env, bootstrap, "nativeAgentVersionMinor", util::getVersionMinor());
    JniUtil::setBootstrapIntField(this, env, bootstrap, "nativeAgentVersionRevision",
                                  util::getVersionRevision());
    JniUtil::setBootstrapIntField(this, env, bootstrap, "nativeAgentVersionBuild", util::getVersionBuild());
    if (log->isLoggable(util::Log::kFine)) {
        log->log(util::Log::kFine, "Properties set in bootstrap agent");
    }
}

void JavaAgent::defineAgentDebugOptions(JNIEnv* env) {
    util::Log* log = getLog();
    agent::Configuration* configuration = getConfiguration();
    if (configuration == nullptr) {
        return;
    }
    if (log->isLoggable(util::Log::kFine)) {
        log->log(util::Log::kFine, "defining agent debug options");
    }
    if (configuration->getAgentOptions() != nullptr) {
        // The env travels as an untyped pointer, which JavaAgentOptions::publishAll casts back to
        // JNIEnv, so nothing else may be passed here.
        configuration->getAgentOptions()->publishAll(env);
    }
    if (log->isLoggable(util::Log::kFine)) {
        log->log(util::Log::kFine, "defining agent debug flags");
    }
    if (configuration->getDebugFlags() != nullptr) {
        configuration->getDebugFlags()->publishAll(env);
    }
}

// Creates the Java thread group for the agent's threads unless one exists already. Any failure is
// thrown, which makes startAgent give up.
void JavaAgent::createThreadGroup(JNIEnv* env) {
    if (getThreadGroup() != nullptr) {
        return;
    }
    AutoJniLocalRef<jclass> type(env, JniUtil::findClass(this, env, "java/lang/ThreadGroup"));
    jmethodID constructor = JniUtil::getMethodID(this, env, type.get(), "<init>", "(Ljava/lang/String;)V");
    AutoJniLocalRef<jstring> name(env, env->NewStringUTF(kThreadGroupName));
    // Each JNI call that can raise an exception is followed by a check, because the next call must
    // not be made while one is pending.
    JniExceptionHelper::throwIfPending(this, env, true);
    AutoJniLocalRef<jobject> group(env, env->NewObject(type.get(), constructor, name.get()));
    JniExceptionHelper::throwIfPending(this, env, true);
    // The local reference is valid only on this thread and is released at the end of the method.
    // The global one lets other threads use the group later, as withJniEnv does when it attaches a
    // thread.
    jobject global = env->NewGlobalRef(group.get());
    if (global == nullptr) {
        // A pending Java exception is reported in preference; bad_alloc covers the case where the
        // null came without one.
        JniExceptionHelper::throwIfPending(this, env, true);
        throw std::bad_alloc();
    }
    setThreadGroup(global);
}

void JavaAgent::removeHeapDumpLeftovers() {
    // Clearing old files is not essential to the start, so an error is logged as a warning and
    // startAgent continues.
    try {
        const util::String storage = agent::getStoragePath(*getConfiguration(), getPool());
        HeapDumpFiles::removeLeftovers(storage.c_str(), getLog());
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "JavaAgent: the heap dump files left behind stay: %s",
                               e.what());
    }
}

void JavaAgent::initController() {
    agent::Controller* controller = createJavaController();
    if (controller == nullptr) {
        return;
    }
    // m_ownedController keeps the object alive while the base class holds only the raw pointer.
    // Both are set before init, so if init throws, the shutdown that follows still finds the
    // controller through getController and can end it.
    m_ownedController.reset(controller);
    setController(controller);
    controller->init();
}

void JavaAgent::initEventProviders() {
    namespace sev = technology::shared::event;
    // The sender is owned and registered before any provider is added, so that after a failure
    // further down shutdown can still reach it through getEventSender.
    std::unique_ptr<agent::communication::EventSender> created(createEventSender());
    agent::communication::EventSender* sender = created.get();
    m_ownedEventSender = std::move(created);
    setEventSender(sender);
    // Null for a sender of another type, which then goes without the Java tasks but still gets the
    // timer runnables below.
    JavaEventSender* javaSender = dynamic_cast<JavaEventSender*>(sender);

    sender->addPingRunnable(new sev::PingEventProvider(this));
    sev::registerMetricEventProviders(this, sender, false, true);
    // These tasks work with the agent's Java classes, so they are added only when those classes
    // are defined.
    if (areAgentClassesDefined() && javaSender != nullptr) {
        javaSender->addJavaTask(new MetricsTask(this));
        javaSender->addJavaTask(new ClassUnloadCleanupTask(this));
        // One provider is used in two places, as a timer runnable and by the Java task that holds
        // its pointer, so it has to live as long as that task.
        sev::DeadManSwitchEventProvider* deadManSwitch = new sev::DeadManSwitchEventProvider(this);
        sender->addTimerRunnable(deadManSwitch);
        javaSender->addJavaTask(new DeadManSwitchTask(deadManSwitch));
    }
    sender->addTimerRunnable(new sev::TransformationStatisticsEventProvider(this));
    sender->addTimerRunnable(new sev::BufferStatisticsEventProvider(this));
    // Reports the agent's sampling engine whenever one runs (it is made later, when sampling starts).
    sender->addTimerRunnable(new sev::SamplingStatisticsEventProvider(this));
    sev::RuntimeSuspensionStatisticsEventProvider* suspensions =
        new sev::RuntimeSuspensionStatisticsEventProvider(this);
    sender->addTimerRunnable(suspensions);
    // The release store makes the finished object visible to a thread that loads the pointer with
    // acquire.
    m_runtimeSuspensionStatistics.store(suspensions, std::memory_order_release);

    agent::Controller* controller = getController();
    if (controller != nullptr) {
        sender->setCaptureEventStatistics(controller->getAgentParameters()->m_eventStatisticsOn.load());
    }
    // Connecting comes last, so the providers, tasks and statistics setting are in place before
    // the channel opens.
    sender->connect(agent::Client::kReasonRegister);
}

void JavaAgent::startBackgroundMonitoring() {
    util::Log* log = getLog();
    agent::InstrumentorClient* client = getInstrumentorClient();
    // A missing client and a result other than 0 are treated alike: both end in the severe message
    // below.
    if (client != nullptr && client->startMonitor() == 0) {
        if (log->isLoggable(util::Log::kFine)) {
            log->log(util::Log::kFine, "Background monitoring of instrumentation channel started");
        }
        return;
    }
    log->log(util::Log::kSevere, "Unable to start background monitoring of instrumentation channel");
}

// ---- shut-down

void JavaAgent::shutdown() {
    util::Log* log = getLog();
    if (isShuttingDown()) {
        // Shut down already: nothing is touched (the channels may be gone).
        return;
    }
    // Without the mutex: a start that waits for the Collector under it is released at once.
    beginStop();
    {
        util::AutoLock<util::Mutex> lock(*m_shutdownMutex);
        // Tested again because two callers may both have passed the first test; the one that gets
        // the mutex second must not stop everything again.
        if (isShuttingDown()) {
            return;
        }
        // From here on writeStackTrace writes empty traces and startAgent turns callers away,
        // while the threads below are still coming to an end.
        setShuttingDown();
        agent::InstrumentorClient* client = getInstrumentorClient();
        // The monitor, the sampling thread, the controller thread and the event sender's timer threads are
        // all told to end before any is joined: they end side by side instead of one after the other.
        agent::Controller* controller = getController();
        // The client, the controller and the sender are each tested for null, because a start that
        // failed early leads here before all of them exist.
        agent::communication::EventSender* sender = getEventSender();
        if (client != nullptr) {
            client->requestMonitorStop();
        }
        requestSamplingStop();
        if (controller != nullptr) {
            controller->requestStop();
        }
        if (sender != nullptr) {
            sender->requestTimerStop();
        }
        // From here each part is waited for in turn. The total wait is close to that of the
        // slowest thread, since all of them were told to stop above.
        if (client != nullptr) {
            client->stopMonitor();
        }
        stopSampling();
        if (controller != nullptr) {
            log->log(util::Log::kInfo, "Shutting down Controller");
            controller->shutdown();
        }
        if (sender != nullptr) {
            log->log(util::Log::kInfo, "Shutting down EventSender");
            sender->shutdown();
        }
        if (client != nullptr) {
            // The unload notices of classes freed since the class unload task's last pass (its thread ended
            // with the event sender's) go out with the log-off.
            processUnloadedClasses();
            log->log(util::Log::kInfo, "Shutting down Instrumentor");
            // A failed log-off is only logged, so the metrics are stopped and the shutdown
            // completes even when the Collector cannot be reached.
            if (client->logOff(agent::InstrumentorClient::kLogOffShutdown, false, true, false) != 0) {
                log->logFormatted(util::Log::kWarning, "%s", client->getLastError().what());
                log->log(util::Log::kWarning, "Unable to log off from server");
            }
        }
        stopMetrics();
    }
    log->log(util::Log::kInfo, "Shutdown successful");
}

// ---- thread dump and instrumentation switch

bool JavaAgent::withJniEnv(const std::function<void(JNIEnv*)>& body) {
    // Runs body on the calling thread with a valid JNIEnv. The result is false only when there is
    // no Java machine, and body has not run then; exceptions from body pass through to the caller.
    JavaVM* vm = getJavaVM();
    if (vm == nullptr) {
        return false;
    }
    JNIEnv* current = findJniEnv();
    // A thread that is attached already keeps its attachment: detaching it afterwards would take
    // the JNIEnv away from the code that called this method.
    if (current != nullptr) {
        body(current);
        return true;
    }
    // Detached again when the block ends, whichever way.
    AutoJniAttach attachment(vm, kShortAttachThreadName, getThreadGroup());
    body(attachment.getEnv());
    return true;
}

void JavaAgent::createThreadDump(bool suspend) {
    util::Log* log = getLog();
    // While this is set, isSuspended reports kSuspendedByThreadDump. Exceptions from the dump are
    // caught and logged below, so the flag is cleared again after a failure too.
    setThreadDumpRunning(true);
    try {
        const bool ran = withJniEnv([this, log, suspend](JNIEnv* env) {
            // The local references made during the dump are released together by PopLocalFrame at
            // the end. The inner handlers log and do not rethrow, so that call is still reached
            // after an error. If the push itself fails there is no frame to pop, and the exception
            // leaves at once.
            if (env->PushLocalFrame(1) != 0) {
                env->ExceptionClear();
                throw JniError("Could not create local frame for JNI references");
            }
            if (log->isLoggable(util::Log::kFine)) {
                log->log(util::Log::kFine, "JniAgent::createThreadDump() ... start creating dump.");
            }
            // Thread starts and ends wait while the threads are read, unless the thread support guards the
            // records it reads itself (never across a suspension); the channel is connected before, so a
            // slow Collector never holds them up, and a thread support that keeps nothing of the records
            // lets them go on while the dump is sent (one that reads them while it writes them, once it let
            // the threads go: what it wrote is then sent from memory).
            bool locked = false;
            try {
                agent::thread::ThreadDumpClient client(this, getConfiguration());
                if (client.connect(agent::Client::kReasonRegister) != 0) {
                    // Logged as below: the description of the failure, never a platform text for the
                    // agent's own status.
                    throw util::GenericError(client.describeConnectFailure().c_str());
                }
                agent::thread::Thread* threads = getThread();
                if (threads == nullptr || !threads->guardsOwnRecords()) {
                    lockThreads();
                    locked = true;
                }
                // Both callbacks share locked by reference. The first lets the threads go early,
                // but only if the thread support is detached after collecting; the second releases
                // them if they are still held. Whichever unlocks also clears the flag, so the lock
                // is never released twice.
                agent::thread::Thread::createThreadDump(
                    this, env, &client, threads, !suspend,
                    [&] {
                        if (locked && threads != nullptr && threads->isDetachedAfterCollect()) {
                            unlockThreads();
                            locked = false;
                        }
                    },
                    [&] {
                        if (locked) {
                            unlockThreads();
                            locked = false;
                        }
                    });
                if (log->isLoggable(util::Log::kFine)) {
                    log->log(util::Log::kFine, "JniAgent::createThreadDump() ... dump finished.");
                }
            } catch (const util::ConnectionError& e) {
                log->logFormatted(util::Log::kSevere, "Error while sending thread dump ... info:<%s>",
                                  e.what());
            } catch (const std::exception& e) {
                log->logFormatted(util::Log::kWarning, "createThreadDump() ... %s", e.what());
            }
            // Still true when an exception came after lockThreads and before a callback released
            // the threads; without this they would stay blocked.
            if (locked) {
                unlockThreads();
            }
            env->PopLocalFrame(nullptr);
        });
        if (!ran) {
            log->log(util::Log::kSevere, "Unable to get the JNI Env. Return value was: -1");
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    setThreadDumpRunning(false);
}

bool JavaAgent::isSuspended(int32_t* reason) {
    // A running dump takes precedence over whatever the base class would report. reason may be
    // null when the caller only wants the yes or no.
    if (isThreadDumpRunning()) {
        if (reason != nullptr) {
            *reason = kSuspendedByThreadDump;
        }
        return true;
    }
    return shared::SharedAgent::isSuspended(reason);
}

void JavaAgent::setInstrumentationState(int32_t state) {
    if (state == kInstrumentationEnabled) {
        // Refused by the base agent: the Java side and the registry stay as they are.
        shared::SharedAgent::setInstrumentationState(state);
        return;
    }
    // Every state other than kInstrumentationEnabled switches off, in three steps: the Java field,
    // the native state, then the class registry. The Java field is touched only when the agent's
    // classes are defined, since it belongs to one of them.
    if (areAgentClassesDefined()) {
        try {
            withJniEnv([this](JNIEnv* env) {
                jvalue off;
                off.z = JNI_FALSE;
                JniUtil::setStaticField(this, env, kAgentClass, "instrumentationEnabled", "Z", 'z', off);
            });
        } catch (const std::exception& e) {
            getLog()->logFormatted(util::Log::kWarning,
                                   "JavaAgent::setInstrumentationState(): Agent.instrumentationEnabled not "
                                   "cleared: %s",
                                   e.what());
        }
    }
    // Also reached when the Java field could not be cleared, so a failure on the Java side does
    // not keep the native state from changing.
    shared::SharedAgent::setInstrumentationState(state);
    shared::LoadedClasses* registry = getLoadedClasses();
    if (registry != nullptr) {
        // Other threads may be using the registry, so it is emptied under its own lock; a missing
        // registry leaves nothing to clear.
        shared::LoadedClasses::AutoLock lock(registry);
        registry->clear();
    }
}

// ---- option publishing

bool JavaAgent::publishAgentOption(JNIEnv* env, const util::String& name, const util::String& value,
                                   int32_t kind) {
    // Any kind other than kAgentOptions is treated as a debug flag.
    const char* className = kind == kAgentOptions ? kAgentOptionsClass : kDebugFlagsClass;
    try {
        // With no usable env the option is not delivered and the result is false. Errors in the
        // call below give the same result, with a severe log entry, so a caller has only the
        // result to test.
        JNIEnv* current = getJniEnv(&env);
        if (current == nullptr) {
            return false;
        }
        // Options are standard UTF-8 (the command line, the Collector); the VM takes its own form.
        AutoJniString javaName(this, current, toModifiedUtf8(name.c_str()).c_str());
        AutoJniString javaValue(this, current, toModifiedUtf8(value.c_str()).c_str());
        JniUtil::callStaticMethod(this, current, className, kPublishAgentOptionMethod,
                                  kPublishAgentOptionSignature, 'v', javaName.getJavaString(),
                                  javaValue.getJavaString());
        return true;
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kSevere, "[AgentOptions] Unable to invoke %s.%s%s: %s", className,
                               kPublishAgentOptionMethod, kPublishAgentOptionSignature, e.what());
        return false;
    }
}

// Lets the Java side import its deprecated system properties. A failure is logged and not thrown,
// so JavaAgentOptions::publishAll goes on to publish the recorded options.
void JavaAgent::initAgentOptionsWithDeprecatedSystemProperties(JNIEnv* env) {
    try {
        JNIEnv* current = getJniEnv(&env);
        if (current == nullptr) {
            return;
        }
        JniUtil::callStaticMethod(this, current, kAgentOptionsClass, kInitDeprecatedMethod, "()V", 'v');
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kSevere, "[AgentOptions] Unable to invoke %s.%s%s: %s",
                               kAgentOptionsClass, kInitDeprecatedMethod, "()V", e.what());
    }
}

// ---- services of the running agent

util::String JavaAgent::getAgentProperty(const char* name) {
    // Searches three sources and returns the first hit: the agent's own properties, then the
    // environment's, then the build's. A key present in the first two therefore gets the agent's
    // value. A null name gives an empty text.
    if (name == nullptr) {
        return util::String();
    }
    const util::String key(name);
    util::String value;
    if (getAgentProperties()->get(key, value)) {
        return value;
    }
    util::Properties* environment = getEnvironment()->getProperties();
    if (environment != nullptr && environment->get(key, value)) {
        return value;
    }
    return getBuildProperty(name);
}

bool JavaAgent::isInstrumentorConnected() {
    agent::InstrumentorClient* client = getInstrumentorClient();
    return client != nullptr && client->isConnectedLocked();
}

void JavaAgent::setApiStringData(const uint8_t* bytes, int32_t length) {
    // A null pointer or a length of zero or less leaves the data stored earlier in place; it does
    // not clear them.
    if (bytes == nullptr || length <= 0) {
        return;
    }
    try {
        // Copied before the lock is taken, so a failed allocation changes nothing and the recovery
        // information is locked only for the handover.
        std::unique_ptr<util::Bin> copy(new util::Bin(bytes, static_cast<unsigned>(length)));
        shared::RecoveryInformation* recovery = getRecoveryInformation();
        util::AutoLock<util::Mutex> lock(recovery->getMutex());
        // release gives the copy to the recovery information, so the unique_ptr no longer frees
        // it, and the caller's bytes are not needed after this method returns.
        recovery->setApiStringData(copy.release());
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
}

// Callers pass their own __LINE__, so the logged position is the place of the handler and not of
// the throw.
void JavaAgent::logCaught(int line, const std::exception& caught) {
    getLog()->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                           caught.what());
}

}  // namespace java
}  // namespace technology
