/*
 * Builds both ends of an agent start-up test: a fake Collector scripted before the agent connects,
 * and the arguments that lead an agent to its port. The load-balancing answer names that same port
 * again, so the agent is sent back to this one Collector.
 */
#include "support/AgentCollector.h"

#include "support/EventStream.h"
#include "support/LoadBalancingPeer.h"

namespace testsupport {

namespace {

constexpr int32_t kInitialSetupCompleted = 51;
constexpr int32_t kEventChannelType = 102;

}  // namespace

AgentCollector::AgentCollector() : m_control(std::make_shared<ControlBehaviour>()) {
    m_collector.setBehaviour(kLoadBalancingChannelType,
                             std::make_shared<LoadBalancingBehaviour>(std::vector<LoadBalancingAnswer>{
                                 LoadBalancingAnswer::list({"127.0.0.1:" + std::to_string(m_collector.port())})}));
    m_collector.setBehaviour(kControlChannelType, m_control);
    m_control->queue(ControlStep::command(kInitialSetupCompleted, 0, std::string(), 4));
}

std::map<int, size_t> AgentCollector::eventTypes() const {
    std::map<int, size_t> types;
    auto channel = m_collector.waitForChannelOfType(kEventChannelType, 0, 0);
    if (channel) {
        size_t consumed = 0;
        for (const EventRecord& record : decodeEventStream(channel->receivedAfterHandshake(), false, &consumed)) {
            ++types[record.type];
        }
    }
    return types;
}

AgentArguments::AgentArguments(int port, const TempDir& dir, const std::vector<std::string>& more,
                               TimeOuts timeOuts) {
    m_texts = {"server=127.0.0.1:" + std::to_string(port), "storage=" + dir.path(),
               "collectorlist=" + dir.file("peers"), "loglevelcon=none"};
    if (timeOuts == TimeOuts::kShort) {
        m_texts.insert(m_texts.end(), {"ctimeout=5", "sotimeout=60"});
    }
    m_texts.insert(m_texts.end(), more.begin(), more.end());
    // The pointers are taken only once m_texts is complete, because a later insertion could move
    // the strings and leave them dangling.
    for (std::string& text : m_texts) {
        m_vector.push_back(&text[0]);
    }
    // The closing null pointer follows the argv convention; count() takes its number from m_texts
    // and so leaves it out.
    m_vector.push_back(nullptr);
}

}  // namespace testsupport
