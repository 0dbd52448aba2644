/*
 * Keeps its own copy of the pool name and writes the pool record, whose first int tells the reader
 * by its sign whether a name follows.
 */
#include "agent/ConnectionPoolAttachment.h"

#include "agent/Agent.h"
#include "agent/communication/WriteBuffer.h"

namespace agent {

void ConnectionPoolAttachment::setName(const char* bytes, int32_t length, int16_t ccsid) {
    if (bytes == nullptr || length <= 0) {
        m_nameBytes = util::String();
        m_name = util::TextRef();
        m_hasName = false;
        return;
    }
    m_nameBytes = util::String(bytes, static_cast<int>(length));
    m_name = util::TextRef(m_nameBytes.c_str(), static_cast<int32_t>(m_nameBytes.length()), ccsid);
    m_hasName = true;
}

void ConnectionPoolAttachment::write(communication::WriteBuffer& buffer) {
    if (m_poolId == 0) {
        buffer.putInt(0);
        return;
    }
    if (m_agent != nullptr) {
        m_agent->resendConnectionPool(m_subAgentId, m_poolId);
    }
    // Negated in unsigned arithmetic, so that the smallest int32 does not overflow. Pool id 5 goes
    // out as -5 with a name and as 5 without.
    buffer.putInt(m_hasName ? static_cast<int32_t>(0u - static_cast<uint32_t>(m_poolId)) : m_poolId);
    buffer.putInt(m_value);
    if (m_hasName) {
        buffer.putString(&m_name);
    }
}

void ConnectionPoolAttachment::reset() {
    m_poolId = 0;
    m_value = 0;
    setName(nullptr, 0, 0);
}

}  // namespace agent
