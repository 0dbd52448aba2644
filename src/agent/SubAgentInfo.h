#pragma once

#include <apr_hash.h>

#include <cstdint>

#include <atomic>
#include <string>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/TextRef.h"

namespace util {
class Counter;
class Log;
class Properties;
}  // namespace util

namespace agent {

class Agent;
namespace communication {
class EventSender;
}

// One sub-agent of the master agent: a monitored program the agent reports for under its own 32-bit id (-1
// is the agent itself). It keeps its own copy of the properties it was registered with, whether the
// Collector knows it, its counters (util::Counter objects by counter id, created on the first registration
// of a counter, each with its "counterLock" in the agent's pool) and its connection pools.
//
// Threads: the record is used under the agent's sub-agent map lock (the counter and pool maps are created
// and looked up under it); the counter map carries its own "HashMapMutex" for every lookup, change and walk.
// The record owns its properties copy, both maps and everything in them.
class SubAgentInfo {
public:
    // A connection pool of the sub-agent as the host registered it; the agent forwards its values unchanged.
    // The texts are the registration's own copies.
    class ConnectionPoolRegistration {
    public:
        ConnectionPoolRegistration(int32_t poolId, int32_t value, const util::TextRef* const texts[6],
                                   int32_t secondValue, const util::TextRef* text7);

        bool isRegistered() const { return m_registered; }
        void setRegistered(bool registered) { m_registered = registered; }
        int32_t getPoolId() const { return m_poolId; }
        int32_t getValue() const { return m_value; }
        int32_t getSecondValue() const { return m_secondValue; }
        // Text 0 to 6; null for a text given as null.
        const util::TextRef* getText(int index) const;
        // Sends the ConnectionPool event of this registration for sub-agent subAgentId.
        bool send(communication::EventSender& sender, int32_t subAgentId) const;

    private:
        struct Text {
            bool m_present = false;
            std::string m_bytes;
            util::TextRef m_ref;
        };
        void copy(int index, const util::TextRef* text);

        bool m_registered;
        int32_t m_poolId;
        int32_t m_value;
        int32_t m_secondValue;
        Text m_texts[7];
    };

    typedef util::HashMap<int, util::Counter*, &apr_hashfunc_default> CounterMap;
    typedef util::HashMap<int, ConnectionPoolRegistration*, &apr_hashfunc_default> ConnectionPoolMap;

    static constexpr const char* kCounterMapName = "SubAgentInfo_counters";
    static constexpr const char* kConnectionPoolMapName = "SubAgentInfo_connectionPools";

    // agent (not owned) parents the counters' locks; properties (may be null) is copied pair by pair under
    // its lock.
    SubAgentInfo(Agent* agent, int32_t id, bool registered = true, const util::Properties* properties = nullptr);
    SubAgentInfo(const SubAgentInfo&) = delete;
    SubAgentInfo& operator=(const SubAgentInfo&) = delete;
    // Deletes the counters and their map.
    ~SubAgentInfo();

    int32_t getId() const { return m_id; }
    bool isRegistered() const { return m_registered.load(std::memory_order_acquire); }
    void setRegistered(bool registered) { m_registered.store(registered, std::memory_order_release); }
    // The copy of the registration's properties, null without.
    const util::Properties* getProperties() const { return m_properties; }

    // Announces the sub-agent again (event 87 with its properties and ccsid) unless it is the master or has
    // no properties; then marks every connection pool registration unregistered, so that the next
    // connection pool attachment naming it sends it again. log may be null.
    void reregister(communication::EventSender& sender, int16_t ccsid, util::Log* log);

    // Keeps a new pool registration (registered), replacing and freeing one held under the same pool id.
    void putConnectionPool(ConnectionPoolRegistration* registration);
    // The pool map, null before the first pool.
    ConnectionPoolMap* getConnectionPools() const { return m_connectionPools; }
    ConnectionPoolRegistration* getConnectionPool(int32_t poolId) const;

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
    ConnectionPoolMap* m_connectionPools;
    util::Properties* m_properties;
    std::atomic<bool> m_registered;
};

}  // namespace agent
