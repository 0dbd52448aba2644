#pragma once

#include <cstdint>

#include "agent/Agent.h"
#include "agent/InstrumentorClient.h"

namespace agent {

class Configuration;

// The instrumentation channel of the kit agent (agent::Agent): after every successful reconnect (reason 8)
// it sends all methods the host registered again (request 24 each, with requests 29 and 30 where the record
// says they were sent) and marks the agent's sub-agents for registration again. A first registration
// (reason 2) sends none.
//
// The re-send runs inside the handshake, under the socket mutex held by connect; the registry's mutex is
// taken only to list the records (lock order: socket mutex, then the registry's "HashMapMutex").
class IADKInstrumentorClient : public InstrumentorClient {
public:
    // Neither argument is owned; both outlive the channel.
    IADKInstrumentorClient(Agent* agent, Configuration* configuration);
    ~IADKInstrumentorClient() override;

    // With SIGPIPE blocked: the base step, then on a reconnect the re-send.
    int finishHandshake(int32_t reason) override;
    // Requests 24, 29 and 30 for every record of the registry (null: nothing).
    void resendTransformations(Agent::MethodIdMap* registry);

private:
    Agent* m_agent;
};

}  // namespace agent
