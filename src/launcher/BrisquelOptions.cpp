/*
 * Turns configuration, endpoint URLs and settings directives into one comma-separated text of
 * agent options. The two build functions pass a single string through a chain of appenders, and
 * the order of these calls is the order of the items. Each appender writes its item with a leading
 * comma, so none needs to know whether it comes first, and the build functions strip the first
 * comma at the end. Text values go through appendOptionItem, which refuses those that could break
 * the format; numbers and fixed true or false items are added directly.
 */
#include "launcher/BrisquelOptions.h"

#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/UrlAvailability.h"

namespace launcher {

namespace {

bool hasControlCharacter(const util::String& value) {
    for (int i = 0; i < value.length(); ++i) {
        // Without the cast, a platform with signed char would see byte 0xC3 as -61, below 0x20,
        // and refuse names with UTF-8 letters. As unsigned it is 195 and passes.
        const unsigned char c = static_cast<unsigned char>(value.charAt(i));
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// A ',' would start another item, a control character could end the text early or split a line.
bool isSafeOptionValue(const util::String& value) {
    return value.indexOf(',') < 0 && !hasControlCharacter(value);
}

// The attribute lets the compiler check the format text (parameter 2); the 0 says that there is no
// variable argument list to check against. It needs a declaration of its own because GCC does not
// accept it on a definition. Each format must take exactly one string.
void warn(util::Log* log, const char* format, const char* argument) __attribute__((format(printf, 2, 0)));
void warn(util::Log* log, const char* format, const char* argument) {
    if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
        log->logFormatted(util::Log::kWarning, format, argument);
    }
}

// A directive that is present with the boolean value true.
bool isDirectiveTrue(const agent::config::ConfigNode* section, const char* directive) {
    return agent::ConfigFile::getBoolValue(agent::ConfigFile::findDirective(section, directive), false);
}

// ",<option>=<bytes>" for a size directive of more than 0 bytes.
void appendSizeOption(util::String& text, const agent::config::ConfigNode* section, const char* directive,
                      const char* option) {
    // A missing directive reads as -1, so missing, zero and negative sizes all fail the test below
    // and add nothing. A size of 10485760 for "logfilesize" adds ",logfilesize=10485760".
    const int64_t size =
        agent::ConfigFile::getSizeValue(agent::ConfigFile::findDirective(section, directive), -1);
    if (size > 0) {
        util::String item;
        item.format(",%s=%lld", option, static_cast<long long>(size));
        text += item;
    }
}

// The directives copied as they are, in the order of the items.
struct CopiedDirective {
    // The name looked up in the settings section; the other field is the key written to the text,
    // and the two often differ.
    const char* directive;
    const char* option;
};
// Copied directives are split over three tables because computed items go between them. The order
// of rows is the order of items.
const CopiedDirective kInjectionDirectives[] = {
    {"compressinjectedresponse", "allowinjectedhtmlcompression"},
    {"iisincomingheader", "iisurlheadername"},
    {"iisinjectionspeedup", "iisinjectionspeedup"},
};
const CopiedDirective kDebugDirectives[] = {
    {"debugmodule", "debugHookingNative"},
    {"debugdisableiisinjectionspeedup", "debugIISDisableCompressionSpeedupNative"},
};
const CopiedDirective kLateDebugDirectives[] = {
    {"debuguemmobilestatus60", "debugUemMobileStatus60Native"},
    {"debugfiltertimings", "debugFilterTimingsNative"},
    {"debugsuppresswebrequestheadermodification", "debugSuppressWebRequestHeaderModificationNative"},
    {"overridehostname", "overridehostname"},
};

// The array's length is deduced, so a new row in a table needs no count to be updated.
template <std::size_t N>
void appendCopied(util::String& text, const agent::config::ConfigNode* section,
                  const CopiedDirective (&rows)[N], util::Log* log) {
    for (const CopiedDirective& row : rows) {
        appendDirectiveOption(text, section, row.directive, row.option, log);
    }
}

// The text without its leading comma.
util::String withoutLeadingComma(const util::String& text) {
    return text.startsWith(",") ? text.substring(1) : text;
}

}  // namespace

// The trim removes the padding of the level names, which would otherwise end up inside the option
// value.
util::String getLevelOptionName(int32_t level) {
    if (!util::Log::isValidLevel(level)) {
        return util::String();
    }
    util::String name(util::Log::getLevelName(level));
    name.trim();
    return name;
}

// Only the value is checked; the option name is expected to be a literal from this code. On
// refusal the text stays exactly as it was.
bool appendOptionItem(util::String& text, const char* option, const util::String& value, util::Log* log) {
    if (!isSafeOptionValue(value)) {
        warn(log, "The agent option %s is left out: its value holds a comma or a control character", option);
        return false;
    }
    text += ",";
    text += option;
    text += "=";
    text += value;
    return true;
}

void appendNameOption(util::String& text, agent::Configuration& configuration) {
    appendOptionItem(text, "name", configuration.getAgentName(), configuration.getLog());
}

void appendEnvironmentNameOption(util::String& text, const util::String& environmentName, util::Log* log) {
    if (!environmentName.isEmpty()) {
        appendOptionItem(text, "environmentname", environmentName, log);
    }
}

// Adds the server item even for an empty list, as ",server=". The joined text is checked once more
// as a single value, so a comma inside one accepted URL leaves out the whole item.
void appendServerOption(util::String& text, const util::ArrayList<util::String>& endpointUrls,
                        util::Log* log) {
    util::String servers;
    bool first = true;
    for (int i = 0; i < endpointUrls.size(); ++i) {
        const util::String& url = endpointUrls.get(i);
        // Empty URLs skip the validation and keep their place: "u1", "" and "u2" give "u1;;u2".
        if (!url.isEmpty() && !util::UrlAvailability::isValidUrl(url)) {
            warn(log, "The endpoint URL '%s' is not valid and is left out of the agent options",
                 hasControlCharacter(url) ? "(with control characters)" : url.c_str());
            continue;
        }
        // A flag is used because an empty first URL leaves the joined text empty: "" and "u2" must
        // give ";u2", which a test for empty text would shorten to "u2".
        if (!first) {
            servers += ";";
        }
        servers += url;
        first = false;
    }
    appendOptionItem(text, "server", servers, log);
}

void appendLogOptions(util::String& text, agent::Configuration& configuration) {
    util::Log* log = configuration.getLog();
    // A level of -1 means not set and adds no item, leaving the choice to the receiver of the
    // options.
    if (configuration.getFileLogLevel() != -1) {
        appendOptionItem(text, "loglevel", getLevelOptionName(configuration.getFileLogLevel()), log);
    }
    if (configuration.getConsoleLogLevel() != -1) {
        appendOptionItem(text, "loglevelcon", getLevelOptionName(configuration.getConsoleLogLevel()), log);
    }
    if (!configuration.getConfiguredLogFile().isEmpty()) {
        appendOptionItem(text, "logfile", configuration.getConfiguredLogFile(), log);
    }
}

void appendDirectiveOption(util::String& text, const agent::config::ConfigNode* section,
                           const char* directive, const char* option, util::Log* log) {
    const agent::config::ConfigNode* node = agent::ConfigFile::findDirective(section, directive);
    // A directive that is present but has an empty value still adds "<option>=", unlike a missing
    // one.
    if (node != nullptr) {
        appendOptionItem(text, option, node->getValue(), log);
    }
}

// Adds the items of one settings section in a fixed order, mixing copied directives with computed
// ones. The null test at the top covers all lookups below.
void appendDirectiveOptions(util::String& text, const agent::config::ConfigNode* section,
                            agent::Configuration& configuration, const util::String& environmentName) {
    if (section == nullptr) {
        return;
    }
    util::Log* log = configuration.getLog();
    const agent::config::ConfigNode* logPath = agent::ConfigFile::findDirective(section, "logfilepath");
    if (logPath != nullptr) {
        // The directive names a directory, so the file name is built here: "/var/log", agent
        // "shop" and environment "prod" give "/var/log/qv_shop[prod].log". In
        // buildBrisquelOptionString this item follows any logfile item from appendLogOptions.
        util::String file = util::Path::normalize(logPath->getValue());
        file += "/qv_";
        file += configuration.getAgentName();
        if (!environmentName.isEmpty()) {
            file += "[";
            file += environmentName;
            file += "]";
        }
        file += ".log";
        appendOptionItem(text, "logfile", file, log);
    }
    appendSizeOption(text, section, "logfilesize", "logfilesize");
    appendDirectiveOption(text, section, "debugbootstrap", "debugbootstrap", log);
    appendDirectiveOption(text, section, "storage", "storage", log);
    appendSizeOption(text, section, "sharedmemoryheapsize", "shmheapsize");
    // The sense is inverted: removing the tag means tagging=false. Presence is tested separately
    // because a missing directive must add nothing, whereas an explicit false adds tagging=true.
    if (agent::ConfigFile::findDirective(section, "removetag") != nullptr) {
        text += isDirectiveTrue(section, "removetag") ? ",trellwaytagging=false" : ",trellwaytagging=true";
    }
    appendCopied(text, section, kInjectionDirectives, log);
    // Three directives switch on the same flag; testing them together keeps it from being added
    // more than once.
    if (isDirectiveTrue(section, "debuginjection") || isDirectiveTrue(section, "debugrequests") ||
        isDirectiveTrue(section, "debughttpfilterwrapper")) {
        text += ",debugRUMNative=true";
    }
    appendCopied(text, section, kDebugDirectives, log);
    const bool traffic = isDirectiveTrue(section, "debugtraffic");
    // debugtraffic switches on both flags, debugreportprotocol only the broker one.
    if (traffic || isDirectiveTrue(section, "debugreportprotocol")) {
        text += ",debugBrokerTrafficNative=true";
        if (traffic) {
            text += ",debugTrafficNative=true";
        }
    }
    appendCopied(text, section, kLateDebugDirectives, log);
}

void appendActiveOption(util::String& text, bool active) {
    text += active ? ",active=true" : ",active=false";
}

util::String buildBrisquelOptionString(agent::Configuration& configuration,
                                       const util::ArrayList<util::String>& endpointUrls,
                                       const agent::config::ConfigNode* section,
                                       const util::String& environmentName) {
    util::String text;
    appendNameOption(text, configuration);
    appendEnvironmentNameOption(text, environmentName, configuration.getLog());
    appendServerOption(text, endpointUrls, configuration.getLog());
    appendLogOptions(text, configuration);
    appendDirectiveOptions(text, section, configuration, environmentName);
    // Stripping at the end also works when the name was refused, since the next item then starts
    // the text with its own comma.
    return withoutLeadingComma(text);
}

// Takes no settings section; the override host name comes from the configuration instead and is
// left out when empty.
util::String buildAgentOptionString(agent::Configuration& configuration, bool active,
                                    const util::ArrayList<util::String>& endpointUrls) {
    util::String text;
    appendActiveOption(text, active);
    appendNameOption(text, configuration);
    appendServerOption(text, endpointUrls, configuration.getLog());
    appendLogOptions(text, configuration);
    if (!configuration.getOverrideHostName().isEmpty()) {
        appendOptionItem(text, "overridehostname", configuration.getOverrideHostName(),
                         configuration.getLog());
    }
    return withoutLeadingComma(text);
}

}  // namespace launcher
