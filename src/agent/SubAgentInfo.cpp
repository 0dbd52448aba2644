#include "agent/SubAgentInfo.h"

#include <memory>

#include "agent/Agent.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Mutex.h"

namespace agent {

SubAgentInfo::SubAgentInfo(Agent* agent, int32_t id)
    : m_agent(agent), m_id(id), m_pool(agent->getPool(), util::String()), m_counters(nullptr) {}

SubAgentInfo::~SubAgentInfo() {
    if (m_counters != nullptr) {
        util::AutoLock<util::Mutex> lock(m_counters->getMutex());
        for (auto& entry : *m_counters) {
            delete entry.getValue();
        }
    }
    delete m_counters;
}

util::Counter* SubAgentInfo::registerCounter(int32_t counterId) {
    if (m_counters == nullptr) {
        m_counters = new CounterMap(m_pool.get(), util::String(kCounterMapName), true);
    }
    util::AutoLock<util::Mutex> lock(m_counters->getMutex());
    util::Counter* counter = nullptr;
    if (m_counters->get(counterId, counter)) {
        return counter;
    }
    std::unique_ptr<util::Counter> created(new util::Counter(m_agent->getPool()));
    m_counters->put(counterId, created.get());
    return created.release();
}

util::Counter* SubAgentInfo::getCounter(int32_t counterId) const {
    util::Counter* counter = nullptr;
    if (m_counters != nullptr) {
        m_counters->get(counterId, counter);
    }
    return counter;
}

void SubAgentInfo::unregisterCounter(int32_t counterId) {
    if (m_counters == nullptr) {
        return;
    }
    util::AutoLock<util::Mutex> lock(m_counters->getMutex());
    util::Counter* counter = nullptr;
    if (m_counters->get(counterId, counter)) {
        m_counters->remove(counterId);
        delete counter;
    }
}

}  // namespace agent
