/*
 * Sets the option prefix and accepts each option by returning true, whatever its name, value or
 * target.
 */
#include "agent/AgentOptions.h"

namespace agent {

AgentOptions::AgentOptions(util::Log* log, ConfigFlavour flavour)
    : BaseAgentOptions(log, util::String("option"), flavour) {}

AgentOptions::~AgentOptions() = default;

bool AgentOptions::applyOption(const util::String& /*name*/, const util::String& /*value*/,
                               void* /*target*/) {
    return true;
}

}  // namespace agent
