// Payload readers of the end-user monitoring, injection, custom sensor property and Collector list commands.
// Until their decoding exists, each reader takes nothing from its payload (the payload buffer belongs to one
// command, so the channel stays in step) and leaves the agent's settings as they are.

#include "agent/AgentParameters.h"
#include "agent/ControllerClient.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "util/String.h"

namespace agent {

void ControllerClient::readEndUserTaggingInfo(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readHeadersList(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readCustomSensorProperties(communication::ByteBuffer&) {}

void ControllerClient::readSessionRecordingState(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readUemDebuggingState(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readJsAgentInjectionMode(communication::ByteBuffer&, util::String&, bool&, bool&,
                                                SpecificInjectionSettings&) {}

void ControllerClient::readCollectorList(communication::ByteBuffer&, bool) {}

}  // namespace agent
