#pragma once

#include "agent/communication/Buffer.h"
#include "agent/communication/WriteBuffer.h"
#include "util/String.h"

namespace agent {

// How the attachments write their texts: a UTF-8 text frame, or the buffer's lenient-ASCII frame for an
// attachment made with its lenient flag; a null text is the null frame.
inline void putUTF8Text(communication::WriteBuffer& buffer, const util::String* text) {
    buffer.putUTF8(text != nullptr ? text->c_str() : nullptr, communication::Buffer::kWholeText);
}

inline void putAttachmentText(communication::WriteBuffer& buffer, const util::String& text, bool lenientAscii) {
    if (lenientAscii) {
        buffer.putASCIILenient(text.c_str());
    } else {
        putUTF8Text(buffer, &text);
    }
}

}  // namespace agent
