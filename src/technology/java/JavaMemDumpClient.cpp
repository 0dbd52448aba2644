/*
 * Sets up the Java heap dump channel by handing construction to the shared dump client and
 * supplying its own channel type code.
 */
#include "technology/java/JavaMemDumpClient.h"

namespace technology {
namespace java {

JavaMemDumpClient::JavaMemDumpClient(agent::BaseAgent* agent, agent::Configuration* configuration)
    : MemDumpClient(agent, configuration) {}

JavaMemDumpClient::~JavaMemDumpClient() = default;

int32_t JavaMemDumpClient::getClientType() {
    return kHeapDump;
}

}  // namespace java
}  // namespace technology
