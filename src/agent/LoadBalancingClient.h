#pragma once

#include <cstdint>

#include "agent/Client.h"

namespace agent {

class BaseAgent;

// The short-lived load-balancing channel (type 110): before an agent registers it asks a Collector for the
// Collector groups it may use, hands them to the configuration (which keeps them in the peer list file),
// acknowledges them and closes. It does not use the common handshake: it sends request 38 with the agent's
// version and identity and reads the answer.
//
// Answer: int32 status; on 200 an int16 count of groups, then one short text per group (endpoints
// "host[:port]" joined with "|", 9998 when no port is given). A negative count, a count above
// kMaxCollectorGroups or a negative text length is a protocol error: the connection closes, the last error
// is set and nothing is stored.
//
// Only the registering thread uses the channel; it still takes the socket mutex around each attempt.
class LoadBalancingClient : public Client {
public:
    static constexpr int32_t kRequest = 38;
    // Largest Collector group count accepted from a Collector.
    static constexpr int32_t kMaxCollectorGroups = 1000;

    explicit LoadBalancingClient(BaseAgent* agent);
    ~LoadBalancingClient() override;

    int32_t getClientType() override { return kLoadBalancing; }

    // Asks the Collectors of the configuration in turn (at most as many attempts as there are endpoints,
    // moving to the next endpoint after each failure) until one answers. Returns the connect status of the
    // answering attempt (0), 11 without any endpoint, 12 without memory, or the code of the last attempt's
    // error (kept as the last error). report is handed to the configuration when it stores the list.
    int requestConfiguration(bool report);
    // Reads the group list, hands it to the configuration and acknowledges it with int32 200. Raises
    // util::ConnectionError (a protocol error after closing the connection).
    void readCollectorList(bool report);
};

}  // namespace agent
