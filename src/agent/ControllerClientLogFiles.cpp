// The log file commands of the control channel. Until the agent's log files can be listed and sent, the
// listing is empty and every requested file is answered as not there; both answers are complete, so the
// Collector reads exactly what it expects.

#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"
#include "util/String.h"

namespace agent {

void ControllerClient::listLogFiles(bool) {
    // An empty listing: the count 0.
    writeInt(0);
}

bool ControllerClient::requestLogFile(communication::ByteBuffer& buffer) {
    util::String name;
    buffer.getString16(name);
    writeNoLogFile();
    return true;
}

}  // namespace agent
