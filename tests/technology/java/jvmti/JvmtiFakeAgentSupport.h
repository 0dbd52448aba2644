#pragma once

// What the tests of the JVMTI agent on the fake JVMTI environment share: a fake Collector that names itself
// in its load-balancing answer, a fake environment that tells a Java 17 VM, and the agent's options against
// them.

#include <memory>
#include <string>
#include <vector>

#include "support/FakeCollector.h"
#include "support/FakeJvmti.h"
#include "support/LoadBalancingPeer.h"

namespace jvmtifake {

inline void prepare(testsupport::FakeCollector& collector, testsupport::FakeJvmti& fake) {
    collector.setBehaviour(testsupport::kLoadBalancingChannelType,
                           std::make_shared<testsupport::LoadBalancingBehaviour>(
                               std::vector<testsupport::LoadBalancingAnswer>{testsupport::LoadBalancingAnswer::list(
                                   {"127.0.0.1:" + std::to_string(collector.port())})}));
    fake.setSystemProperty("java.vm.vendor", "Test Vendor");
    fake.setSystemProperty("java.vm.version", "17.0.15+6");
}

// The options: the Collector's address, the storage folder, a start-up wait that a loaded machine never uses up
// (the registration ends as soon as the Collector answered), no log output, the POSIX timer, and more.
inline std::string agentOptions(testsupport::FakeCollector& collector, const std::string& storage,
                                const std::string& more = "") {
    return "server=127.0.0.1:" + std::to_string(collector.port()) + ",storage=" + storage +
           ",wait=30,loglevelcon=none,loglevelfile=none,hirestimer=os" + (more.empty() ? "" : "," + more);
}

}  // namespace jvmtifake
