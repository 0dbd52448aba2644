#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/String.h"

namespace agent {

// An outgoing web request (type 28): int32 0, text A, text B, int32 0, text C, int32 D; the texts in the
// lenient-ASCII form when the attachment was made with that flag.
class ClientWebRequestAttachment : public Attachment {
public:
    static constexpr int32_t kType = 28;

    explicit ClientWebRequestAttachment(bool lenientAscii) : m_lenientAscii(lenientAscii) {}

    int32_t getType() const override { return kType; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;

    util::String m_a;
    util::String m_b;
    util::String m_c;
    int32_t m_d = -1;

private:
    bool m_lenientAscii;
};

}  // namespace agent
