/*
 * Writes one web request record into the buffer in a fixed field order.
 */
#include "agent/ClientWebRequestAttachment.h"

#include "agent/AttachmentText.h"

namespace agent {

void ClientWebRequestAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putInt(0);
    putAttachmentText(buffer, m_a, m_lenientAscii);
    putAttachmentText(buffer, m_b, m_lenientAscii);
    buffer.putInt(0);
    putAttachmentText(buffer, m_c, m_lenientAscii);
    buffer.putInt(m_d);
}

// Restores the initial field values, so D returns to -1; the lenient-ASCII flag is kept.
void ClientWebRequestAttachment::reset() {
    m_a = util::String();
    m_b = util::String();
    m_c = util::String();
    m_d = -1;
}

}  // namespace agent
