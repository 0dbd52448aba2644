/*
 * Adds the detected environment to the handshake and writes the list of loaded classes to the
 * instrumentation connection. sendClassInfos holds the registry's lock from the counts to the last
 * record, passes the names through toWireClassName and gives each class to writeClassInfo, which
 * fixes the field order and replaces nulls. The connection is therefore written while the registry
 * is locked.
 */
#include "technology/shared/SharedInstrumentorClient.h"

#include <memory>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/Environment.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/SharedAgent.h"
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
    // A missing environment and one without a property map are treated alike: the handshake
    // properties stay as they came in.
    util::Properties* detected = environment != nullptr ? environment->getProperties() : nullptr;
    if (detected != nullptr) {
        properties.putAll(*detected);
    }
}

int SharedInstrumentorClient::sendClassInfos() {
    util::SocketConnection& connection = getConnection();
    // The cast gives null for an agent of another type, which then takes the same path as an agent
    // without a registry.
    SharedAgent* agent = dynamic_cast<SharedAgent*>(getAgent());
    LoadedClasses* registry = agent != nullptr ? agent->getLoadedClasses() : nullptr;
    if (registry == nullptr) {
        // Both counts go out even with nothing to list, so the reader finds the same layout as for
        // a filled list.
        connection.writeInt(0);
        connection.writeInt(0);
        logMessage(util::Log::kFine, "Instrumentation channel: Sending %i ClassInfos", 0);
        return 0;
    }
    // The walk holds the registry's lock as well; the counts and the records it returns are one state.
    LoadedClasses::AutoLock lock(registry);
    const int32_t classCount = registry->getClassCount();
    connection.writeInt(registry->getTotalClassCount());
    connection.writeInt(classCount);
    logMessage(util::Log::kFine, "Instrumentation channel: Sending %i ClassInfos", classCount);
    std::unique_ptr<LoadedClasses::Iterator> records = registry->createIterator();
    // The names in the Collector's form, and what holds those that had to be converted.
    std::string name;
    // Class, super class and interface names are all in use during one writeClassInfo call, so
    // each needs storage of its own.
    std::string superName;
    std::vector<std::string> interfaceTexts;
    std::vector<const char*> interfaceNames;
    while (records->hasNext()) {
        const ClassInfo* record = records->next();
        if (record == nullptr) {
            break;
        }
        const int16_t interfaceCount = static_cast<int16_t>(record->getInterfaceCount());
        const char* const* interfaces = record->getInterfaceNames();
        // A null array or a count of zero or less gives 0, and the loop below then never touches
        // interfaces.
        const size_t count =
            interfaces != nullptr && interfaceCount > 0 ? static_cast<size_t>(interfaceCount) : 0;
        // Both vectors get their size before any name is converted. A converted name may live in
        // interfaceTexts[i], and growing that vector later could move the strings and leave
        // interfaceNames pointing at their old place.
        interfaceTexts.resize(count);
        interfaceNames.resize(count);
        for (size_t i = 0; i < count; ++i) {
            interfaceNames[i] = toWireClassName(interfaces[i], interfaceTexts[i]);
        }
        writeClassInfo(connection, record->getClassLoaderId(), toWireClassName(record->getName(), name),
                       record->getClassKey(), static_cast<int16_t>(count), interfaceNames.data(),
                       toWireClassName(record->getSuperClassName(), superName),
                       static_cast<int16_t>(record->getAccessFlags()), record->getClassBytes());
    }
    return 0;
}

// The result may be name itself or, in an override, point into storage, so the caller keeps both
// unchanged while using it.
const char* SharedInstrumentorClient::toWireClassName(const char* name, std::string&) const {
    return name;
}

void SharedInstrumentorClient::writeClassInfo(util::Connection& connection, int32_t classLoaderId,
                                              const char* className, const uint8_t* classKey,
                                              int16_t interfaceCount, const char* const* interfaces,
                                              const char* superClassName, int16_t accessFlags,
                                              const util::Bin* classBytes) {
    // The key field has no length in front of it, so a missing key must still fill all
    // kClassKeySize bytes or the following fields would shift.
    static const uint8_t kNoKey[kClassKeySize] = {};
    // The same corrected count is written and used for the loop, so the two agree: an
    // interfaceCount of 3 with null interfaces sends 0 and no names.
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
