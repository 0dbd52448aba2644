#include "agent/Agent.h"

#include <cstdarg>
#include <memory>

#include "agent/IADKInstrumentorClient.h"
#include "agent/MethodInfo.h"
#include "agent/SubAgentInfo.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"

namespace agent {

namespace {

void logAt(util::Log* log, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

void logAt(util::Log* log, int32_t level, const char* format, ...) {
    if (log == nullptr || !log->isLoggable(level)) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    log->logV(level, format, arguments);
    va_end(arguments);
}

}  // namespace

Agent::Agent(const char* technologyName, int32_t agentType, const char* subTechnology, util::Log* log)
    : BaseAgent(agentType, log),
      m_technologyName(technologyName),
      m_subTechnology(subTechnology),
      m_methodIds(new MethodIdMap(getPool(), util::String(kMethodIdMapName), true)),
      m_subAgents(nullptr),
      m_subAgentRecoveryPending(false) {
    try {
        m_subAgents = new SubAgentMap(getPool(), util::String(kSubAgentMapName), true);
        std::unique_ptr<SubAgentInfo> master(new SubAgentInfo(this, kMasterSubAgentId));
        m_subAgents->put(kMasterSubAgentId, master.get());
        master.release();
    } catch (...) {
        delete m_subAgents;
        delete m_methodIds;
        throw;
    }
}

Agent::~Agent() {
    {
        util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
        for (auto& entry : *m_subAgents) {
            delete entry.getValue();
        }
    }
    delete m_subAgents;
    {
        util::AutoLock<util::Mutex> lock(m_methodIds->getMutex());
        for (auto& entry : *m_methodIds) {
            delete entry.getValue();
        }
    }
    delete m_methodIds;
}

InstrumentorClient* Agent::createInstrumentorClient() {
    Configuration* configuration = getConfiguration();
    return configuration != nullptr ? new IADKInstrumentorClient(this, configuration) : nullptr;
}

bool Agent::isSubAgentLogFile(const char*) {
    return false;
}

Agent::ControllerClient::ControllerClient(BaseAgent* agent, Configuration* configuration, Controller* controller,
                                          Agent* keptAgent)
    : agent::ControllerClient(agent, configuration, controller), m_keptAgent(keptAgent) {}

Agent::ControllerClient::~ControllerClient() = default;

bool Agent::ControllerClient::isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName,
                                             bool allProcesses) {
    if (agent::ControllerClient::isAgentLogFile(entry, baseName, allProcesses)) {
        return true;
    }
    return m_keptAgent == nullptr || (entry.name != nullptr && m_keptAgent->isSubAgentLogFile(entry.name));
}

bool Agent::addMethodInfo(int32_t id, MethodInfo* record) {
    if (record == nullptr) {
        return false;
    }
    if (!m_methodIds->putIfAbsent(id, record)) {
        delete record;
        return false;
    }
    return true;
}

util::Counter* Agent::registerCounter(int32_t subAgentId, int32_t counterId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = nullptr;
    if (!m_subAgents->get(subAgentId, subAgent) || subAgent == nullptr) {
        logAt(getLog(), util::Log::kSevere, "Registration of counter id %i for non-registered subagent %08x",
              counterId, static_cast<uint32_t>(subAgentId));
        return nullptr;
    }
    logAt(getLog(), util::Log::kFine, "Registering counter id %i for subagent %08x", counterId,
          static_cast<uint32_t>(subAgentId));
    return subAgent->registerCounter(counterId);
}

util::Counter* Agent::getCounter(int32_t subAgentId, int32_t counterId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = nullptr;
    if (!m_subAgents->get(subAgentId, subAgent) || subAgent == nullptr) {
        return nullptr;
    }
    return subAgent->getCounter(counterId);
}

void Agent::unregisterCounter(int32_t subAgentId, int32_t counterId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = nullptr;
    if (!m_subAgents->get(subAgentId, subAgent) || subAgent == nullptr) {
        logAt(getLog(), util::Log::kSevere,
              "Unregistration of counter id %i for non-registered subagent %08x", counterId,
              static_cast<uint32_t>(subAgentId));
        return;
    }
    subAgent->unregisterCounter(counterId);
}

}  // namespace agent
