#include "agent/Agent.h"

#include "agent/IADKInstrumentorClient.h"
#include "agent/MethodInfo.h"
#include "util/AutoLock.h"

namespace agent {

Agent::Agent(const char* technologyName, int32_t agentType, const char* subTechnology, util::Log* log)
    : BaseAgent(agentType, log),
      m_technologyName(technologyName),
      m_subTechnology(subTechnology),
      m_methodIds(new MethodIdMap(getPool(), util::String(kMethodIdMapName), true)),
      m_subAgentRecoveryPending(false) {}

Agent::~Agent() {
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

}  // namespace agent
