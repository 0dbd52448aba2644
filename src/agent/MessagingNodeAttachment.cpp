/*
 * Puts the fields into the buffer in a fixed order, the kind byte ahead of the third text that
 * depends on it, and returns them to their initial values.
 */
#include "agent/MessagingNodeAttachment.h"

#include "agent/AttachmentText.h"

namespace agent {

void MessagingNodeAttachment::write(communication::WriteBuffer& buffer) {
    putUTF8Text(buffer, &m_a);
    buffer.put(m_kind);
    buffer.putLong(m_value);
    buffer.put(m_flag);
    putUTF8Text(buffer, &m_b);
    if (m_kind == kKindWithC) {
        putUTF8Text(buffer, &m_c);
    }
}

void MessagingNodeAttachment::reset() {
    m_flag = 0;
    m_kind = 0;
    m_value = 0;
    m_a = util::String();
    m_b = util::String();
    m_c = util::String();
}

}  // namespace agent
