#pragma once

#include <atomic>
#include <cstdint>

#include "agent/BaseAgent.h"
#include "agent/ControllerClient.h"
#include "util/Hash.h"
#include "util/HashMap.h"

namespace util {
class Counter;
class Log;
}  // namespace util

namespace agent {

class InstrumentorClient;
struct MethodInfo;
class SubAgentInfo;

// The generic kit agent that a host program embeds. So far it holds what its instrumentation channel needs:
// the registry of the methods the host registered (method id to record), which the channel sends again after
// a reconnect, and the flag the channel sets when it did so (the sub-agents are then registered again when
// the event channel is back).
//
// It also keeps the sub-agent registry: the sub-agents by id (-1 the agent itself, made with the agent), each
// with its counters, which the statistics event reports per sub-agent.
//
// Threads: the method registry carries its own "HashMapMutex" for each lookup and insertion; the flag is
// atomic. The sub-agent map's re-entrant "HashMapMutex" is held across every counter operation and every walk
// of the sub-agents; a sub-agent's counter map has its own lock inside it.
class Agent : public BaseAgent {
public:
    // The control client of a sub-agent's control channel: besides the log files of this process it offers
    // those the agent it keeps claims for its sub-agents; without an agent it offers every regular file of the
    // log directory.
    class ControllerClient : public agent::ControllerClient {
    public:
        // agent: the channel's agent; keptAgent: the agent asked about sub-agents' files (neither owned;
        // keptAgent may be null).
        ControllerClient(BaseAgent* agent, Configuration* configuration, Controller* controller, Agent* keptAgent);
        ~ControllerClient() override;

        bool isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName, bool allProcesses) override;
        Agent* getKeptAgent() const { return m_keptAgent; }

    private:
        Agent* m_keptAgent;
    };

    typedef util::HashMap<int, MethodInfo*, &util::intHashFunc> MethodIdMap;
    typedef util::HashMap<int, SubAgentInfo*, &util::intHashFunc> SubAgentMap;

    static constexpr const char* kMethodIdMapName = "Agent_methodIds";
    static constexpr const char* kSubAgentMapName = "Agent_subAgents";
    // The id of the agent itself in the sub-agent map.
    static constexpr int32_t kMasterSubAgentId = -1;

    // technologyName (shown in the start-up banner) and subTechnology (the "agent.subtechtype" property) are
    // the caller's and outlive the agent; log may be null.
    Agent(const char* technologyName, int32_t agentType, const char* subTechnology, util::Log* log);
    // Deletes the registries' records.
    ~Agent() override;

    // An agent::IADKInstrumentorClient on this agent and its configuration (null without a configuration).
    InstrumentorClient* createInstrumentorClient() override;

    // Whether a file of the log directory (its name) belongs to one of the sub-agents; none here.
    virtual bool isSubAgentLogFile(const char* name);

    // The method-id map: method id to record; owns the records it holds.
    MethodIdMap* getMethodIdMap() const { return m_methodIds; }
    // Takes over a record under the id; a record already held under the id stays and the new one is deleted.
    // Returns true when the record was taken.
    bool addMethodInfo(int32_t id, MethodInfo* record);

    // Set by the instrumentation channel after it sent the registry again; consumed when the event channel
    // is back.
    bool isSubAgentRecoveryPending() const {
        return m_subAgentRecoveryPending.load(std::memory_order_acquire);
    }
    void setSubAgentRecoveryPending(bool pending) {
        m_subAgentRecoveryPending.store(pending, std::memory_order_release);
    }

    // The sub-agent map: id to record; owns the records it holds. Walk it under its lock.
    SubAgentMap* getSubAgentMap() const { return m_subAgents; }
    // The sub-agent's counter under counterId, made when missing; null (after a severe line) for a sub-agent
    // not in the map.
    util::Counter* registerCounter(int32_t subAgentId, int32_t counterId);
    // The counter, or null.
    util::Counter* getCounter(int32_t subAgentId, int32_t counterId);
    // Removes and deletes the counter (a severe line for a sub-agent not in the map).
    void unregisterCounter(int32_t subAgentId, int32_t counterId);

    const char* getTechnologyName() const { return m_technologyName; }
    const char* getSubTechnology() const { return m_subTechnology; }

private:
    const char* m_technologyName;
    const char* m_subTechnology;
    MethodIdMap* m_methodIds;
    SubAgentMap* m_subAgents;
    std::atomic<bool> m_subAgentRecoveryPending;
};

}  // namespace agent
