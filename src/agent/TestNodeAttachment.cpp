/*
 * Serialises a test attachment into a write buffer and clears it for reuse.
 */
#include "agent/TestNodeAttachment.h"

#include "agent/AttachmentText.h"

namespace agent {

void TestNodeAttachment::write(communication::WriteBuffer& buffer) {
    buffer.put(m_flag);
    // With flag 0 four texts follow the byte, with any other value five.
    if (m_flag != 0) {
        putUTF8Text(buffer, &m_a);
    }
    putUTF8Text(buffer, &m_b);
    putUTF8Text(buffer, nullptr);
    putUTF8Text(buffer, &m_c);
    putUTF8Text(buffer, &m_d);
}

void TestNodeAttachment::reset() {
    m_flag = 0;
    m_a = util::String();
    m_b = util::String();
    m_c = util::String();
    m_d = util::String();
}

}  // namespace agent
