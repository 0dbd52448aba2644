/*
 * Collects facts about the host process, logs them and turns them into a property map, and adds
 * helpers that split command lines and read environment variables. getProperties drives the main
 * path: checkEnvironment fills the working directory, runs the detection hook and logs, then
 * createProperties copies the fields into a map that is cached. The command line is not read on
 * that path here, so it has to be set before the first successful getProperties call to appear in
 * the map. copyDetectedInfo works from such a map, not from the fields.
 */
#include "technology/shared/Environment.h"

#include <apr_file_info.h>
#include <apr_strings.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/OptionConversions.h"
#include "agent/SecretMask.h"
#include "util/Log.h"
#include "util/ProcessCommandLine.h"

namespace technology {
namespace shared {

namespace {

// The position is the server number held in m_detectedAppServer and written to the properties, so
// reordering entries changes the meaning of reported numbers: 4 gives "Apache Tomcat".
// kAppServerCount has to grow with the table; a count larger than the list would leave null names
// at the end.
const char* const kAppServerNames[Environment::kAppServerCount] = {
    "Unknown",
    "BEA/Oracle WebLogic",
    "IBM WebSphere",
    "JBoss",
    "Apache Tomcat",
    "Oracle 10G",
    "SAP NetWeaver EE5",
    "Borland Application Server",
    "Sun Application Server",
    "Microsoft .NET Framework",
    "Microsoft IIS",
};

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Only null counts as absent; an empty text is still logged and reported.
bool isSet(const char* text) {
    return text != nullptr;
}

}  // namespace

Environment::Environment(util::Log* log)
    : m_properties(nullptr),
      m_log(log),
      m_pool(nullptr, kPoolName),
      m_workingDirectory(nullptr),
      m_commandLineMayBeTruncated(false),
      m_commandLine(nullptr),
      m_applicationCommandLine(nullptr),
      m_detectedAppServer(0),
      m_detectedVersionMajor(0),
      m_detectedVersionMinor(0),
      m_detectedNodeName(nullptr),
      m_detectedCellName(nullptr),
      m_detectedServerName(nullptr) {}

Environment::~Environment() {
    delete m_properties;
}

const char* Environment::getAppServerName(int32_t index) const {
    if (index < 0 || index >= kAppServerCount) {
        return kAppServerNames[0];
    }
    return kAppServerNames[index];
}

// The copy lives as long as the pool, so a field filled from it can be replaced without freeing
// the old text. Running out of memory throws, so a null result can only mean a null input.
const char* Environment::copyText(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const char* copy = apr_pstrdup(m_pool, text);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

// The level is tested before formatting, but by then the caller has already evaluated its
// arguments, such as a masked command line.
void Environment::logFormatted(int32_t level, const char* format, ...) {
    if (m_log == nullptr || !m_log->isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(level, format, args);
    va_end(args);
}

void Environment::setCommandLine(const char* text) {
    if (text != nullptr) {
        m_commandLine = copyText(text);
    }
}

// A nonzero status or a null text leaves the earlier command line and its truncation flag as they
// were.
int32_t Environment::readProcessCommandLine(const char* root) {
    char* text = nullptr;
    int32_t length = 0;
    bool truncated = false;
    const int32_t status = util::getProcessCommandLine(text, length, truncated, root);
    if (status == 0 && text != nullptr) {
        // copyText may throw bad_alloc; the text from the C heap is freed before the exception
        // goes on.
        try {
            setCommandLine(text);
        } catch (...) {
            std::free(text);
            throw;
        }
        m_commandLineMayBeTruncated = truncated;
    }
    std::free(text);
    return status;
}

apr_status_t Environment::determineWorkingDirectory() {
    char* path = nullptr;
    const apr_status_t status = apr_filepath_get(&path, APR_FILEPATH_NATIVE, m_pool);
    if (status == APR_SUCCESS) {
        m_workingDirectory = path;
    }
    return status;
}

int32_t Environment::detectAppServer() {
    return 0;
}

int32_t Environment::checkEnvironment() {
    try {
        // The status is not checked: when no directory was ever found, the check goes on and
        // createProperties reports hasWorkingDirectory as false.
        determineWorkingDirectory();
        const int32_t status = detectAppServer();
        // A failed detection ends the check before logging, and getProperties then returns null
        // without caching, so its next call runs the check again.
        if (status != 0) {
            return status;
        }
        logFound();
        return 0;
    } catch (const std::bad_alloc&) {
        logFormatted(util::Log::kSevere, "Environment::checkEnvironment(): Out of memory.");
        return kOutOfMemory;
    }
}

void Environment::logFound() {
    // Secrets on the command line never reach the log in clear.
    if (isSet(m_commandLine)) {
        logFormatted(util::Log::kFine, "Command line: %s", agent::maskCommandLine(m_commandLine).c_str());
    }
    if (m_detectedAppServer != 0) {
        // 0.0 stands for an unknown version; one nonzero part is enough, so both 0.5 and 5.0 are
        // logged.
        if (m_detectedVersionMajor != 0 || m_detectedVersionMinor != 0) {
            logFormatted(util::Log::kInfo, "Detected application server: %s. Version %d.%d",
                         getAppServerName(m_detectedAppServer), m_detectedVersionMajor,
                         m_detectedVersionMinor);
        } else {
            logFormatted(util::Log::kInfo, "Detected application server: %s",
                         getAppServerName(m_detectedAppServer));
        }
    }
    if (isSet(m_applicationCommandLine)) {
        logFormatted(util::Log::kFine, "Application command line: %s",
                     agent::maskCommandLine(m_applicationCommandLine).c_str());
    }
    if (isSet(m_detectedCellName)) {
        logFormatted(util::Log::kFine, "Detected cell name: %s", m_detectedCellName);
    }
    if (isSet(m_detectedNodeName)) {
        logFormatted(util::Log::kFine, "Detected node name: %s", m_detectedNodeName);
    }
    if (isSet(m_detectedServerName)) {
        logFormatted(util::Log::kFine, "Detected server name: %s", m_detectedServerName);
    }
}

util::Properties* Environment::getProperties() {
    // The cached map is not refreshed: fields changed after it was built do not show in it. If
    // createProperties throws, the pointer stays null and a later call builds again.
    if (m_properties == nullptr) {
        if (checkEnvironment() != 0) {
            return nullptr;
        }
        m_properties = createProperties();
    }
    return m_properties;
}

util::Properties* Environment::createProperties() {
    // Each optional value has a "has" key that is written in both cases, while the value's own key
    // is written only when there is a value, so a reader can tell absent from empty.
    util::Properties* properties = new util::Properties();
    try {
        properties->put(kHasWorkingDirectory, boolText(isSet(m_workingDirectory)));
        if (isSet(m_workingDirectory)) {
            properties->put(kWorkingDirectory, m_workingDirectory);
        }
        properties->put(kHasCommandLine, boolText(isSet(m_commandLine)));
        if (isSet(m_commandLine)) {
            properties->put(kCommandLine, agent::maskCommandLine(m_commandLine));
        }
        properties->put(kCommandLineMayBeTruncated, boolText(m_commandLineMayBeTruncated));
        properties->put(kHasDetectedAppServer, boolText(m_detectedAppServer != 0));
        if (m_detectedAppServer != 0) {
            properties->putInt(kDetectedAppServer, m_detectedAppServer);
        }
        const bool hasVersion = m_detectedVersionMajor != 0 || m_detectedVersionMinor != 0;
        properties->put(kHasDetectedAppServerVersion, boolText(hasVersion));
        if (hasVersion) {
            properties->putInt(kDetectedAppServerMajor, m_detectedVersionMajor);
            properties->putInt(kDetectedAppServerMinor, m_detectedVersionMinor);
        }
        properties->put(kHasDetectedNodeName, boolText(isSet(m_detectedNodeName)));
        if (isSet(m_detectedNodeName)) {
            properties->put(kDetectedNodeName, m_detectedNodeName);
        }
        properties->put(kHasDetectedCellName, boolText(isSet(m_detectedCellName)));
        if (isSet(m_detectedCellName)) {
            properties->put(kDetectedCellName, m_detectedCellName);
        }
        properties->put(kHasDetectedServerName, boolText(isSet(m_detectedServerName)));
        if (isSet(m_detectedServerName)) {
            properties->put(kDetectedServerName, m_detectedServerName);
        }
    } catch (...) {
        // Nobody else owns the half-filled map yet, so a throwing put would leak it without this.
        delete properties;
        throw;
    }
    return properties;
}

util::String Environment::copyDetectedInfo(const char* name, const util::Properties* properties) {
    if (properties == nullptr) {
        return util::String(name);
    }
    // Null, empty and the literal "unnamed" are treated alike, so an agent given that literal name
    // can also be shown under the server's name.
    const bool unnamed = name == nullptr || name[0] == '\0' || util::String(name).equals("unnamed");
    const util::String base(unnamed ? "unnamed" : name);
    if (!properties->getBool(kHasDetectedAppServer, false)) {
        return base;
    }
    const int32_t detected = properties->getInt(kDetectedAppServer, 0);
    const bool hasCell = properties->getBool(kHasDetectedCellName, false);
    const bool hasNode = properties->getBool(kHasDetectedNodeName, false);
    const bool hasServer = properties->getBool(kHasDetectedServerName, false);
    const util::String cell = properties->getString(kDetectedCellName, "");
    const util::String node = properties->getString(kDetectedNodeName, "");
    const util::String server = properties->getString(kDetectedServerName, "");
    if (detected == 0) {
        return base;
    }
    util::String text = base;
    if (unnamed) {
        // Only a positive number selects a server name; one past the table comes out as "Unknown"
        // in the base getAppServerName.
        if (detected < 1) {
            return base;
        }
        text = getAppServerName(detected);
    }
    // Dashes go only between parts that are present: an agent named app with cell c1 and server s1
    // but no node gives app[c1-s1].
    if (hasCell || hasNode || hasServer) {
        text += "[";
        if (hasCell) {
            text += cell;
        }
        if (hasNode) {
            if (hasCell) {
                text += "-";
            }
            text += node;
        }
        if (hasServer) {
            if (hasCell || hasNode) {
                text += "-";
            }
            text += server;
        }
        text += "]";
    }
    return text;
}

int32_t Environment::nextParam(apr_pool_t* pool, const char*& out, const char* text, int32_t length) {
    if (text == nullptr) {
        return 0;
    }
    if (length < 0) {
        const size_t n = std::strlen(text);
        length = n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
    }
    if (length <= 0) {
        return 0;
    }
    bool quoted = false;
    int32_t i = 0;
    // The bound is tested before the byte is read, so text needs no zero byte when a length is
    // given. A quote toggles the state and is kept: -Dx="a b" c stops at the second blank and
    // gives 9 bytes. An unclosed quote makes the rest one parameter.
    while (i < length && text[i] != '\0' && (quoted || text[i] != ' ')) {
        if (text[i] == '"') {
            quoted = !quoted;
        }
        ++i;
    }
    // out keeps its old value when nothing was scanned or pool is null, so callers have to go by
    // the returned count.
    if (i > 0 && pool != nullptr) {
        char* copy = apr_pstrmemdup(pool, text, static_cast<apr_size_t>(i));
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        out = copy;
    }
    return i;
}

int32_t Environment::splitParams(const char* text, int32_t length, util::ArrayList<Param>& out) {
    if (text == nullptr || length <= 0) {
        return 0;
    }
    util::AprPool pool(nullptr, "Environment::splitParams_tmpPool");
    int32_t i = 0;
    while (i < length) {
        // Runs of blanks yield no empty parameters: a, two blanks and "b c" give the starts 0 and
        // 3, the second parameter being 5 bytes long with its quotes.
        while (i < length && text[i] == ' ') {
            ++i;
        }
        if (i >= length) {
            break;
        }
        const char* param = nullptr;
        const int32_t scanned = nextParam(pool, param, text + i, length - i);
        // A zero byte inside the length ends the command line; without this the scan would not advance.
        if (scanned <= 0) {
            break;
        }
        Param record;
        record.m_text = util::String(param, scanned);
        record.m_start = i;
        out.add(record);
        i += scanned;
    }
    return 0;
}

int32_t Environment::splitParams(const util::String& text, util::ArrayList<Param>& out) {
    return splitParams(text.c_str(), text.length(), out);
}

util::String Environment::getEnvString(const char* name, const char* defaultValue) {
    const char* value = name == nullptr ? nullptr : std::getenv(name);
    if (value == nullptr) {
        return util::String(defaultValue);
    }
    return util::String(value);
}

bool Environment::getEnvBool(util::Log* log, const char* name, bool defaultValue) {
    const char* value = name == nullptr ? nullptr : std::getenv(name);
    if (value == nullptr) {
        return defaultValue;
    }
    // A variable set to an empty value matches neither pair and is logged like other invalid text.
    const util::String text(value);
    if (text.equalsIgnoreCase("true") || text.equalsIgnoreCase("yes")) {
        return true;
    }
    if (text.equalsIgnoreCase("false") || text.equalsIgnoreCase("no")) {
        return false;
    }
    if (log != nullptr) {
        log->logFormatted(
            util::Log::kSevere,
            "Got invalid value '%s' for environment variable '%s' - set to \"true\" or \"false\"",
            agent::maskOptionValue(name, text).c_str(), name);
    }
    return defaultValue;
}

int64_t Environment::getEnvInt64(const char* name, int64_t defaultValue) {
    const char* value = name == nullptr ? nullptr : std::getenv(name);
    if (value == nullptr) {
        return defaultValue;
    }
    // Reading ends at the first character that is no digit, so 12ms gives 12; values out of range
    // saturate at the limits of long long and are not reported.
    return static_cast<int64_t>(std::strtoll(value, nullptr, 10));
}

}  // namespace shared
}  // namespace technology
