/*
 * Plays the Collector's part of a load-balancing exchange from a scripted list of answers. For
 * each channel, serve reads and stores the request, takes the next answer, applies its fault or
 * writes it, and after an ok answer adds the acknowledgement to the stored request. The answers,
 * the position in them and the requests share one mutex, which is not held while the channel is
 * read or written.
 */
#include "support/LoadBalancingPeer.h"

#include <memory>
#include <string>

namespace testsupport {

LoadBalancingAnswer LoadBalancingAnswer::list(std::vector<std::string> groups) {
    LoadBalancingAnswer answer;
    answer.groups = std::move(groups);
    return answer;
}

LoadBalancingAnswer LoadBalancingAnswer::rawList(const WireWriter& frames) {
    LoadBalancingAnswer answer;
    answer.useRaw = true;
    answer.rawBytes = frames.bytes();
    return answer;
}

LoadBalancingAnswer LoadBalancingAnswer::refusing(int32_t status) {
    LoadBalancingAnswer answer;
    answer.status = status;
    return answer;
}

LoadBalancingAnswer LoadBalancingAnswer::failing(std::vector<std::string> groups, CollectorFault fault,
                                                 FaultTiming timing) {
    LoadBalancingAnswer answer = list(std::move(groups));
    answer.fault = fault;
    answer.timing = timing;
    return answer;
}

LoadBalancingBehaviour::LoadBalancingBehaviour(std::vector<LoadBalancingAnswer> answers)
    : m_answers(std::move(answers)) {
    // Guarantees at least one answer, here the default ok status with no groups: nextAnswer takes
    // size() - 1, which would wrap around for an empty list.
    if (m_answers.empty()) {
        m_answers.push_back(LoadBalancingAnswer());
    }
}

LoadBalancingAnswer LoadBalancingBehaviour::nextAnswer() {
    std::lock_guard<std::mutex> guard(m_mutex);
    // With two answers, successive requests get index 0, 1, 1, 1 and so on.
    const size_t index = m_next < m_answers.size() ? m_next : m_answers.size() - 1;
    ++m_next;
    return m_answers[index];
}

void LoadBalancingBehaviour::record(size_t slot, const LoadBalancingRequest& request) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests[slot] = request;
    }
}

std::vector<LoadBalancingRequest> LoadBalancingBehaviour::requests() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

void LoadBalancingBehaviour::serve(CollectorChannel& channel) {
    LoadBalancingRequest request;
    for (int32_t& part : request.version) {
        part = channel.readInt32();
    }
    request.identity = channel.readInt64();
    size_t slot;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        slot = m_requests.size();
        // Stored before answering, so a test sees the request even if a fault ends the exchange;
        // its acknowledgement is then still -1. The slot stays valid because requests are appended
        // and not removed.
        m_requests.push_back(request);
    }
    channel.collector().signal();

    const LoadBalancingAnswer answer = nextAnswer();
    if (channel.applyFault(answer.fault, answer.timing)) {
        return;
    }
    WireWriter frames;
    frames.int32(answer.status);
    // A refusal is the status alone: no list follows and no acknowledgement is read.
    if (answer.status == kResponseOk) {
        if (answer.useRaw) {
            frames.raw(answer.rawBytes);
        } else {
            frames.int16(static_cast<int16_t>(answer.groups.size()));
            for (const std::string& group : answer.groups) {
                frames.shortText(group);
            }
        }
    }
    channel.write(frames);
    if (answer.status == kResponseOk) {
        request.acknowledgement = channel.readInt32();
        record(slot, request);
        channel.collector().signal();
    }
    channel.readUntilClosed();
}

void failStartExchange(FakeCollector& collector, int32_t exchange, CollectorFault fault,
                       const FaultTiming& timing) {
    if (exchange == kLoadBalancingChannelType) {
        collector.setBehaviour(kLoadBalancingChannelType,
                               std::make_shared<LoadBalancingBehaviour>(
                                   std::vector<LoadBalancingAnswer>{LoadBalancingAnswer::failing(
                                       {"127.0.0.1:" + std::to_string(collector.port())}, fault, timing)}));
    } else {
        collector.setHandshakeFor(exchange, HandshakeScript::failing(HandshakeStep::kAnswer2, fault, timing));
    }
}

}  // namespace testsupport
