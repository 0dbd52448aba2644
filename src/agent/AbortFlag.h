#pragma once

namespace agent {

// Tells a start-up loop (the first registration with the Collector) to give up because the agent is shutting
// down. The agent kind decides which object answers.
class AbortFlag {
public:
    virtual ~AbortFlag() = default;
    // True when the loop is to end now.
    virtual bool isAborted() = 0;
};

}  // namespace agent
