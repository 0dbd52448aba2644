/*
 * Serialises one flag and borrowed texts into the caller's buffer in a fixed order; reset drops
 * the pointers without freeing them.
 */
#include "technology/sdk/TestNodeAttachment.h"

#include "agent/communication/WriteBuffer.h"

namespace technology {
namespace sdk {

void TestNodeAttachment::write(agent::communication::WriteBuffer& buffer) {
    buffer.put(static_cast<uint8_t>(m_flag ? 1 : 0));
    if (m_flag) {
        buffer.putUTF8(m_a, kMaxText);
    }
    buffer.putUTF8(m_b, kMaxText);
    // This slot is unconditional: a set flag makes five putUTF8 calls, a clear one four.
    buffer.putUTF8(nullptr, kMaxText);
    buffer.putUTF8(m_c, kMaxText);
    buffer.putUTF8(m_d, kMaxText);
}

void TestNodeAttachment::reset() {
    m_flag = false;
    m_a = m_b = m_c = m_d = nullptr;
}

}  // namespace sdk
}  // namespace technology
