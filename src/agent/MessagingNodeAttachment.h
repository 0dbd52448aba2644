#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

// A messaging node; a subclass supplies the type. Written: UTF-8 text A, byte kind, int64 value, byte flag,
// UTF-8 text B, and UTF-8 text C only for kind 8.
class MessagingNodeAttachment : public Attachment {
public:
    static constexpr uint8_t kKindWithC = 8;

    void write(communication::WriteBuffer& buffer) override;
    void reset() override;

    uint8_t m_flag = 0;
    uint8_t m_kind = 0;
    int64_t m_value = 0;
    util::String m_a;
    util::String m_b;
    util::String m_c;
};

}  // namespace agent
