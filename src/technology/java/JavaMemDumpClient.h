#pragma once

#include <cstdint>

#include "technology/shared/heap/MemDumpClient.h"

namespace technology {
namespace java {

// The heap dump channel (type 104) of the Java agent: the shared channel, whose primitive field value
// records (code 34) only Java dumps write.
class JavaMemDumpClient : public shared::heap::MemDumpClient {
public:
    // Neither argument is owned; both outlive the channel.
    JavaMemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration);
    ~JavaMemDumpClient() override;
    // 104
    int32_t getClientType() override;
};

}  // namespace java
}  // namespace technology
