#pragma once

// The Collector's side of the load-balancing channel (type 110) for the fake Collector: reads the request
// (version and agent identity), answers with a scripted status and Collector group list, and records the
// agent's acknowledgement.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeCollector.h"

namespace testsupport {

struct LoadBalancingAnswer {
    int32_t status = kResponseOk;
    // One text per Collector group: endpoints "host[:port]" joined with "|".
    std::vector<std::string> groups;
    // When set, these bytes follow the status in place of the group list (malformed or hostile lists).
    bool useRaw = false;
    std::string rawBytes;
    // A fault in place of the answer (after the request was read).
    CollectorFault fault = CollectorFault::kNone;
    FaultTiming timing;

    static LoadBalancingAnswer list(std::vector<std::string> groups);
    static LoadBalancingAnswer rawList(const WireWriter& frames);
    static LoadBalancingAnswer refusing(int32_t status);
    // The list, but with a fault in place of its answer.
    static LoadBalancingAnswer failing(std::vector<std::string> groups, CollectorFault fault,
                                       FaultTiming timing = FaultTiming());
};

// One request as the Collector read it.
struct LoadBalancingRequest {
    int32_t version[4] = {0, 0, 0, 0};
    int64_t identity = 0;
    // The int32 the agent sent after the list; -1 when none came.
    int32_t acknowledgement = -1;
};

class LoadBalancingBehaviour : public ChannelBehaviour {
public:
    // Answers requests in turn; the last answer repeats.
    explicit LoadBalancingBehaviour(std::vector<LoadBalancingAnswer> answers);
    void serve(CollectorChannel& channel) override;
    std::vector<LoadBalancingRequest> requests() const;

private:
    LoadBalancingAnswer nextAnswer();
    void record(size_t slot, const LoadBalancingRequest& request);

    mutable std::mutex m_mutex;
    std::vector<LoadBalancingAnswer> m_answers;
    size_t m_next = 0;
    std::vector<LoadBalancingRequest> m_requests;
};

// Makes one exchange of an agent's start misbehave with fault: the load-balancing request (answered, with
// this Collector's own endpoint as the list, only after the fault) or the handshake of another channel type
// (the fault at its second answer).
void failStartExchange(FakeCollector& collector, int32_t exchange, CollectorFault fault,
                       const FaultTiming& timing = FaultTiming());

}  // namespace testsupport
