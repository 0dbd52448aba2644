#include "technology/shared/SharedInstrumentorClient.h"

#include "agent/BaseAgent.h"
#include "technology/shared/Environment.h"
#include "util/Bin.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/SocketConnection.h"

namespace technology {
namespace shared {

SharedInstrumentorClient::SharedInstrumentorClient(agent::BaseAgent* agent,
                                                   agent::Configuration* configuration)
    : agent::InstrumentorClient(agent, configuration) {}

SharedInstrumentorClient::~SharedInstrumentorClient() {
    // The monitor calls the virtual operations of this object: it stops before this part is gone.
    stopMonitor();
}

void SharedInstrumentorClient::addHandshakeProperties(int32_t, util::Properties& properties) {
    Environment* environment = getAgent()->getEnvironment();
    util::Properties* detected = environment != nullptr ? environment->getProperties() : nullptr;
    if (detected != nullptr) {
        properties.putAll(*detected);
    }
}

int SharedInstrumentorClient::sendClassInfos() {
    util::SocketConnection& connection = getConnection();
    const int32_t classesAdded = 0;
    const int32_t classCount = 0;
    connection.writeInt(classesAdded);
    connection.writeInt(classCount);
    logMessage(util::Log::kFine, "Instrumentation channel: Sending %i ClassInfos", classCount);
    return 0;
}

void SharedInstrumentorClient::writeClassInfo(util::Connection& connection, int32_t classLoaderId,
                                              const char* className, const uint8_t* classKey,
                                              int16_t interfaceCount, const char* const* interfaces,
                                              const char* superClassName, int16_t accessFlags,
                                              const util::Bin* classBytes) {
    static const uint8_t kNoKey[kClassKeySize] = {};
    const int16_t count = interfaces != nullptr && interfaceCount > 0 ? interfaceCount : 0;
    connection.writeInt(classLoaderId);
    connection.writeUtf8String(className != nullptr ? className : "");
    connection.writeBytes(classKey != nullptr ? classKey : kNoKey, kClassKeySize);
    connection.writeShort(count);
    for (int16_t i = 0; i < count; ++i) {
        connection.writeUtf8String(interfaces[i] != nullptr ? interfaces[i] : "");
    }
    connection.writeUtf8String(superClassName != nullptr ? superClassName : "");
    connection.writeShort(accessFlags);
    connection.writeBin(classBytes);
}

}  // namespace shared
}  // namespace technology
