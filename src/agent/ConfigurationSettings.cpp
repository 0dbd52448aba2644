// The settings-file directives of agent::Configuration.
#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/OptionConversions.h"
#include "util/Path.h"
#include "util/String.h"

namespace agent {

// Copies current first, so a value without a port changes only the host and keeps the port in
// force. With current port 9998, "host1:7000" gives host1 and 7000, while "host1" gives host1 and
// 9998.
EndPoint Configuration::parseEndPointWithDefault(const config::ConfigNode& node, const EndPoint& current) {
    EndPoint result = current;
    const util::String& value = node.getValue();
    const int colon = value.lastIndexOf(':');
    int port = 0;
    // The order of the tests matters: the first two make sure that there is text behind the last
    // ':', and parseInt must have filled port before its range is compared.
    if (colon >= 0 && colon < value.length() - 1 && util::String::parseInt(value.c_str() + colon + 1, port) &&
        port >= 1 && port <= 65535) {
        result.m_host = value.substring(0, colon);
        result.m_port = port;
    } else {
        result.m_host = value;
    }
    return result;
}

// Adds a name only once, so a directive that is applied again does not lengthen the list.
void Configuration::markSetBySettingsFile(const char* optionName) {
    if (!isSetBySettingsFile(optionName)) {
        m_settingsFileOptions.add(util::String(optionName));
    }
}

// A linear search with String::equals; an empty list gives false, so without a settings file no
// option counts as set by it.
bool Configuration::isSetBySettingsFile(const util::String& optionName) const {
    for (const util::String& name : m_settingsFileOptions) {
        if (name.equals(optionName)) {
            return true;
        }
    }
    return false;
}

// A missing name or Collector ends the call with a ConfigException, and fields assigned before the
// throw keep their new values. An absent optional directive leaves its field alone. The name has
// to come first because the later messages and the log file path are built from it.
void Configuration::applyConfigSection(const config::ConfigNode& section) {
    // 1. The agent name is required; without it nothing else is applied.
    const config::ConfigNode* name = ConfigFile::findDirective(&section, "name");
    if (name == nullptr || name->getValue().isEmpty()) {
        throw config::ConfigException::formatted(
            "No name directive in configuration for host configuration '%s'.", section.getValue().c_str());
    }
    m_agentName = name->getValue();
    // Copied before cleanName works on m_agentName, so that the configured name stays as the
    // settings file has it.
    m_configuredAgentName = m_agentName;
    cleanName(m_agentName);
    markSetBySettingsFile("agentname");

    // 2. The Collector: "collector", else "server", in the section or its parent.
    const char* const endPointDirectives[] = {"collector", "server"};
    const config::ConfigNode* endPoint = nullptr;
    // The directive name outranks the nesting level: a "collector" in the parent is taken before a
    // "server" in the section itself. The parent is asked only when the section lacks the
    // directive; one that is present but empty moves the search on to the next name.
    for (const char* directive : endPointDirectives) {
        endPoint = ConfigFile::findDirective(&section, directive);
        if (endPoint == nullptr && section.getParent() != nullptr) {
            endPoint = ConfigFile::findDirective(section.getParent(), directive);
        }
        if (endPoint != nullptr && !endPoint->getValue().isEmpty()) {
            break;
        }
        // Without this reset, an empty value in the last round would leave the pointer set and get
        // past the check for a missing Collector below.
        endPoint = nullptr;
    }
    if (endPoint == nullptr) {
        throw config::ConfigException::formatted("No collector directive for configuration '%s'",
                                                 m_agentName.c_str());
    }
    // The endpoint so far serves as the default, so a directive that names only a host keeps the
    // port set earlier.
    setCollector(parseEndPointWithDefault(*endPoint, getCollector()));
    // Both names are marked whichever directive matched, since both set the same endpoint and an
    // environment variable for the other one could otherwise replace it.
    markSetBySettingsFile("server");
    markSetBySettingsFile("collector");

    // 3. to 10. The optional directives of the section itself.
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "debugbootstrap")) {
        m_debugFlags->debugBootstrapNative.set(
            ConfigFile::getBoolValue(node, m_debugFlags->debugBootstrapNative.get()));
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "storage")) {
        setStorageOption(node->getValue());
        markSetBySettingsFile("storage");
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "nobootstrap")) {
        m_noBootstrap = ConfigFile::getBoolValue(node, m_noBootstrap);
        markSetBySettingsFile("nobootstrap");
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "logfilesize")) {
        m_logFileSize = ConfigFile::getSizeValue(node, m_logFileSize);
        markSetBySettingsFile("logfilesize");
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "loglevel")) {
        m_fileLogLevel = ConfigFile::getLevelValue(node, m_fileLogLevel);
        // One directive covers two option names here, and both have to be marked to keep the
        // environment from supplying either.
        markSetBySettingsFile("loglevel");
        markSetBySettingsFile("loglevelfile");
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "logfilepath")) {
        // The directive names a directory, and the file name comes from the cleaned agent name:
        // "/var/log" with agent "web" gives "/var/log/qv_web.log".
        m_logFile = util::Path::normalize(node->getValue() + "/qv_" + m_agentName + ".log");
        markSetBySettingsFile("logfile");
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "consoleloglevel")) {
        m_consoleLogLevel = ConfigFile::getLevelValue(node, m_consoleLogLevel);
        markSetBySettingsFile("logstdout");
        markSetBySettingsFile("loglevelcon");
    }
    if (const config::ConfigNode* node = ConfigFile::findDirective(&section, "overridehostname")) {
        m_overrideHostName = node->getValue();
        markSetBySettingsFile("overridehostname");
    }
}

}  // namespace agent
