// Payload readers of the sensor and subscription commands. Until their decoding exists, each reader takes
// nothing from its payload (the payload buffer belongs to one command, so the channel stays in step) and
// gives the result that leaves the agent's settings as they are.

#include "agent/AgentParameters.h"
#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"
#include "util/Properties.h"

namespace agent {

void ControllerClient::readAddJmxSubscription(communication::ByteBuffer&) {}

void ControllerClient::readRemoveJmxSubscription(communication::ByteBuffer&) {}

void ControllerClient::readUpdateJmxSubscription(communication::ByteBuffer&) {}

void ControllerClient::readExtendedAddPmiSubscription(communication::ByteBuffer&) {}

void ControllerClient::readExtendedAddJmxSubscription(communication::ByteBuffer&) {}

void ControllerClient::readExtendedAddPerfMonSubscription(communication::ByteBuffer&) {}

void ControllerClient::readExtendedAddBulkSubscriptions(communication::ByteBuffer&, int32_t) {}

void ControllerClient::readExtendedRemoveSubscription(communication::ByteBuffer&) {}

void ControllerClient::readExtendedAddBulkSubscriptionsFinished(communication::ByteBuffer&) {}

void ControllerClient::readJdbcInfo(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readMsmqInfo(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readHeapInfo(communication::ByteBuffer&, AgentParameters&) {}

bool ControllerClient::readExceptionInfo(communication::ByteBuffer&, AgentParameters&) {
    return true;
}

bool ControllerClient::readLoggingInfo(communication::ByteBuffer&, AgentParameters&) {
    return true;
}

int32_t ControllerClient::readAspnetProperties(communication::ByteBuffer&, AgentParameters&) {
    return kListUnchanged;
}

bool ControllerClient::readWebserviceProperties(communication::ByteBuffer&, AgentParameters&) {
    return true;
}

bool ControllerClient::readClientSideWebrequestProperties(communication::ByteBuffer&, AgentParameters&) {
    return true;
}

bool ControllerClient::readGenericProperties(communication::ByteBuffer&, util::Properties&) {
    return true;
}

void ControllerClient::readEjbInfo(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readJmsInfo(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readTibcoInfo(communication::ByteBuffer&, AgentParameters&) {}

void ControllerClient::readJavaScriptInfo(communication::ByteBuffer&) {}

void ControllerClient::readNetworkInfo(communication::ByteBuffer&) {}

void ControllerClient::readRenderingProperties(communication::ByteBuffer&) {}

void ControllerClient::readMongoDbInfo(communication::ByteBuffer&) {}

void ControllerClient::readHadoopInfo(communication::ByteBuffer&) {}

void ControllerClient::readCassandraConfig(communication::ByteBuffer&) {}

}  // namespace agent
