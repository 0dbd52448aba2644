#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace agent {

class Agent;

// A connection pool in use (type 24): pool id 0 writes int32 0 alone; otherwise the pool id (negated when the
// attachment has a name), the value and the name when there is one. When the attachment knows its agent and
// the sub-agent's registration of the pool was marked not registered by a recovery, the pool is announced
// again (once) before the record is written.
class ConnectionPoolAttachment : public Attachment {
public:
    static constexpr int32_t kType = 24;

    // agent (may be null, not owned) is asked about pool registrations of sub-agent subAgentId.
    explicit ConnectionPoolAttachment(Agent* agent = nullptr, int32_t subAgentId = -1)
        : m_agent(agent), m_subAgentId(subAgentId) {}

    int32_t getType() const override { return kType; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;
    // The name is the attachment's own (reset frees it).
    virtual bool ownsName() const { return true; }

    void setName(const char* bytes, int32_t length, int16_t ccsid);

    int32_t m_poolId = 0;
    int32_t m_value = 0;

private:
    Agent* m_agent;
    int32_t m_subAgentId;
    util::String m_nameBytes;
    util::TextRef m_name;
    bool m_hasName = false;
};

}  // namespace agent
