/*
 * Writes the fields of a web service call in fixed wire order, and reset restores their initial
 * values so that the object can be filled again.
 */
#include "agent/WebServiceAttachment.h"

#include "agent/AttachmentText.h"

namespace agent {

void WebServiceAttachment::write(communication::WriteBuffer& buffer) {
    putUTF8Text(buffer, &m_a);
    putUTF8Text(buffer, &m_b);
    putUTF8Text(buffer, &m_c);
    buffer.putInt(m_d);
    buffer.putInt(m_e);
    buffer.put(m_f);
}

void WebServiceAttachment::reset() {
    m_a = util::String();
    m_b = util::String();
    m_c = util::String();
    m_d = -1;
    m_e = -1;
    m_f = 0;
}

}  // namespace agent
