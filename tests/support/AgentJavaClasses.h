#pragma once

// The agent's Java-side classes as a Collector serves them (request 4): the compiled test classes of the
// agent's package, without its testing package, which stays on the class path of the VM (or its boot class
// path) for the test to reach.

#include <string>
#include <vector>

#include "support/InstrumentationPeer.h"

namespace testsupport {

// The class files below root/com/vantorell/diagnostics/agent (root: a class path folder), in name order,
// each with its dotted name; the testing package is left out.
std::vector<AgentClassEntry> collectAgentJavaClasses(const std::string& root);

}  // namespace testsupport
