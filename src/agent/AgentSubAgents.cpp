// The sub-agent registry of the master agent.

#include <cstdlib>
#include <exception>
#include <memory>

#include "agent/Agent.h"
#include "agent/InstrumentorClient.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace agent {

namespace {

// The %08x format expects an unsigned value: 26 prints as 0000001a and -1 as ffffffff.
uint32_t hex(int32_t id) {
    return static_cast<uint32_t>(id);
}

}  // namespace

// Returns null for an unknown id. The record belongs to the registry and unregisterSubAgent
// deletes it under the map's mutex, so callers hold that mutex for as long as they use the
// pointer.
SubAgentInfo* Agent::findSubAgent(int32_t id) {
    SubAgentInfo* subAgent = nullptr;
    m_subAgents->get(id, subAgent);
    return subAgent;
}

// Returns 0 when there is no instrumentation client. It takes the socket mutex, so call it before
// locking the sub-agent map, in the order registerSubAgent uses.
int16_t Agent::getInstrumentationCcsid() {
    InstrumentorClient* client = getInstrumentorClient();
    if (client == nullptr) {
        return 0;
    }
    // The handshake sets it under the socket mutex.
    Client::SocketLock lock(*client);
    return client->getCharset();
}

// Registers a sub-agent and returns its id, or -1 for a duplicate or an exception. The master's id
// as argument asks for a new id over the instrumentation channel; any other id is kept and
// announced on the event channel. If the announcement fails, the sub-agent is still stored, marked
// as unregistered, and its id returned, so that reregisterPendingSubAgents can announce it later.
int32_t Agent::registerSubAgent(int32_t id, const util::Properties* properties, int16_t ccsid) {
    util::Log* log = getLog();
    try {
        // The master's id is exempt from the duplicate check because here it stands for "assign an
        // id" and not for an existing entry.
        if (id != kMasterSubAgentId && m_subAgents->containsKey(id)) {
            log->logFormatted(util::Log::kWarning, "Trying to register a subAgent[%08x] that is already registered.",
                              hex(id));
            return -1;
        }
        if (log->isLoggable(util::Log::kFine)) {
            log->logFormatted(util::Log::kFine, "Registering new subAgent %08x", hex(id));
        }
        InstrumentorClient* client = getInstrumentorClient();
        // Held through a pointer because there may be no client to lock. It lasts until return, so
        // the map's mutex is taken after the socket mutex; code that needs both must keep this
        // order or risk a deadlock.
        std::unique_ptr<Client::SocketLock> socketLock(client != nullptr ? new Client::SocketLock(*client) : nullptr);
        int32_t newId = id;
        bool registered = false;
        if (id == kMasterSubAgentId) {
            newId = client != nullptr ? client->registerSubAgent(-1, properties) : -1;
            registered = newId != -1;
            if (!registered) {
                // The Collector refused: a free pseudo-random id (never the master's), registered later.
                util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
                do {
                    // rand() never returns a negative number, so the chosen id cannot be mistaken
                    // for the -1 that reports failure.
                    newId = static_cast<int32_t>(rand());
                } while (newId == kMasterSubAgentId || m_subAgents->containsKey(newId));
            }
        } else {
            // A ccsid of 0 means that the caller named none, so the one from the instrumentation
            // handshake is used. This locks the socket a second time in the same thread.
            if (ccsid == 0) {
                ccsid = getInstrumentationCcsid();
            }
            communication::EventSender* sender = getEventSender();
            // Without a sender, or when the send reports failure, registered stays false and the
            // record below waits for a later attempt.
            registered = sender != nullptr && sender->sendRegisterSubAgent(id, properties, ccsid);
        }
        std::unique_ptr<SubAgentInfo> record(new SubAgentInfo(this, newId, registered, properties));
        // The map owns the record only after a successful insertion. If the id has been added
        // meanwhile, the existing record stays and this one is freed on return.
        if (m_subAgents->putIfAbsent(newId, record.get())) {
            record.release();
        }
        log->logFormatted(util::Log::kInfo, "New subAgent registered successfully: %08x", hex(newId));
        return newId;
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kSevere, "Exception on registering subAgent %08x: %s", hex(id), e.what());
        return -1;
    }
}

// Tells the Collector first and removes the local record only after the send succeeded. On failure
// the record stays, so the caller can repeat the call.
bool Agent::unregisterSubAgent(int32_t id) {
    util::Log* log = getLog();
    if (id == kMasterSubAgentId) {
        // The master's entry is never sent and never removed.
        log->logFormatted(util::Log::kWarning, "Failed to remove subAgent %08x: it is the agent itself.", hex(id));
        return false;
    }
    try {
        // Held over lookup, send and deletion, so no thread that uses a record under this mutex
        // can have it deleted underneath it.
        util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
        SubAgentInfo* record = findSubAgent(id);
        log->logFormatted(util::Log::kInfo, "Unregistering subAgent %08x", hex(id));
        communication::EventSender* sender = getEventSender();
        if (sender == nullptr || !sender->sendUnregisterSubAgent(id)) {
            log->logFormatted(util::Log::kWarning,
                              "Failed to remove subAgent %08x: The event channel may be disconnected.", hex(id));
            return false;
        }
        // The request is sent for an unknown id too, and the call then returns true with nothing
        // to remove here.
        if (record != nullptr) {
            // The entry leaves the map before the record is deleted, so the map does not keep a
            // pointer to freed memory.
            m_subAgents->remove(id);
            delete record;
        } else {
            log->logFormatted(util::Log::kWarning,
                              "Tried a force to remove subagent %08x: Possible failure in previous unregistration "
                              "due to event channel disconnection.",
                              hex(id));
        }
        return true;
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kSevere, "Exception on unregistering subAgent %08x: %s", hex(id), e.what());
        return false;
    }
}

int32_t Agent::getSubAgentCount() {
    const int32_t size = static_cast<int32_t>(m_subAgents->size());
    // The master's own entry is not counted: 3 entries give 2. An empty registry gives 0, not -1.
    return size > 0 ? size - 1 : 0;
}

bool Agent::isSubAgentRegistered(int32_t id) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* record = findSubAgent(id);
    return record != nullptr && record->isRegistered();
}

// Announces the sub-agents whose earlier registration did not go through, after any recovery that
// is still due.
void Agent::reregisterPendingSubAgents(communication::EventSender* sender) {
    if (sender == nullptr) {
        return;
    }
    // Comes first because recovery marks entries as unregistered; those it could not register
    // again are then picked up by the loop below.
    recoverSubAgents(sender);
    // Read before the map is locked, because it takes the socket mutex and registerSubAgent locks
    // the socket before the map.
    const int16_t ccsid = getInstrumentationCcsid();
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    for (auto& entry : *m_subAgents) {
        SubAgentInfo* record = entry.getValue();
        if (record != nullptr && !record->isRegistered()) {
            record->reregister(*sender, ccsid, getLog());
        }
    }
}

void Agent::onEventChannelReconnected() {
    recoverSubAgents(getEventSender());
}

// Announces the known sub-agents again, once for each time the pending flag was set. Both
// reregisterPendingSubAgents and onEventChannelReconnected call it, and whichever comes first does
// the work.
void Agent::recoverSubAgents(communication::EventSender* sender) {
    // The sender is tested first, so a call without one leaves the flag set for later. The
    // exchange reads and clears the flag in one step, so two threads cannot both run the recovery.
    if (sender == nullptr || !m_subAgentRecoveryPending.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    const uint32_t entries = m_subAgents->size();
    // A single entry is the master's own, which leaves no sub-agent to recover.
    if (entries < 2) {
        return;
    }
    util::Log* log = getLog();
    log->logFormatted(util::Log::kInfo, "SubAgent recovery: reregistering %u subAgents", entries - 1);
    try {
        const int16_t ccsid = getInstrumentationCcsid();
        util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
        for (auto& entry : *m_subAgents) {
            SubAgentInfo* record = entry.getValue();
            if (record != nullptr) {
                // Cleared before the attempt, so a sub-agent that reregister does not mark as
                // registered again counts as pending for the next reregisterPendingSubAgents.
                record->setRegistered(false);
                record->reregister(*sender, ccsid, log);
            }
        }
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kSevere, "Exception on reregistering subAgent %08x: %s", hex(-1), e.what());
    }
}

// ---- counters

util::Counter* Agent::registerCounter(int32_t subAgentId, int32_t counterId) {
    // The mutex stays held while the sub-agent creates the counter, since unregisterSubAgent could
    // otherwise delete the sub-agent between lookup and use.
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = findSubAgent(subAgentId);
    if (subAgent == nullptr) {
        getLog()->logFormatted(util::Log::kSevere, "Registration of counter id %i for non-registered subagent %08x",
                               counterId, hex(subAgentId));
        return nullptr;
    }
    if (getLog()->isLoggable(util::Log::kFine)) {
        getLog()->logFormatted(util::Log::kFine, "Registering counter id %i for subagent %08x", counterId,
                               hex(subAgentId));
    }
    return subAgent->registerCounter(counterId);
}

util::Counter* Agent::getCounter(int32_t subAgentId, int32_t counterId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = findSubAgent(subAgentId);
    // An unknown sub-agent gives null without a log line, unlike registerCounter and
    // unregisterCounter, which log it as severe.
    return subAgent != nullptr ? subAgent->getCounter(counterId) : nullptr;
}

void Agent::unregisterCounter(int32_t subAgentId, int32_t counterId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = findSubAgent(subAgentId);
    if (subAgent == nullptr) {
        getLog()->logFormatted(util::Log::kSevere,
                               "Unregistration of counter id %i for non-registered subagent %08x", counterId,
                               hex(subAgentId));
        return;
    }
    subAgent->unregisterCounter(counterId);
}

// ---- connection pools

bool Agent::registerConnectionPool(int32_t poolId, int32_t value, const util::TextRef* text1,
                                   const util::TextRef* text2, const util::TextRef* text3,
                                   const util::TextRef* text4, const util::TextRef* text5,
                                   const util::TextRef* text6, int32_t secondValue, const util::TextRef* text7,
                                   int32_t subAgentId) {
    // With the event channel not ready nothing is recorded either, so the caller has to register
    // the pool again later.
    if (!isEventChannelReady()) {
        return false;
    }
    {
        // This block ends before the send below, so other threads can use the sub-agent map while
        // the message goes out.
        util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
        SubAgentInfo* subAgent = findSubAgent(subAgentId);
        if (subAgent != nullptr) {
            const util::TextRef* const texts[6] = {text1, text2, text3, text4, text5, text6};
            subAgent->putConnectionPool(
                new SubAgentInfo::ConnectionPoolRegistration(poolId, value, texts, secondValue, text7));
        } else {
            // An unknown sub-agent is only logged: no registration is kept for
            // resendConnectionPool, but the pool is still sent below.
            getLog()->logFormatted(util::Log::kSevere,
                                   "Registration of connection pool id %i for non-registered subagent %08x", poolId,
                                   hex(subAgentId));
        }
    }
    communication::EventSender* sender = getEventSender();
    return sender != nullptr && sender->sendConnectionPool(subAgentId, poolId, value, text1, text2, text3, text4,
                                                           text5, text6, secondValue, text7);
}

// Returns true only if the pool was sent by this call; a missing sender, an unknown sub-agent or
// pool and a pool already marked as registered all give false.
bool Agent::resendConnectionPool(int32_t subAgentId, int32_t poolId) {
    communication::EventSender* sender = getEventSender();
    if (sender == nullptr) {
        return false;
    }
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = findSubAgent(subAgentId);
    SubAgentInfo::ConnectionPoolRegistration* registration =
        subAgent != nullptr ? subAgent->getConnectionPool(poolId) : nullptr;
    if (registration == nullptr || registration->isRegistered()) {
        return false;
    }
    getLog()->logFormatted(util::Log::kInfo, "Reregistering connection pool %X on SubAgent %08x",
                           static_cast<unsigned>(poolId), hex(subAgentId));
    // Sent under the map's mutex because the registration is reached through the sub-agent's
    // record, which must not be deleted meanwhile. The flag is set afterwards, so an exception
    // from send leaves the pool open for another try.
    registration->send(*sender, subAgentId);
    registration->setRegistered(true);
    return true;
}

// Hands out the sub-agent's own map, not a copy, or null for an unknown sub-agent. The mutex
// covers only the lookup, so the caller must make sure the sub-agent is not unregistered while it
// uses the result.
SubAgentInfo::ConnectionPoolMap* Agent::getConnectionPoolRegistrations(int32_t subAgentId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = findSubAgent(subAgentId);
    return subAgent != nullptr ? subAgent->getConnectionPools() : nullptr;
}

// Null means that either the sub-agent or the pool is unknown. As with the whole map, the pointer
// must not be used once the sub-agent has been unregistered.
SubAgentInfo::ConnectionPoolRegistration* Agent::getConnectionPoolRegistration(int32_t subAgentId, int32_t poolId) {
    util::AutoLock<util::Mutex> lock(m_subAgents->getMutex());
    SubAgentInfo* subAgent = findSubAgent(subAgentId);
    return subAgent != nullptr ? subAgent->getConnectionPool(poolId) : nullptr;
}

}  // namespace agent
