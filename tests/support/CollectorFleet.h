#pragma once

// Several fake Collectors arranged in Collector groups, for tests of fail-over: the peer list that gives an
// agent the groups, the configured Collector (the last group, always a single endpoint, as the agent's
// configuration makes it), and the order in which connections reached the Collectors.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeCollector.h"

namespace testsupport {

class CollectorFleet {
public:
    // Groups of the given sizes in front of the configured Collector's group.
    explicit CollectorFleet(const std::vector<size_t>& groupSizes);

    // Group index groupSizes.size() is the configured Collector's group (one Collector, index 0).
    FakeCollector& at(size_t group, size_t index);
    FakeCollector& configured() { return at(m_groups.size() - 1, 0); }
    size_t groupCount() const { return m_groups.size(); }

    // The peer list file's text: one line per group but the last, endpoints "127.0.0.1:<port>" joined with
    // "|".
    std::string peerList() const;
    // "127.0.0.1:<port>" of the configured Collector (the `server` option).
    std::string server() const;
    // Every connection any Collector accepted, as (group, index), in the order they were accepted.
    std::vector<std::pair<size_t, size_t>> connectOrder() const;

private:
    std::vector<std::vector<std::unique_ptr<FakeCollector>>> m_groups;
};

}  // namespace testsupport
