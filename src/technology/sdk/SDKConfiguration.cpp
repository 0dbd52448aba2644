/*
 * Layers the native agents' defaults over the base configuration and names the agent after the
 * running executable; options are parsed by the base, with the timer period added to its table.
 */
#include "technology/sdk/SDKConfiguration.h"

#include <cstdlib>
#include <cstring>

#include "agent/Option.h"
#include "util/ProcessCommandLine.h"

namespace technology {
namespace sdk {

SDKConfiguration::SDKConfiguration(util::Log* log, const util::String& libraryName)
    : agent::Configuration(log, libraryName) {
    m_transformationSamples = kDefaultTransformationSamples;
    m_transformationMaxAvgWait = kDefaultTransformationMaxAvgWait;
    const util::String executable = getExecutableName();
    // An empty name, from a link that could not be read, leaves the base's agent name in place.
    if (!executable.isEmpty()) {
        m_agentName = executable;
        m_configuredAgentName = executable;
    }
}

SDKConfiguration::~SDKConfiguration() = default;

void SDKConfiguration::registerOptions(agent::OptionTable& table) {
    agent::Configuration::registerOptions(table);
    // Stored as option value times 1000, with 1 as the lowest value: 500 (ms) becomes 500000 (µs).
    table.add("timerperiod", agent::Option::int64(nullptr, &m_timerPeriod, 1000, 1));
}

bool SDKConfiguration::parseOptions(const util::Properties& options, bool environmentWins) {
    return agent::Configuration::parseOptions(options, environmentWins);
}

util::String SDKConfiguration::getExecutableName(const char* root) {
    char* text = nullptr;
    int32_t length = 0;
    util::getExecutablePath(text, length, root);
    util::String name;
    if (text != nullptr) {
        if (length > 0) {
            // "/usr/bin/app" gives "app"; a path without a slash is kept whole.
            const char* slash = std::strrchr(text, '/');
            name = util::String(slash != nullptr ? slash + 1 : text);
        }
        std::free(text);
    }
    return name;
}

}  // namespace sdk
}  // namespace technology
