/*
 * Holds the agent's record of one sub-agent and announces it again on request. Pool registrations
 * and counters sit in two maps created on first use; the maps store plain pointers, and this
 * record frees the objects when an entry is replaced or removed or the record itself dies. After
 * reregister the pool registrations count as unregistered, and send passes one registration's
 * stored values to an event sender.
 */
#include "agent/SubAgentInfo.h"

#include <memory>

#include "agent/Agent.h"
#include "agent/communication/EventSender.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/Properties.h"

namespace agent {

// ---- connection pool registrations

SubAgentInfo::ConnectionPoolRegistration::ConnectionPoolRegistration(int32_t poolId, int32_t value,
                                                                     const util::TextRef* const texts[6],
                                                                     int32_t secondValue,
                                                                     const util::TextRef* text7)
    : m_registered(true), m_poolId(poolId), m_value(value), m_secondValue(secondValue) {
    for (int i = 0; i < 6; ++i) {
        copy(i, texts != nullptr ? texts[i] : nullptr);
    }
    copy(6, text7);
}

void SubAgentInfo::ConnectionPoolRegistration::copy(int index, const util::TextRef* text) {
    Text& own = m_texts[index];
    if (text == nullptr) {
        return;
    }
    own.m_present = true;
    if (text->getBytes() != nullptr && text->getLength() > 0) {
        own.m_bytes.assign(text->getBytes(), static_cast<size_t>(text->getLength()));
    }
    // A text of length 0 (or a null text given with a length) holds no bytes.
    const int32_t length = text->getBytes() == nullptr ? -1 : static_cast<int32_t>(own.m_bytes.size());
    // The reference is built over the slot's own bytes, not the caller's. Three bytes give length
    // 3, an empty text gives a non-null pointer with length 0, and a text without bytes gives null
    // with length -1.
    own.m_ref = util::TextRef(length > 0 ? own.m_bytes.data() : (length == 0 ? "" : nullptr), length,
                              text->getCcsid());
}

const util::TextRef* SubAgentInfo::ConnectionPoolRegistration::getText(int index) const {
    // An index outside 0 to 6 is answered like an absent text. A text given with null bytes is
    // present, so it yields a reference of length -1 instead of null.
    if (index < 0 || index > 6 || !m_texts[index].m_present) {
        return nullptr;
    }
    return &m_texts[index].m_ref;
}

bool SubAgentInfo::ConnectionPoolRegistration::send(communication::EventSender& sender, int32_t subAgentId) const {
    return sender.sendConnectionPool(subAgentId, m_poolId, m_value, getText(0), getText(1), getText(2), getText(3),
                                     getText(4), getText(5), m_secondValue, getText(6));
}

// ---- the record

SubAgentInfo::SubAgentInfo(Agent* agent, int32_t id, bool registered, const util::Properties* properties)
    : m_agent(agent),
      m_id(id),
      m_pool(agent->getPool(), util::String()),
      m_counters(nullptr),
      m_connectionPools(nullptr),
      m_properties(nullptr),
      m_registered(registered) {
    if (properties != nullptr) {
        // A unique_ptr holds the copy until putAll has finished, because a constructor that throws
        // never runs the destructor that would free m_properties.
        std::unique_ptr<util::Properties> copy(new util::Properties(true));
        copy->putAll(*properties);
        m_properties = copy.release();
    }
}

SubAgentInfo::~SubAgentInfo() {
    if (m_connectionPools != nullptr) {
        for (auto& entry : *m_connectionPools) {
            delete entry.getValue();
        }
        delete m_connectionPools;
    }
    delete m_properties;
    if (m_counters != nullptr) {
        // The mutex belongs to the map, so the lock ends with this block, before the map is
        // deleted.
        util::AutoLock<util::Mutex> lock(m_counters->getMutex());
        for (auto& entry : *m_counters) {
            delete entry.getValue();
        }
    }
    delete m_counters;
}

util::Counter* SubAgentInfo::registerCounter(int32_t counterId) {
    // The mutex lives in the map, so the map is created before a lock can be taken here; callers
    // must already be serialised.
    if (m_counters == nullptr) {
        m_counters = new CounterMap(m_pool.get(), util::String(kCounterMapName), true);
    }
    util::AutoLock<util::Mutex> lock(m_counters->getMutex());
    util::Counter* counter = nullptr;
    if (m_counters->get(counterId, counter)) {
        return counter;
    }
    // If put throws, the unique_ptr frees the counter; afterwards the map owns it and the caller
    // only borrows the pointer.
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
        // The entry goes before the object, both under the lock, so a walk under the same mutex
        // cannot meet a freed counter. Pointers handed out earlier for this id are dead
        // afterwards.
        m_counters->remove(counterId);
        delete counter;
    }
}

void SubAgentInfo::reregister(communication::EventSender& sender, int16_t ccsid, util::Log* log) {
    // The conditions run left to right, so nothing is sent for id -1 or without properties. A
    // failed send leaves the registered mark as it was, and the pool loop below runs either way.
    if (m_id != -1 && m_properties != nullptr && sender.sendRegisterSubAgent(m_id, m_properties, ccsid)) {
        setRegistered(true);
        if (log != nullptr && log->isLoggable(util::Log::kInfo)) {
            log->logFormatted(util::Log::kInfo, "SubAgent %08x reregistered successfully",
                              static_cast<uint32_t>(m_id));
        }
    }
    if (m_connectionPools != nullptr) {
        for (auto& entry : *m_connectionPools) {
            entry.getValue()->setRegistered(false);
        }
    }
}

void SubAgentInfo::putConnectionPool(ConnectionPoolRegistration* registration) {
    // Ownership is taken first, so a throw while the map is created or filled frees the
    // registration. It must not be null, since its pool id is read below.
    std::unique_ptr<ConnectionPoolRegistration> owned(registration);
    if (m_connectionPools == nullptr) {
        m_connectionPools = new ConnectionPoolMap(m_pool.get(), util::String(kConnectionPoolMapName), false);
    }
    const int32_t poolId = registration->getPoolId();
    ConnectionPoolRegistration* previous = nullptr;
    if (m_connectionPools->get(poolId, previous)) {
        m_connectionPools->remove(poolId);
        delete previous;
    }
    m_connectionPools->put(poolId, owned.get());
    owned.release();
}

SubAgentInfo::ConnectionPoolRegistration* SubAgentInfo::getConnectionPool(int32_t poolId) const {
    ConnectionPoolRegistration* registration = nullptr;
    if (m_connectionPools != nullptr) {
        m_connectionPools->get(poolId, registration);
    }
    return registration;
}

}  // namespace agent
