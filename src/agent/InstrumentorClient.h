#pragma once

#include "agent/Client.h"

namespace agent {

class BaseAgent;
class Configuration;

// The instrumentation channel (type 101), on which every other channel depends: while it is down the others
// do not connect. Its own handshake properties, recovery exchange and requests build on this class; until
// then it opens with the common handshake of Client.
class InstrumentorClient : public Client {
public:
    InstrumentorClient(BaseAgent* agent, Configuration* configuration) : Client(agent, configuration) {}
    ~InstrumentorClient() override = default;

    int32_t getClientType() override { return kInstrumentation; }
};

}  // namespace agent
