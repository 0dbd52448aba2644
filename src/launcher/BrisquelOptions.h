#pragma once

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
class Configuration;
namespace config {
class ConfigNode;
}
}  // namespace agent

namespace launcher {

// The agent option text handed to a web server library that the Collector passed to the newer product:
// items "key=value" separated by ',' that translate the web server bootstrap's configuration, its endpoint
// URLs and the settings file "qvwsagent.ini" into agent options and debug flags.
//
// No value may add items of its own: a value that holds a ',' or a control character is left out with a
// warning in the configuration's log, and so is an endpoint URL that util::UrlAvailability::isValidUrl
// refuses (an empty one stays empty).

// The whole text, without a leading comma: name, environment name (when not empty), server, the log
// options and, with a section, the items of its directives.
util::String buildBrisquelOptionString(agent::Configuration& configuration,
                                       const util::ArrayList<util::String>& endpointUrls,
                                       const agent::config::ConfigNode* section,
                                       const util::String& environmentName);
// The text of a web server agent's own options (no caller in the launcher): active, name, server, the log
// options and overridehostname when set; without a leading comma.
util::String buildAgentOptionString(agent::Configuration& configuration, bool active,
                                    const util::ArrayList<util::String>& endpointUrls);

// ",<option>=<value>" unless the value holds a ',' or a control character (then a warning; false).
bool appendOptionItem(util::String& text, const char* option, const util::String& value, util::Log* log);
// ",name=" + the agent name.
void appendNameOption(util::String& text, agent::Configuration& configuration);
// ",environmentname=" + the name, when not empty.
void appendEnvironmentNameOption(util::String& text, const util::String& environmentName, util::Log* log);
// ",server=" + the valid URLs joined by ';'.
void appendServerOption(util::String& text, const util::ArrayList<util::String>& endpointUrls,
                        util::Log* log);
// ",loglevel=", ",loglevelcon=" (level names, for levels other than -1) and ",logfile=" (the log file the
// options named, when not empty).
void appendLogOptions(util::String& text, agent::Configuration& configuration);
// "," + option + "=" + the directive's value, when the section has the directive.
void appendDirectiveOption(util::String& text, const agent::config::ConfigNode* section,
                           const char* directive, const char* option, util::Log* log);
// The items of the directives of the settings file (nothing without a section).
void appendDirectiveOptions(util::String& text, const agent::config::ConfigNode* section,
                            agent::Configuration& configuration, const util::String& environmentName);
// ",active=true" or ",active=false".
void appendActiveOption(util::String& text, bool active);
// The level's name without its padding ("finest" to "none"); empty for an invalid level.
util::String getLevelOptionName(int32_t level);

}  // namespace launcher
