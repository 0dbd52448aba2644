#pragma once

#include <cstdint>
#include <vector>

namespace agent {
class AgentClassCache;
}

namespace technology {
namespace java {

// The order in which the agent's own classes are defined: every class after its super class and its
// interfaces when the cache holds them, so that no definition fails on a class not yet defined (a failed
// definition still runs the class-load hook, which would offer the class to the Collector once per
// attempt). Otherwise the classes keep the cache's order (a class whose header cannot be read keeps its
// place); the classes of a cycle, which no order satisfies, go out in the order the walk leaves them. The
// indexes into the cache, each once.
std::vector<int32_t> agentClassDefinitionOrder(const agent::AgentClassCache& cache);

}  // namespace java
}  // namespace technology
