#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

// A test node (type 22), the attachment the kit uses for test runs: byte flag, text A only when the flag is
// set, texts B, a null text, C and D (all UTF-8).
class TestNodeAttachment : public Attachment {
public:
    static constexpr int32_t kType = 22;

    int32_t getType() const override { return kType; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;

    uint8_t m_flag = 0;
    util::String m_a;
    util::String m_b;
    util::String m_c;
    util::String m_d;
};

}  // namespace agent
