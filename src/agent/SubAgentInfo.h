#pragma once

#include <apr_hash.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/HashMap.h"

namespace util {
class Counter;
}

namespace agent {

class Agent;

// One sub-agent of the kit agent: a monitored program the agent reports for under its own 32-bit id (-1 is
// the agent itself). So far it keeps the sub-agent's counters: util::Counter objects by counter id, created
// on the first registration of a counter, each with its "counterLock" in the agent's pool.
//
// Threads: the record is used under the agent's sub-agent map lock (the counter map is created and looked up
// under it); the counter map carries its own "HashMapMutex" for every lookup, change and walk. The record
// owns the map and every counter in it.
class SubAgentInfo {
public:
    typedef util::HashMap<int, util::Counter*, &apr_hashfunc_default> CounterMap;

    static constexpr const char* kCounterMapName = "SubAgentInfo_counters";

    // agent (not owned) parents the counters' locks.
    SubAgentInfo(Agent* agent, int32_t id);
    SubAgentInfo(const SubAgentInfo&) = delete;
    SubAgentInfo& operator=(const SubAgentInfo&) = delete;
    // Deletes the counters and their map.
    ~SubAgentInfo();

    int32_t getId() const { return m_id; }

    // The counter under counterId, created when missing (the map too).
    util::Counter* registerCounter(int32_t counterId);
    // The counter or null.
    util::Counter* getCounter(int32_t counterId) const;
    // Removes and deletes the counter; nothing when there is none.
    void unregisterCounter(int32_t counterId);
    // The counter map, null before the first counter; walk it under its own lock.
    CounterMap* getCounters() const { return m_counters; }

private:
    Agent* m_agent;
    int32_t m_id;
    util::AprPool m_pool;
    CounterMap* m_counters;
};

}  // namespace agent
