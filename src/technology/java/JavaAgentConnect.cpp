// The Java agent's registration with the Collector and the definition of its own Java classes.

#include <apr_time.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "agent/AgentClassCache.h"
#include "agent/Client.h"
#include "agent/DebugFlags.h"
#include "agent/EndPoint.h"
#include "agent/InstrumentorClient.h"
#include "agent/LoadBalancingClient.h"
#include "technology/java/AgentClassOrder.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/ModifiedUtf8.h"
#include "util/Bin.h"
#include "util/Deadline.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Platform.h"
#include "util/Version.h"

namespace technology {
namespace java {

namespace {

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

int64_t JavaAgent::ConnectClock::now() {
    return util::Deadline::now();
}

bool JavaAgent::ConnectClock::sleep(agent::BaseAgent& agent, int64_t micros) {
    return agent.sleepUnlessStopping(micros);
}

JavaAgent::StartBound::StartBound(JavaAgent& agent) : m_agent(agent) {
    m_agent.setStartDeadline(util::Deadline::in(
        std::max<int64_t>(m_agent.registrationWait(), agent::InstrumentorClient::kMinimumRegistrationWait)));
}

void JavaAgent::StartBound::keepOneAttempt() {
    m_agent.keepStartAttempt(agent::InstrumentorClient::kMinimumRegistrationWait);
}

JavaAgent::StartBound::~StartBound() {
    m_agent.setStartDeadline(util::Deadline());
}

int64_t JavaAgent::registrationWait() const {
    const JavaConfiguration* configuration = m_javaConfiguration.get();
    return waitBudget(configuration != nullptr ? configuration->getWait() : 0, util::isWaitConsumedSet(),
                      util::getWaitConsumed());
}

JavaAgent::ConnectClock& JavaAgent::connectClock() {
    static ConnectClock wallClock;
    return m_connectClock != nullptr ? *m_connectClock : wallClock;
}

bool JavaAgent::isJavaAgentDebug() const {
    const agent::DebugFlags* flags =
        m_javaConfiguration != nullptr ? m_javaConfiguration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugJavaAgentNative.get();
}

int64_t JavaAgent::waitBudget(int64_t wait, bool consumedSet, int64_t consumed) {
    if (wait <= 0) {
        return 0;
    }
    if (!consumedSet || consumed <= 0) {
        return wait;
    }
    return wait > consumed ? wait - consumed : 0;
}

void* JavaAgent::preallocateHeap(util::Log* log, const HeapAllocator& allocate) {
    for (uint32_t megabytes = kPreallocateLargestMiB; megabytes >= kPreallocateSmallestMiB;
         megabytes -= kPreallocateStepMiB) {
        try {
            std::free(allocate(static_cast<size_t>(megabytes) * kMiB));
            void* kept = allocate(static_cast<size_t>(megabytes - kPreallocateSlackMiB) * kMiB);
            if (log != nullptr && log->isLoggable(util::Log::kInfo)) {
                log->logFormatted(util::Log::kInfo, "Preallocated %uMB of continuous heap",
                                  static_cast<unsigned>(megabytes - kPreallocateSlackMiB));
            }
            return kept;
        } catch (const std::bad_alloc&) {
            // the next smaller size
        }
    }
    if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
        log->log(util::Log::kWarning, "Preallocation of heap failed");
    }
    return nullptr;
}

int32_t JavaAgent::registerUntil(agent::Client& client, int64_t deadline) {
    ConnectClock& clock = connectClock();
    util::String loggedError;
    for (;;) {
        const int32_t status = client.connect(agent::Client::kReasonRegister);
        client.logRegistrationProtocolError(status, loggedError);
        if (status == 0 || status == kConnectDeclined || !client.isRetryAllowed() || isStopRequested()) {
            return status;
        }
        const int64_t now = clock.now();
        if (now >= deadline) {
            return status;
        }
        // Never past the deadline: what is left of the budget when that is less than the usual pause.
        const int64_t pause =
            status == kConnectRefused ? m_connectTiming.m_refusedRetry : m_connectTiming.m_otherRetry;
        if (!clock.sleep(*this, std::min(pause, deadline - now))) {
            return status;
        }
    }
}

JavaInstrumentorClient* JavaAgent::createJavaInstrumentorClient() {
    return new JavaInstrumentorClient(this, getConfiguration(), this);
}

void JavaAgent::addExclusions(const char* rules) {
    ClassExclusions* exclusions = m_classExclusions.get();
    if (exclusions == nullptr || rules == nullptr) {
        getLog()->logFormatted(util::Log::kWarning, "Could not set exclusions: %s",
                               rules != nullptr ? rules : "(null)");
        return;
    }
    exclusions->addExclusions(rules);
}

bool JavaAgent::addAgentClassBytes(const util::String& name, const util::Bin& bytes) {
    return m_agentClassMap.addAgentClassBytes(name, bytes);
}

bool JavaAgent::connectToCollector() {
    JavaConfiguration* configuration = m_javaConfiguration.get();
    if (configuration == nullptr) {
        return false;
    }
    util::Log* log = getLog();
    if (m_javaInstrumentorClient == nullptr) {
        m_javaInstrumentorClient.reset(createJavaInstrumentorClient());
        setInstrumentorClient(m_javaInstrumentorClient.get());
    }
    JavaInstrumentorClient* client = m_javaInstrumentorClient.get();
    if (client == nullptr) {
        return false;
    }
    // The preallocated block is given back when this function returns, whichever way.
    std::unique_ptr<void, void (*)(void*)> reserve(nullptr, &std::free);
    if (configuration->getPreallocateHeap()) {
        reserve.reset(preallocateHeap(log, [](size_t size) { return util::checkedMalloc(size); }));
    }
    const int64_t budget = registrationWait();
    ConnectClock& clock = connectClock();
    const int64_t start = clock.now();
    if (log->isLoggable(util::Log::kInfo)) {
        log->logFormatted(util::Log::kInfo, "Trying to connect to Server/Collector for up to %lld seconds",
                          static_cast<long long>(budget / 1000000));
    }
    int32_t status = 0;
    {
        // Every exchange of the registration (the load-balancing request, each handshake) ends by the wait
        // budget, whatever the Collector does; the download that follows has its own exchange's deadline.
        StartBound bound(*this);
        {
            // Asked once for the Collector list; its answer is not needed here.
            agent::LoadBalancingClient balancing(this);
            balancing.requestConfiguration(true);
        }
        // A load-balancing request that used up the budget still leaves the registration its one attempt.
        bound.keepOneAttempt();
        status = registerUntil(*client, start + budget);
    }
    reserve.reset();
    const agent::EndPoint collector = configuration->getCollector();
    if (status != 0) {
        log->logFormatted(util::Log::kSevere, "%s", client->getLastError().what());
        log->logFormatted(
            util::Log::kWarning,
            "Unable to register with Server/Collector %s:%i, CONTINUING WITHOUT INSTRUMENTATION.",
            collector.m_host.c_str(), static_cast<int>(collector.m_port));
        return false;
    }
    if (log->isLoggable(util::Log::kFine)) {
        log->logFormatted(util::Log::kFine, "Native Agent registered with Server %s:%i",
                          collector.m_host.c_str(), static_cast<int>(collector.m_port));
    }
    if (client->requestAgentClasses() != 0) {
        log->logFormatted(util::Log::kSevere, "%s", client->getLastError().what());
        log->log(util::Log::kWarning, "Unable to load agent classes from server");
        return false;
    }
    if (log->isLoggable(util::Log::kFine)) {
        log->log(util::Log::kFine, "Agent class caching completed");
    }
    return true;
}

// ---- the agent's own classes

bool JavaAgent::defineAgentClasses(JNIEnv* env) {
    util::Log* log = getLog();
    if (env == nullptr || getInstrumentationState() == kInstrumentationNoCollector) {
        return false;
    }
    JavaInstrumentorClient* client = m_javaInstrumentorClient.get();
    agent::AgentClassCache* cache = client != nullptr ? client->getAgentClassCache() : nullptr;
    if (cache == nullptr) {
        log->log(util::Log::kInfo, "Agent class cache is not available");
        return false;
    }
    const int32_t count = cache->getCount();
    if (count == 0) {
        log->log(util::Log::kWarning, "No agent classes to define.");
        cache->clear();
        return true;
    }
    const bool debug = isJavaAgentDebug() && log->isLoggable(util::Log::kDebug);
    std::vector<bool> defined(static_cast<size_t>(count), false);
    int32_t remaining = count;
    // Super classes and interfaces first: the first pass defines them all. A further pass only runs after a
    // failure, and a pass that defines nothing ends the passes: a further one would fail the same way.
    const std::vector<int32_t> order = agentClassDefinitionOrder(*cache);
    for (int32_t pass = 0; pass < count && remaining > 0; ++pass) {
        int32_t definedInPass = 0;
        for (int32_t i : order) {
            if (defined[static_cast<size_t>(i)]) {
                continue;
            }
            // The VM's form of the name goes to the VM; the log shows it in standard UTF-8.
            const char* name = cache->getName(i).c_str();
            const StandardUtf8Text shown(name);
            const util::Bin* bytes = cache->getBytes(i);
            const int32_t length = bytes != nullptr ? static_cast<int32_t>(bytes->getLength()) : 0;
            if (debug) {
                log->logFormatted(util::Log::kDebug, "Defining agent class '%s' of size %i", shown.get(),
                                  static_cast<int>(length));
            }
            if (length <= 0) {
                // Downloaded without bytes: nothing to define.
                continue;
            }
            AutoJniLocalRef<jclass> type(
                env,
                defineClass(env, name, nullptr, reinterpret_cast<const uint8_t*>(bytes->getData()), length));
            AutoJniLocalRef<jthrowable> failure(env, env->ExceptionOccurred());
            if (failure.get() != nullptr || type.get() == nullptr) {
                env->ExceptionClear();
                if (debug) {
                    util::String text("unknown error");
                    if (failure.get() != nullptr) {
                        JniExceptionHelper::throwableToString(this, env, failure.get(), text);
                    }
                    log->logFormatted(util::Log::kDebug, "Agent class '%s' cannot be defined: %s",
                                      shown.get(), StandardUtf8Text(text.c_str()).get());
                }
                continue;
            }
            defined[static_cast<size_t>(i)] = true;
            --remaining;
            ++definedInPass;
            if (debug) {
                log->logFormatted(util::Log::kDebug, "Successfully defined agent class '%s'", shown.get());
            }
        }
        if (definedInPass == 0) {
            break;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        if (!defined[static_cast<size_t>(i)]) {
            log->logFormatted(util::Log::kSevere, "Agent class '%s' cannot be defined.",
                              StandardUtf8Text(cache->getName(i).c_str()).get());
        }
    }
    if (remaining == 0) {
        log->log(util::Log::kInfo, "Agent classes defined successfully");
    } else {
        log->log(util::Log::kSevere, "There have been errors while defining the agent classes.");
    }
    cache->clear();
    return remaining == 0;
}

bool JavaAgent::defineAgentClassByName(JNIEnv* env, jobject loader, const char* name) {
    std::shared_ptr<const util::Bin> bytes =
        name != nullptr ? m_agentClassMap.find(util::String(name)) : std::shared_ptr<const util::Bin>();
    if (bytes == nullptr) {
        getLog()->logFormatted(util::Log::kWarning, "Agent class '%s' cannot be found",
                               name != nullptr ? StandardUtf8Text(name).get() : "(null)");
        return false;
    }
    return defineAgentClass(env, loader, name, reinterpret_cast<const uint8_t*>(bytes->getData()),
                            static_cast<int32_t>(bytes->getLength()));
}

bool JavaAgent::isAgentClassName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const size_t length = std::strlen(kAgentPackage);
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i] == '.' ? '/' : name[i];
        if (c != kAgentPackage[i]) {
            return false;
        }
    }
    return true;
}

bool JavaAgent::isAgentClassSignature(const char* signature) {
    return signature != nullptr &&
           std::strncmp(signature, kAgentSignaturePrefix, std::strlen(kAgentSignaturePrefix)) == 0;
}

JavaAgent::DefineClassWithSource JavaAgent::lookUpDefineClassWithSource() {
    const int32_t state = m_defineWithSourceState.load(std::memory_order_acquire);
    if (state != 0) {
        return state > 0 ? m_defineWithSource.load(std::memory_order_acquire) : nullptr;
    }
    DefineClassWithSource function =
        reinterpret_cast<DefineClassWithSource>(dlsym(RTLD_DEFAULT, "JVM_DefineClassWithSource"));
    m_defineWithSource.store(function, std::memory_order_release);
    int32_t expected = 0;
    if (m_defineWithSourceState.compare_exchange_strong(expected, function != nullptr ? 1 : -1,
                                                        std::memory_order_acq_rel)) {
        util::Log* log = getLog();
        if (log->isLoggable(util::Log::kFine)) {
            log->log(util::Log::kFine, function != nullptr
                                           ? "Resolved JVM_DefineClassWithSource dynamically"
                                           : "Could not resolve JVM_DefineClassWithSource dynamically");
        }
    }
    return function;
}

jclass JavaAgent::defineClass(JNIEnv* env, const char* name, jobject loader, const uint8_t* bytes,
                              int32_t length) {
    const util::String& vendor = getVmVendor();
    if ((isVerbose() || isTraceClassLoading()) && getJavaVersionClass() == kJavaVersion5 &&
        (vendor.equals("Sun Microsystems Inc.") || vendor.equals("Oracle Corporation"))) {
        DefineClassWithSource withSource = lookUpDefineClassWithSource();
        if (withSource != nullptr) {
            return withSource(env, name, loader, reinterpret_cast<const jbyte*>(bytes), length, nullptr,
                              kDefineClassSource);
        }
    }
    return env->DefineClass(name, loader, reinterpret_cast<const jbyte*>(bytes), length);
}

bool JavaAgent::defineAgentClass(JNIEnv* env, jobject loader, const char* name, const uint8_t* bytes,
                                 int32_t length) {
    util::Log* log = getLog();
    const bool debug = isJavaAgentDebug() && log->isLoggable(util::Log::kDebug);
    const char* shownName = name != nullptr ? name : "(null)";
    // The loader's class name, asked only for the lines that show it.
    const auto loaderName = [&]() -> util::String {
        if (loader == nullptr) {
            return util::String("bootstrap");
        }
        try {
            return JniUtil::getClassName(this, env, loader);
        } catch (const std::exception&) {
            return util::String("unknown");
        }
    };
    try {
        if (debug) {
            log->logFormatted(util::Log::kDebug, "Defining Agent class '%s' for ClassLoader %p (%s)",
                              shownName, static_cast<void*>(loader), loaderName().c_str());
        }
        if (env == nullptr || name == nullptr || bytes == nullptr || length <= 0) {
            throw util::NullPointerException("JavaAgent::defineAgentClass(): no class to define");
        }
        AutoJniLocalRef<jclass> defined(env, defineClass(env, name, loader, bytes, length));
        JniExceptionHelper::throwIfPending(this, env, false);
        return true;
    } catch (const JniExceptionHelper::JniException& e) {
        const char* text = e.what();
        if (std::strstr(text, "duplicate class definition") != nullptr ||
            std::strstr(text, "violates loader constraints") != nullptr ||
            std::strstr(text, "already defined in loader") != nullptr) {
            if (debug) {
                log->logFormatted(util::Log::kDebug, "Agent class '%s' already defined for ClassLoader %p",
                                  shownName, static_cast<void*>(loader));
            }
            return true;
        } else if (std::strstr(text, "java.lang.NoClassDefFoundError") != nullptr &&
                   std::strstr(text, shownName) != nullptr) {
            if (debug) {
                log->logFormatted(util::Log::kDebug,
                                  "Agent class '%s' probably already defined for ClassLoader %p", shownName,
                                  static_cast<void*>(loader));
            }
            return true;
        } else {
            log->logFormatted(util::Log::kWarning,
                              "Exception defining Agent class '%s' for ClassLoader %p (%s): %s", shownName,
                              static_cast<void*>(loader), loaderName().c_str(), text);
        }
    } catch (const std::exception& e) {
        if (env != nullptr) {
            JniUtil::clearPendingException(env);
        }
        log->logFormatted(util::Log::kWarning,
                          "Exception defining Agent class '%s' for ClassLoader %p (%s): %s", shownName,
                          static_cast<void*>(loader), loaderName().c_str(), e.what());
    }
    return false;
}

}  // namespace java
}  // namespace technology
