#pragma once

#include <cstdint>
#include <string>

#include "agent/InstrumentorClient.h"

namespace agent {
class BaseAgent;
class Configuration;
}  // namespace agent

namespace util {
class Bin;
class Connection;
class Properties;
}  // namespace util

namespace technology {
namespace shared {

// The base of the Java agents' instrumentation channel: it adds the environment detection results to the
// handshake properties and sends the agent's loaded classes (ClassInfo records) inside the recovery
// information.
//
// ClassInfo record on the wire, one per loaded class:
//   int32 class loader id, text (1209) class name, 16 raw bytes class key, int16 interface count n,
//   n texts (1209) interface names, text (1209) super class name, int16 access flags, blob class file bytes
//   (empty when the class keeps none).
// The class list is int32 classes added, int32 current class count, then the records; the end marker
// follows from the caller.
class SharedInstrumentorClient : public agent::InstrumentorClient {
public:
    static constexpr int32_t kClassKeySize = 16;

    // Neither argument is owned; both outlive the channel.
    SharedInstrumentorClient(agent::BaseAgent* agent, agent::Configuration* configuration);
    ~SharedInstrumentorClient() override;

    // The environment's property map, when the environment has one.
    void addHandshakeProperties(int32_t reason, util::Properties& properties) override;
    // The agent's loaded classes under the registry's lock: classes added, class count, then one record per
    // class. An agent without a registry (or not a shared agent) sends 0, 0 and no records.
    int sendClassInfos() override;

    // Writes one ClassInfo record. Null texts go out as empty texts; a null class key as 16 zero bytes;
    // interfaces may be null when interfaceCount is 0 (a negative count is sent as 0); null bytes give an
    // empty blob.
    static void writeClassInfo(util::Connection& connection, int32_t classLoaderId, const char* className,
                               const uint8_t* classKey, int16_t interfaceCount, const char* const* interfaces,
                               const char* superClassName, int16_t accessFlags, const util::Bin* classBytes);

protected:
    // A class name of the registry as the Collector takes it (standard UTF-8): the name itself here; a
    // channel whose names come in another form converts it into storage and answers that. Null stays null.
    virtual const char* toWireClassName(const char* name, std::string& storage) const;
};

}  // namespace shared
}  // namespace technology
