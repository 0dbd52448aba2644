#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

// A web service call (type 5): texts A, B, C, int32 D and E, byte F; written in that order, the texts as
// UTF-8.
class WebServiceAttachment : public Attachment {
public:
    static constexpr int32_t kType = 5;

    int32_t getType() const override { return kType; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;

    util::String m_a;
    util::String m_b;
    util::String m_c;
    int32_t m_d = -1;
    int32_t m_e = -1;
    uint8_t m_f = 0;
};

}  // namespace agent
