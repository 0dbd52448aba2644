/*
 * Turns the web server agent's settings section into a plain record. registerDirectives makes
 * directive names known to the ConfigFile reader; read later looks each setting up in the parsed
 * section. Bad values for the heap size, permissions and port are logged and replaced by defaults,
 * and only a missing name stops the reading with an exception. Some absent directives leave the
 * record's member as it was, others overwrite it with a default, so the result can depend on the
 * record passed in.
 */
#include "agent/WebServerAgentIniConfig.h"

#include "agent/ConfigFile.h"
#include "util/Log.h"

namespace agent {

namespace {

// The spelling must match the names that read passes to find.
const char* const kDirectives[] = {
    "port",
    "sharedmemoryfilename",
    "sharedmemoryheapsize",
    "sharedmemoryunixfilepermissions",
    "removetag",
    "compressinjectedresponse",
    "iisincomingheader",
    "enablewebservermetrics",
    "iisinjectionspeedup",
    "udpqueuelowwatermark",
    "udpqueuehighwatermark",
    "ismasteragentserviceinstalled",
    "handleinternalredirects",
};

// Returns null when the section lacks the directive; read tests for that before using the node.
const config::ConfigNode* find(const config::ConfigNode* section, const char* name) {
    return ConfigFile::findDirective(section, name);
}

// Accepts octal text up to 0777. "0640" is stored as 0640, while "1777" has valid digits but sets
// a bit above 0777 and falls back to the default, as does an empty value.
void readPermissions(WebServerAgentIniConfig& record, util::Log* log, const config::ConfigNode* node) {
    const char* text = node->getValue().c_str();
    // The whole value must be octal digits: "0x1ff" or "600abc" would otherwise read as 0 or 0600.
    bool octal = *text != '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        octal = octal && *p >= '0' && *p <= '7';
    }
    unsigned mode = 0;
    if (!octal || !util::String::parseOctal(text, mode)) {
        util::Log::logTo(log, util::Log::kWarning,
                         "Could not parse shared memory unix file permissions %s. Using default.", text);
        record.m_sharedMemoryFilePermissions = WebServerAgentIniConfig::kDefaultFilePermissions;
    } else if ((mode & ~0777u) != 0) {
        util::Log::logTo(log, util::Log::kWarning,
                         "Invalid shared memory unix file permissions %s. Using default.", text);
        record.m_sharedMemoryFilePermissions = WebServerAgentIniConfig::kDefaultFilePermissions;
    } else {
        record.m_sharedMemoryFilePermissions = static_cast<int32_t>(mode);
    }
    // Logged after all three outcomes, so the log shows the mode in effect even when a warning
    // came first.
    util::Log::logTo(log, util::Log::kInfo, "Using 0%o as shared memory unix file permissions",
                     static_cast<unsigned>(record.m_sharedMemoryFilePermissions));
}

}  // namespace

void WebServerAgentIniConfig::registerDirectives(ConfigFile& file) {
    for (const char* name : kDirectives) {
        file.registerDirective(util::String(name), true, false);
    }
}

// The order matters when name is missing: settings above that check are already stored, those
// below it are not touched.
void WebServerAgentIniConfig::read(WebServerAgentIniConfig& record, util::Log* log,
                                   const config::ConfigNode* section) {
    const config::ConfigNode* node = find(section, "sharedmemoryfilename");
    if (node != nullptr) {
        record.m_sharedMemoryFileName = node->getValue();
        util::Log::logTo(log, util::Log::kInfo, "Shared memory file: %s",
                         record.m_sharedMemoryFileName.c_str());
    } else {
        util::Log::logTo(log, util::Log::kInfo,
                         "No sharedmemoryfilename directive supplied in configuration. Using default.");
    }

    // A fresh record holds 1024 here, which is below the allowed minimum, so the default is set
    // first and replaced only by a valid size.
    record.m_sharedMemoryHeapSize = kDefaultHeapSize;
    node = find(section, "sharedmemoryheapsize");
    if (node == nullptr) {
        util::Log::logTo(log, util::Log::kFine,
                         "No sharedmemoryheapsize directive supplied in configuration. Using default: %d",
                         static_cast<int>(kDefaultHeapSize));
    } else {
        // The fallback -1 lies below kMinHeapSize and so ends in the warning branch. The lower
        // bound is included and the upper one is not: 1048576 is accepted, 134217728 is refused.
        const int64_t size = ConfigFile::getSizeValue(node, -1);
        if (size >= kMinHeapSize && size < kMaxHeapSize) {
            record.m_sharedMemoryHeapSize = static_cast<uint32_t>(size);
            util::Log::logTo(log, util::Log::kInfo, "Shared memory heap size: %u",
                             record.m_sharedMemoryHeapSize);
        } else {
            util::Log::logTo(
                log, util::Log::kWarning,
                "Invalid shared memory heap size: %s. Must be between %d and %d. Using default: %u.",
                node->getValue().c_str(), static_cast<int>(kMinHeapSize), static_cast<int>(kMaxHeapSize),
                kDefaultHeapSize);
        }
    }

    // Without the directive the record keeps its permissions, 0660 in a fresh record.
    node = find(section, "sharedmemoryunixfilepermissions");
    if (node != nullptr) {
        readPermissions(record, log, node);
    }

    node = find(section, "port");
    if (node == nullptr) {
        util::Log::logTo(log, util::Log::kInfo,
                         "No port directive supplied in configuration. Using default: %d",
                         static_cast<int>(kDefaultPort));
        record.m_masterAgentPort = kDefaultPort;
    } else {
        // The value stays an int until the range check; narrowed first, 70000 would turn into port
        // 4464 and pass. The fallback is the record's own port, 0 in a fresh record, which the
        // check replaces with kDefaultPort.
        const int port = ConfigFile::getIntValue(node, record.m_masterAgentPort);
        if (port < 1 || port > 65535) {
            util::Log::logTo(log, util::Log::kWarning, "Invalid value for directive port: '%s'.",
                             node->getValue().c_str());
            record.m_masterAgentPort = kDefaultPort;
        } else {
            record.m_masterAgentPort = static_cast<uint16_t>(port);
        }
        util::Log::logTo(log, util::Log::kInfo, "Master agent port: %d",
                         static_cast<int>(record.m_masterAgentPort));
    }

    node = find(section, "name");
    if (node == nullptr) {
        throw config::ConfigException("Directive 'name' missing in the ini file.");
    }
    record.m_name = node->getValue();

    // For server, removetag and compressinjectedresponse an absent directive leaves the member
    // unchanged.
    if ((node = find(section, "server")) != nullptr) {
        record.m_server = node->getValue();
    }
    if ((node = find(section, "removetag")) != nullptr) {
        record.m_removeTag = ConfigFile::getBoolValue(node, false);
    }
    if ((node = find(section, "compressinjectedresponse")) != nullptr) {
        record.m_compressInjectedResponse = ConfigFile::getBoolValue(node, true);
    }
    // These settings are assigned even when the directive is absent, because the initial members
    // differ from the defaults: the header text starts empty and the metrics switch starts as
    // false but becomes true.
    node = find(section, "iisincomingheader");
    record.m_iisIncomingHeader = node != nullptr ? node->getValue() : util::String(kDefaultIisIncomingHeader);
    node = find(section, "enablewebservermetrics");
    record.m_enableWebServerMetrics = node != nullptr ? ConfigFile::getBoolValue(node, true) : true;
    node = find(section, "iisinjectionspeedup");
    record.m_iisInjectionSpeedup =
        node != nullptr ? node->getValue() : util::String(kDefaultIisInjectionSpeedup);
    // An absent watermark keeps the record's value; the fallbacks repeat the member initializers
    // 2000 and 50000, so change them together.
    if ((node = find(section, "udpqueuelowwatermark")) != nullptr) {
        record.m_udpQueueLowWatermark = ConfigFile::getIntValue(node, 2000);
    }
    if ((node = find(section, "udpqueuehighwatermark")) != nullptr) {
        record.m_udpQueueHighWatermark = ConfigFile::getIntValue(node, 50000);
    }
    node = find(section, "handleinternalredirects");
    record.m_handleInternalRedirects = node != nullptr ? ConfigFile::getBoolValue(node, true) : true;
}

}  // namespace agent
