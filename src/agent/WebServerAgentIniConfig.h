#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

class ConfigFile;
namespace config {
class ConfigNode;
}

// The settings of the web server agent from its settings file ("qvwsagent.ini"): the master agent's port, the
// shared memory the web server modules exchange data through, and the JavaScript injection switches.
// A plain record, filled once when the web server agent starts.
class WebServerAgentIniConfig {
public:
    static constexpr uint32_t kDefaultHeapSize = 4194304;
    static constexpr int64_t kMinHeapSize = 1048576;
    static constexpr int64_t kMaxHeapSize = 134217728;  // excluded
    // Owner and group only; wider permissions must be configured explicitly.
    static constexpr int32_t kDefaultFilePermissions = 0660;
    static constexpr uint16_t kDefaultPort = 8001;
    static constexpr const char* kDefaultIisIncomingHeader = "x-ibm-incoming-enc-url";
    static constexpr const char* kDefaultIisInjectionSpeedup = "htm:always,html:always,aspx:never";

    // The values before reading.
    WebServerAgentIniConfig() = default;

    // Makes the web server agent's directives known to the reader (top-level, not opening a section).
    static void registerDirectives(ConfigFile& file);
    // Fills record from the directives of section (log may be null). Throws config::ConfigException when
    // the directive name is missing; the fields read before it keep what was read.
    static void read(WebServerAgentIniConfig& record, util::Log* log, const config::ConfigNode* section);

    util::String m_name;
    util::String m_server;
    util::String m_sharedMemoryFileName;
    uint32_t m_sharedMemoryHeapSize = 1024;
    int32_t m_sharedMemoryFilePermissions = kDefaultFilePermissions;
    uint16_t m_masterAgentPort = 0;
    bool m_removeTag = false;
    bool m_compressInjectedResponse = true;
    bool m_handleInternalRedirects = true;
    util::String m_iisIncomingHeader;
    bool m_enableWebServerMetrics = false;
    util::String m_iisInjectionSpeedup;
    int32_t m_udpQueueLowWatermark = 2000;
    int32_t m_udpQueueHighWatermark = 50000;
};

}  // namespace agent
