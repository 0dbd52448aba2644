// The class road under JVMPI: the class-load hook offers every class to the Collector and files the
// transformed ones in the loaded-class registry; the class load and unload events keep the class counts,
// the agent's own method ids and the registry.

#include <memory>
#include <new>

#include "agent/DebugFlags.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/ClassTransformation.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/shared/ClassInfo.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmpi {

namespace {

// A class record not (yet) filed in the registry: its names go back to the agent's string cache.
struct UnfiledRecord {
    agent::BaseAgent* agent;
    void operator()(shared::ClassInfo* record) const {
        record->release(agent);
        delete record;
    }
};

}  // namespace

void JvmpiAgent::Event_ClassLoadHook(JNIEnv*, JVMPI_Event& event) {
    auto& hook = event.u.classLoadHook;
    // The class stays as the VM handed it unless a transformation replaces it.
    hook.newClassData = hook.classData;
    hook.newClassDataLen = hook.classDataLen;
    util::Log* log = getLog();
    try {
        if (getInstrumentationState() != kInstrumentationEnabled) {
            return;
        }
        JavaInstrumentorClient* client = getJavaInstrumentorClient();
        if (client == nullptr || !client->isConnected()) {
            if (!isShuttingDown() && claimNotConnectedWarning()) {
                log->log(util::Log::kWarning,
                         "Could not instrument class because instrumentor channel is not connected. "
                         "Instrumentation might not be complete.");
            }
            log->log(util::Log::kFine, "Skipped class from instrumentation (not connected)");
            return;
        }
        JavaConfiguration* configuration = getJavaConfiguration();
        if (configuration == nullptr || hook.classData == nullptr || hook.classDataLen <= 0) {
            return;
        }
        const int64_t start = getTimeProvider()->getTicks();
        const agent::DebugFlags* flags = static_cast<agent::Configuration*>(configuration)->getDebugFlags();
        ByteCodeParser parser(log);
        const bool parsed = parser.parse(hook.classData, hook.classDataLen,
                                         flags != nullptr && flags->debugAllowJava8Native.get());
        bool instrument = parsed;
        if (parsed) {
            ClassExclusions* exclusions = getClassExclusions();
            instrument = exclusions == nullptr ||
                         !exclusions->isClassExcluded(parser.getClassName(), parser.getSuperClassName(), 0, nullptr);
        }
        if (!parsed || parser.hasError()) {
            const util::String name = parser.getClassName();
            log->logFormatted(util::Log::kWarning, "Error during parsing of java bytecode: %s (class %s)",
                              parser.getErrorMessage().c_str(), name.isEmpty() ? "<unknown>" : name.c_str());
            return;
        }
        if (configuration->getExcludeClasses() && !instrument) {
            if (log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "%s excluded from transformation",
                                  parser.getClassName().c_str());
            }
            getCallStatistics().add(getTimeProvider()->getTicks() - start);
            return;
        }
        {
            util::AutoLock<util::Mutex> lock(getAgentDataLock());
            transformLoadedClass(parser, event);
        }
        getCallStatistics().add(getTimeProvider()->getTicks() - start);
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ClassLoadHook");
    }
}

void JvmpiAgent::transformLoadedClass(const ByteCodeParser& parser, JVMPI_Event& event) {
    auto& hook = event.u.classLoadHook;
    util::Log* log = getLog();
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    JavaConfiguration* configuration = getJavaConfiguration();
    const int32_t loaderId = m_jvmpiLoadedClasses->incrementCollisionCount(parser.getClassName().c_str());
    ClassTransformation transformation(*this, *client, *configuration, *this);
    TransformationResult exchange;
    int32_t newLength = hook.classDataLen;
    unsigned char* newBytes = hook.classData;
    std::unique_ptr<shared::ClassInfo, UnfiledRecord> record(
        transformation.transformClass(loaderId, &newLength, &newBytes, hook.mallocF, nullptr,
                                      ClassTransformation::kAllocateWithFunction, parser, exchange),
        UnfiledRecord{this});
    // New bytes belong to the VM now (made with its allocation function): they go out whatever follows.
    hook.newClassData = newBytes;
    hook.newClassDataLen = newLength;
    if (record == nullptr) {
        client->notifyUntrackedClassLoad();
        return;
    }
    if (!exchange.additionalClasses.empty()) {
        log->log(util::Log::kWarning, "Additional agent classes requested, but not supported for JVMPI");
        for (const util::String& name : exchange.additionalClasses) {
            log->logFormatted(util::Log::kFine, "Additional agent class %s", name.c_str());
        }
    }
    shared::LoadedClasses::AutoLock lock(m_jvmpiLoadedClasses);
    if (m_jvmpiLoadedClasses->addClass(record.get()) >= 0) {
        // Filed: the registry owns it.
        record.release();
    }
}

void JvmpiAgent::Event_ClassLoad(JNIEnv*, bool requested, const JVMPI_Event& event) {
    try {
        if (getInstrumentationState() != kInstrumentationEnabled) {
            return;
        }
        if (requested) {
            m_requestedEvent->answerClassLoad(event);
            return;
        }
        const auto& loaded = event.u.classLoad;
        util::Log* log = getLog();
        if (log->isLoggable(util::Log::kFinest)) {
            log->logFormatted(util::Log::kFinest, "class load: %s",
                              loaded.className != nullptr ? loaded.className : "(null)");
        }
        countClassLoad();
        if (isAgentClassName(loaded.className) && loaded.methods != nullptr) {
            for (jint index = 0; index < loaded.numMethods; ++index) {
                addAgentMethodId(loaded.methods[index].methodId);
            }
        }
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ClassLoad");
    }
}

void JvmpiAgent::Event_ClassUnload(JNIEnv*, jobjectID classId) {
    try {
        const JavaConfiguration* configuration = getJavaConfiguration();
        if (getInstrumentationState() != kInstrumentationEnabled || configuration == nullptr ||
            configuration->getClassUnloading() == 0 || isParallelCollector()) {
            return;
        }
        JvmpiClassLoadEventResponse response;
        {
            util::AutoLock<util::Mutex> lock(getAgentDataLock());
            countClassUnload();
            m_requestedEvent->requestClassLoad(getJvmpi(), classId, response);
        }
        // A failed request leaves the name empty: nothing is removed.
        if (!response.getClassName().isEmpty()) {
            m_jvmpiLoadedClasses->removeClass(response.getClassName().c_str());
        }
    } catch (const std::bad_alloc&) {
        logOutOfMemory("Event_ClassUnload");
    }
}

// ---- where the registry reports unloads: the Java instrumentation channel

int32_t JvmpiAgent::unloadClass(const shared::ClassInfo* info) {
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    return client != nullptr ? client->unloadClass(info) : JavaInstrumentorClient::kStatusNotSent;
}

int32_t JvmpiAgent::notifyUntrackedClassUnload() {
    JavaInstrumentorClient* client = getJavaInstrumentorClient();
    return client != nullptr ? client->notifyUntrackedClassUnload() : JavaInstrumentorClient::kStatusNotSent;
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
