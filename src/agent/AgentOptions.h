#pragma once

#include "agent/BaseAgentOptions.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

// The agent options of the core: the option set with the prefix "option". It keeps every option without
// acting on it; the agent kinds that pass options on override applyOption.
class AgentOptions : public BaseAgentOptions {
public:
    explicit AgentOptions(util::Log* log, ConfigFlavour flavour = ConfigFlavour::kAgent);
    ~AgentOptions() override;

    bool applyOption(const util::String& name, const util::String& value, void* target) override;
};

}  // namespace agent
