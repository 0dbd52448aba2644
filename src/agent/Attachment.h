#pragma once

#include <cstdint>

namespace agent {
namespace communication {
class WriteBuffer;
}

// A small typed record that travels with a method entry or exit event. The event writer gathers the types
// of a call's attachments into a 64-bit mask and then lets each attachment write its own fields.
class Attachment {
public:
    // ---- virtual operations, in slot order
    // The type: bits 0-4 give the bit number in the event's attachment mask, bit 5 chooses its high word.
    virtual int32_t getType() const = 0;
    // Writes the fields into buffer (an event record, through its bridge).
    virtual void write(communication::WriteBuffer& buffer) = 0;
    // Clears the fields so that the object can serve the next call.
    virtual void reset() = 0;
    virtual bool isSpecial() const { return false; }
    virtual ~Attachment() = default;
};

}  // namespace agent
