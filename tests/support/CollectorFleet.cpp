/*
 * Starts fake Collectors in groups and appends one more group with a single Collector, the
 * configured one. The peer list covers the groups before it, the server text only that last one,
 * and the connection order merges the accepted channels of all groups by time.
 */
#include "support/CollectorFleet.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace testsupport {

namespace {

std::string endPoint(const FakeCollector& collector) {
    return "127.0.0.1:" + std::to_string(collector.port());
}

}  // namespace

CollectorFleet::CollectorFleet(const std::vector<size_t>& groupSizes) {
    for (size_t size : groupSizes) {
        std::vector<std::unique_ptr<FakeCollector>> group;
        for (size_t i = 0; i < size; ++i) {
            group.emplace_back(new FakeCollector());
        }
        m_groups.push_back(std::move(group));
    }
    std::vector<std::unique_ptr<FakeCollector>> configured;
    configured.emplace_back(new FakeCollector());
    m_groups.push_back(std::move(configured));
}

FakeCollector& CollectorFleet::at(size_t group, size_t index) {
    // Both lookups are checked: an index out of range throws std::out_of_range.
    return *m_groups.at(group).at(index);
}

std::string CollectorFleet::peerList() const {
    std::string text;
    // Stops before the configured group. Sizes {2, 1} give two lines, the first with two endpoints
    // joined by "|", the second with one.
    for (size_t g = 0; g + 1 < m_groups.size(); ++g) {
        for (size_t i = 0; i < m_groups[g].size(); ++i) {
            text += (i == 0 ? "" : "|") + endPoint(*m_groups[g][i]);
        }
        text += "\n";
    }
    return text;
}

std::string CollectorFleet::server() const {
    return endPoint(*m_groups.back().front());
}

std::vector<std::pair<size_t, size_t>> CollectorFleet::connectOrder() const {
    std::vector<std::tuple<std::chrono::steady_clock::time_point, size_t, size_t>> accepted;
    for (size_t g = 0; g < m_groups.size(); ++g) {
        for (size_t i = 0; i < m_groups[g].size(); ++i) {
            for (const auto& channel : m_groups[g][i]->channels()) {
                accepted.emplace_back(channel->acceptedAt(), g, i);
            }
        }
    }
    // Tuples compare by accept time first; equal times fall back to group, then index.
    std::sort(accepted.begin(), accepted.end());
    std::vector<std::pair<size_t, size_t>> order;
    for (const auto& entry : accepted) {
        order.emplace_back(std::get<1>(entry), std::get<2>(entry));
    }
    return order;
}

}  // namespace testsupport
