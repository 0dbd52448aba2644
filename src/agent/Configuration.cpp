/*
 * Holds the settings of an agent and evaluates the options that change them. Arguments and option
 * text are both turned into a key/value map and handed to one evaluation, which routes some keys
 * to the debug flag and agent option sets and writes the others into the fields through a table.
 * Environment variables are merged in there, option by option. The later steps derive values from
 * the fields, so their order matters, and the collector groups come last. One mutex guards the
 * collector accessors, a second one the accessors of the host and process metrics settings.
 */
#include "agent/Configuration.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"
#include "agent/OptionConversions.h"
#include "agent/SecretMask.h"
#include "util/AgentLibraryPath.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Path.h"

namespace agent {

namespace {

const char* const kUnnamed = "unnamed";
const char* const kUnknownTestRun = "unknown";

// The keys of a map in byte order, so that the evaluation never depends on the table's order. The sort
// moves pointers to the map's own keys; each key is copied once, into the result.
void sortedKeys(const util::Properties& map, util::ArrayList<util::String>& keys) {
    // Held until the end, because order points at keys inside the map; they must stay in place
    // until they are copied below.
    util::AutoLock<util::Mutex> lock(map.getMutex());
    std::vector<const util::String*> order;
    for (const auto& entry : map) {
        order.push_back(&entry.getKey());
    }
    std::sort(order.begin(), order.end(), [](const util::String* left, const util::String* right) {
        return std::strcmp(left->c_str(), right->c_str()) < 0;
    });
    for (const util::String* key : order) {
        keys.add(*key);
    }
}

// "%lld seconds", or "infinite" for 0.
util::String secondsText(int64_t micros) {
    if (micros == 0) {
        return util::String("infinite");
    }
    util::String text;
    text.format("%lld seconds", static_cast<long long>(micros / 1000000));
    return text;
}

}  // namespace

// The values here are the defaults: an option that is not given leaves its field alone. -1 as the
// console level means not set and is replaced by the file level in parseOptions. The three owned
// pointers start as null, so that the catch block below can delete them however far the creation
// got.
Configuration::Configuration(util::Log* log, const util::String& libraryName, ConfigFlavour flavour)
    : m_log(log),
      m_libraryName(libraryName),
      m_agentName(kUnnamed),
      m_configuredAgentName(m_agentName),
      m_collector(util::String("localhost"), kDefaultPort),
      m_collectorGroups(4),
      m_currentGroupIndex(0),
      m_currentEndPointIndex(0),
      m_useSsl(false),
      m_useHttp(false),
      m_wait(kDefaultWait),
      m_socketTimeout(kDefaultSocketTimeout),
      m_connectTimeout(kDefaultConnectTimeout),
      m_environmentDetection(true),
      m_fileLogLevel(util::Log::kInfo),
      m_consoleLogLevel(-1),
      m_logFileSize(kDefaultLogFileSize),
      m_transformationSamples(0),
      m_transformationMaxAvgWait(INT64_MAX),
      m_timerMask(63),
      m_timerArgument(-1),
      m_eventBufferParameter1(80),
      m_eventBufferParameter2(96),
      m_eventBufferCount(kDefaultEventBufferCount),
      m_eventBufferMemory(kDefaultEventBufferMemory),
      m_spareNumber(0),
      m_disablePerfCounters(true),
      m_enablePerfCounterTranslation(false),
      m_perfCounterInterval(0),
      m_maxSamplingStackDepth(2048),
      m_maxSamplingMethodTableSize(65536),
      m_debugFlags(nullptr),
      m_agentOptions(nullptr),
      m_noBootstrap(false),
      m_enableNetworkDriveMonitoring(false),
      m_disableWifiAdapterMonitoring(false),
      m_suppressCrashDump(false),
      m_exclusionList(nullptr),
      m_testRunId(kUnknownTestRun),
      m_enforcePci(false),
      m_hasIdleTimeBug(-1),
      m_sslVerify(true),
      m_pingPeriod(kDefaultPingPeriod),
      m_connectionBufferSize(kDefaultConnectionBufferSize),
      m_flavour(flavour),
      m_pool(nullptr, util::String("Configuration_pool")),
      m_collectorMutex(m_pool.get(), "CollectorMutex"),
      m_mutex(m_pool.get(), "ConfigurationMutex") {
    // A constructor that throws gets no destructor call, so what was created before the failure
    // has to be deleted here.
    try {
        m_debugFlags = new DebugFlags(log, flavour);
        m_agentOptions = new AgentOptions(log, flavour);
        m_exclusionList = new ExclusionList();
    } catch (...) {
        delete m_agentOptions;
        delete m_debugFlags;
        throw;
    }
}

Configuration::~Configuration() {
    delete m_debugFlags;
    delete m_agentOptions;
    delete m_exclusionList;
}

void Configuration::warn(const char* format, ...) {
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kWarning)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(util::Log::kWarning, format, args);
    va_end(args);
}

// Binds each option name to the field it writes, so the table must not outlive this object. Names
// are lower case because parseOptions looks them up in a lower-cased map. They are applied in this
// order, and where several share a field, the last one given wins: with server=a:1 and
// collector=b:2 the collector is b:2. A null variable name means that the option has no
// environment fallback.
void Configuration::registerOptions(OptionTable& table) {
    table.add("agentname", Option::text("QV_AGENTNAME", &m_agentName));
    table.add("server", Option::endPoint("QV_SERVER", &m_collector));
    table.add("collector", Option::endPoint("QV_COLLECTOR", &m_collector));
    // This and the two ports follow the whole end points, so they replace one part of what server
    // or collector set; port in turn beats serverport.
    table.add("serverhost", Option::text(nullptr, &m_collector.m_host));
    table.add("serverport", Option::int64(nullptr, &m_collector.m_port, 1));
    table.add("port", Option::int64(nullptr, &m_collector.m_port, 1));
    table.add("usessl", Option::flag("QV_USESSL", &m_useSsl));
    table.add("usehttp", Option::flag(nullptr, &m_useHttp));
    table.add("collectorlist", Option::text("QV_COLLECTORLIST", &m_collectorListPath));
    table.add("loglevel", Option::logLevel(nullptr, &m_fileLogLevel));
    table.add("loglevelfile", Option::logLevel("QV_LOGLEVELFILE", &m_fileLogLevel));
    table.add("logstdout", Option::logLevel(nullptr, &m_consoleLogLevel));
    table.add("loglevelcon", Option::logLevel("QV_LOGLEVELCON", &m_consoleLogLevel));
    table.add("logfile", Option::text("QV_LOGFILE", &m_logFile));
    table.add("logfilesize", Option::int64("QV_LOGFILESIZE", &m_logFileSize, 1));
    // Kept as text here; applyDebugFlagText splits it after the whole table has been applied.
    table.add("debugflags", Option::text("QV_DEBUGFLAGS", &m_debugFlagText));
    table.add("environmentdetection", Option::flag(nullptr, &m_environmentDetection));
    table.add("transformationsamples",
              Option::int64("QV_TRANSFORMATIONSAMPLES", &m_transformationSamples, 1));
    table.add("transformationmaxavgwait",
              Option::int64("QV_TRANSFORMATIONMAXAVGWAIT", &m_transformationMaxAvgWait, 1));
    // Times are given in seconds and kept in microseconds, hence the factor 1000000: sotimeout=30
    // is stored as 30000000, and secondsText divides it back for the report.
    table.add("wait", Option::int64("QV_WAIT", &m_wait, 1000000));
    table.add("sotimeout", Option::int64("QV_SOCKTIMEOUT", &m_socketTimeout, 1000000));
    // A connect time-out of 0 would make every connect attempt fail at once.
    table.add("ctimeout", Option::int64(nullptr, &m_connectTimeout, 1000000, 1));
    table.add("disableperfcounters", Option::flag("QV_DISABLEPERFCOUNTERS", &m_disablePerfCounters));
    table.add("enableperfcountertranslation",
              Option::flag("QV_ENABLEPERFCOUNTERTRANSLATION", &m_enablePerfCounterTranslation));
    table.add("perfcounterinterval", Option::int64("QV_PERFCOUNTERINTERVAL", &m_perfCounterInterval, 1));
    table.add("suppresscrashdump", Option::flag("QV_SUPPRESSCRASHDUMP", &m_suppressCrashDump));
    table.add("hirestimer", Option::text("QV_HIRESTIMER", &m_timerText));
    table.add("maxsamplingstackdepth", Option::int64(nullptr, &m_maxSamplingStackDepth, 1));
    table.add("maxsamplingmethodtablesize", Option::int64(nullptr, &m_maxSamplingMethodTableSize, 1));
    table.add("storage", Option::text("QV_STORAGE", &m_storageOption));
    table.add("environmentname", Option::text(nullptr, &m_environmentName));
    table.add("enablenetworkdrivemonitoring", Option::flag(nullptr, &m_enableNetworkDriveMonitoring));
    table.add("disablewifiadaptermonitoring", Option::flag(nullptr, &m_disableWifiAdapterMonitoring));
    table.add("overridehostname", Option::text(nullptr, &m_overrideHostName));
    table.add("nobootstrap", Option::flag("QV_NOBOOTSTRAP", &m_noBootstrap));
    table.add("exclude", Option::pairList(nullptr, m_exclusionList));
    // The event buffer pool needs at least one buffer.
    table.add("buffers", Option::int32(nullptr, &m_eventBufferCount, 1, 1));
    table.add("buffermemory", Option::int64(nullptr, &m_eventBufferMemory, 1024 * 1024, 1));
    table.add("testrunid", Option::text("QV_TESTRUN_ID", &m_testRunId));
    table.add("enforcepci", Option::flag("QV_ENFORCE_PCI", &m_enforcePci));
    table.add("hasidletimebug", Option::triState(nullptr, &m_hasIdleTimeBug));
    table.add("sslverify", Option::flag("QV_SSLVERIFY", &m_sslVerify));
    table.add("sslcafile", Option::text("QV_SSLCAFILE", &m_sslCaFile));
}

// The launcher flavour stays silent about options that it does not know. For the others the keys
// are sorted, so the warnings come in the same order on every run.
void Configuration::warnUnknownOptions(const util::Properties& leftover) {
    if (m_flavour == ConfigFlavour::kLauncher) {
        return;
    }
    util::ArrayList<util::String> keys;
    sortedKeys(leftover, keys);
    for (const util::String& key : keys) {
        warn("unknown option: '%s' - ignoring", maskOptionItem(key).c_str());
    }
}

// Splits each argument at its first '=', so a value may contain more of them: "a=b=c" gives a the
// value "b=c". Arguments without '=' are reported and skipped. A null vector or a null entry is
// tolerated.
void Configuration::parseArguments(int count, const char* const* vector, bool environmentWins) {
    util::Properties options(false);
    // A secret split off its key ("password=" "hunter2", or "-token" "hunter2") is not shown in the warning.
    bool previousNamesSecret = false;
    for (int i = 0; vector != nullptr && i < count; ++i) {
        if (vector[i] == nullptr) {
            continue;
        }
        const util::String argument(vector[i]);
        const int equals = argument.indexOf('=');
        if (equals < 0) {
            // "password:hunter2" carries its own value: only its value is masked, not the next argument
            const util::String shown = maskOptionItem(argument);
            warn("missing argument for option '%s'", previousNamesSecret ? kSecretValueMask : shown.c_str());
            // With "-token" "hunter2" the first argument sets the flag and the second is shown as
            // the mask. The second then clears the flag whatever it looks like, so the masking
            // covers one argument and not the rest of the line.
            previousNamesSecret =
                !previousNamesSecret && isSecretOptionName(argument) && shown.equals(argument);
            continue;
        }
        const util::String key = argument.substring(0, equals);
        options.put(key, argument.substring(equals + 1));
        // True for "password=", where the '=' is the last character. The empty value is stored all
        // the same; for an option of the table parseOptions treats it as not given.
        previousNamesSecret = equals == argument.length() - 1 && isSecretOptionName(key);
    }
    parseOptions(options, environmentWins);
}

// Cuts "key=value,key=value" into the map and warns about items it cannot use. Unlike in
// parseArguments, a value ends at a second '=': "a=b=c" stores "b" for a, with a warning.
void Configuration::tokenizeOptionText(const char* text, util::Properties& options) {
    util::ArrayList<util::String> items;
    util::String(text).split(',', true, items);
    for (const util::String& item : items) {
        if (item.isEmpty()) {
            warn("empty option - ignoring");
            continue;
        }
        util::ArrayList<util::String> pieces;
        item.split('=', true, pieces);
        if (pieces.size() > 2) {
            warn("too many arguments for option '%s' - using first only", maskOptionItem(item).c_str());
        }
        if (pieces.get(0).isEmpty()) {
            warn("empty key for option '%s' - ignoring", maskOptionItem(item).c_str());
        } else if (pieces.size() < 2) {
            warn("missing argument for option '%s' - ignoring", maskOptionItem(item).c_str());
        } else if (pieces.get(1).isEmpty()) {
            warn("empty argument for option '%s' - ignoring", maskOptionItem(pieces.get(0)).c_str());
        } else {
            options.put(pieces.get(0), pieces.get(1));
        }
    }
}

// Has its own handler because the splitting happens outside parseOptions and can throw as well,
// for instance when memory runs out. Passing false lets the text win over the environment.
bool Configuration::parseOptionText(const char* text) {
    try {
        util::Properties options(false);
        tokenizeOptionText(text, options);
        return parseOptions(options, false);
    } catch (const std::exception& e) {
        if (m_log != nullptr) {
            m_log->logFormatted(util::Log::kSevere, "Evaluating the agent options failed: %s", e.what());
        }
        return false;
    }
}

// Returns false when a step throws. The steps write directly into the fields, so what was applied
// before the failure stays applied.
bool Configuration::parseOptions(const util::Properties& options, bool environmentWins) {
    try {
        // 1. Option sets take the keys with their prefix; all others go lower-cased into the working map.
        util::Properties working(false);
        util::ArrayList<util::String> keys;
        sortedKeys(options, keys);
        for (const util::String& key : keys) {
            util::String value;
            if (!options.get(key, value)) {
                continue;
            }
            // Keys reach the option sets in their original case, and the first set that accepts
            // one ends the search. "debugflags" is kept away from them because it carries a whole
            // list, which step 10 takes apart.
            if (!key.equals("debugflags") &&
                (m_debugFlags->setOption(key, value) || m_agentOptions->setOption(key, value))) {
                continue;
            }
            util::String lowered(key);
            lowered.toLowerCase();
            working.put(lowered, value);
        }

        // 2. "name" is the agent name, unless "agentname" gives one below.
        util::String name;
        // QV_AGENTNAME counts as agentname in the loop below: with name=A and QV_AGENTNAME=B the
        // agent is called B, unless a value from the settings file blocks the variable.
        if (working.get(util::String("name"), name)) {
            m_agentName = name;
            working.remove(util::String("name"));
        }

        // 3. and 4. Every option of the table in registration order: the text value, or the environment.
        OptionTable table;
        registerOptions(table);
        for (int i = 0; i < table.size(); ++i) {
            const util::String optionName = table.nameAt(i);
            Option option;
            if (!table.get(optionName, option)) {
                continue;
            }
            util::String textValue;
            working.get(optionName, textValue);
            util::String environmentValue;
            if (option.m_environmentVariable != nullptr) {
                const char* variable = std::getenv(option.m_environmentVariable);
                if (variable != nullptr) {
                    environmentValue = variable;
                }
            }
            // What the settings file set counts as given.
            if (!environmentWins && isSetBySettingsFile(optionName)) {
                environmentValue.clear();
            }
            // If both are given, environmentWins decides: text "5" and variable "7" give 7 with it
            // and 5 without. If only one is left, that one is used in either mode. If neither is,
            // chosen is empty and the field keeps its value.
            const util::String& chosen =
                (!environmentValue.isEmpty() && environmentWins) || textValue.isEmpty() ? environmentValue
                                                                                        : textValue;
            if (!chosen.isEmpty()) {
                setOption(table, optionName, chosen);
            }
            // Removed whether or not a value was set, because what remains in the map is reported
            // as unknown.
            working.remove(optionName);
        }

        // 5. Whatever is left is unknown.
        warnUnknownOptions(working);

        // 6. The test run id travels as agent options.
        if (!m_testRunId.equals(kUnknownTestRun)) {
            // Has to happen before step 11, so that the id is in place when the option sets are
            // saved.
            m_agentOptions->setOption(util::String("optionTestRunIdDotnet"), m_testRunId);
            m_agentOptions->setOption(util::String("optionTestRunIdJava"), m_testRunId);
        }

        // 7. Console threshold; the file threshold applies when the log file opens.
        if (m_consoleLogLevel == -1) {
            // From here on the console level is a value of its own: another evaluation that
            // changes just the file level leaves it alone.
            m_consoleLogLevel = m_fileLogLevel;
        }
        if (m_log != nullptr) {
            m_log->setConsoleLevel(m_consoleLogLevel);
        }

        // 8. Log file size floor (a negative limit is below it too).
        if (m_logFileSize < kMinimumLogFileSize) {
            warn("logfilesize cannot be smaller than 64KiB - using default '%i'",
                 static_cast<int>(kDefaultLogFileSize));
            m_logFileSize = kDefaultLogFileSize;
        }

        // 9. Log file.
        if (!m_logFile.isEmpty()) {
            m_logFile = util::Path::normalize(m_logFile);
            m_configuredLogFile = m_logFile;
        }

        // 10. The items of the debug flag text.
        applyDebugFlagText();

        // 11. The start-up state of the option sets.
        m_debugFlags->saveOptions();
        // Steps 1, 6 and 10 write to the option sets, so saving has to come after all of them.
        m_agentOptions->saveOptions();

        // 12. Timer choice.
        if (!m_timerText.isEmpty() && !matchTimer(m_timerText)) {
            warn("invalid timer '%s': hirestimer=<%s>", m_timerText.c_str(), getTimerListText().c_str());
        }

        // 13. Agent name: cleaned, with the cleaned environment name in brackets.
        m_configuredAgentName = m_agentName;
        cleanName(m_agentName);
        if (!m_environmentName.isEmpty()) {
            util::String environment(m_environmentName);
            cleanName(environment);
            // The brackets are added after both parts are cleaned, so cleaning cannot touch them:
            // "shop" with the environment "prod" becomes "shop[prod]". m_environmentName itself
            // keeps its original text.
            m_agentName += "[";
            m_agentName += environment;
            m_agentName += "]";
        }

        // 14. Collector groups.
        loadCollectorGroups();
        return true;
    } catch (const std::exception& e) {
        if (m_log != nullptr) {
            m_log->logFormatted(util::Log::kSevere, "Evaluating the agent options failed: %s", e.what());
        }
        return false;
    }
}

// Runs after step 1, so a flag in this text is set later than the same flag given as an option of
// its own. In "a=true,b=false" the name ends at 1, the value covers 2 to 5, the ',' at 6 is
// skipped and the next name starts at 7. Blanks are not trimmed.
void Configuration::applyDebugFlagText() {
    // Items "name=value" separated by ','; the name runs to the next '=', the value to the next ','; each
    // token starts after any separators of its own kind.
    const char* text = m_debugFlagText.c_str();
    const int length = m_debugFlagText.length();
    int position = 0;
    while (position < length) {
        while (position < length && text[position] == '=') {
            ++position;
        }
        if (position >= length) {
            return;
        }
        int end = position;
        while (end < length && text[end] != '=') {
            ++end;
        }
        const util::String flagName(text + position, end - position);
        position = end < length ? end + 1 : end;
        while (position < length && text[position] == ',') {
            ++position;
        }
        // No text is left for the value, as in "a" or "a=", so there is nothing more to split
        // either.
        if (position >= length) {
            warn("missing or invalid debug flag: %s=<true|false(default)>", maskOptionItem(flagName).c_str());
            return;
        }
        end = position;
        while (end < length && text[end] != ',') {
            ++end;
        }
        const util::String value(text + position, end - position);
        position = end < length ? end + 1 : end;
        if (!m_debugFlags->setOption(flagName, value) && !m_agentOptions->setOption(flagName, value)) {
            warn("invalid option: '%s'", maskOptionItem(flagName).c_str());
        }
    }
}

void Configuration::dump() {
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kInfo)) {
        return;
    }
    m_log->logAligned(util::Log::kInfo, kReportColumn, "Agent name", "%s", m_agentName.c_str());
    m_log->logAligned(util::Log::kInfo, kReportColumn, "Connection Type", "%s",
                      m_useSsl ? "SSL" : (m_useHttp ? "HTTP" : "plain"));
    logCollectorGroups();
    // A time-out at its default is logged at the fine level, so a report at info level shows just
    // those that were changed.
    m_log->logAligned(m_socketTimeout == kDefaultSocketTimeout ? util::Log::kFine : util::Log::kInfo,
                      kReportColumn, "Network send/recv timeout", "%s", secondsText(m_socketTimeout).c_str());
    m_log->logAligned(m_connectTimeout == kDefaultConnectTimeout ? util::Log::kFine : util::Log::kInfo,
                      kReportColumn, "Network connection timeout", "%s",
                      secondsText(m_connectTimeout).c_str());
}

void Configuration::loadCollectorGroups() {
    loadCollectorPeerList();
}

util::String Configuration::getAgentPath(apr_pool_t* pool) {
    return util::getAbsoluteAgentLibraryPath(pool);
}

// The result is made while the lock is held, so host and port belong together even if setCollector
// runs on another thread.
EndPoint Configuration::getCollector() const {
    util::AutoLock<util::Mutex> lock(m_collectorMutex);
    return m_collector;
}

void Configuration::setCollector(const EndPoint& endPoint) {
    util::AutoLock<util::Mutex> lock(m_collectorMutex);
    m_collector = endPoint;
}

void Configuration::getCollectorGroups(CollectorGroups& out) const {
    util::AutoLock<util::Mutex> lock(m_collectorMutex);
    out = m_collectorGroups;
}

// Clears the stored path as well, so that a path from before cannot remain beside a new option.
void Configuration::setStorageOption(const util::String& storage) {
    m_storageOption = storage;
    m_storagePath.clear();
}

util::String Configuration::getHostMetricsInclusionRules() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_hostMetricsInclusionRules;
}

util::String Configuration::getHostMetricsExclusionRules() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_hostMetricsExclusionRules;
}

// Both rules change under one lock, so neither getter can read between the two assignments.
void Configuration::setHostMetricsRules(const util::String& inclusion, const util::String& exclusion) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    m_hostMetricsInclusionRules = inclusion;
    m_hostMetricsExclusionRules = exclusion;
}

util::String Configuration::getProcessMetricsPattern() const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_processMetricsPattern;
}

void Configuration::setProcessMetricsPattern(const util::String& pattern) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    m_processMetricsPattern = pattern;
}

// Collects the verify switch and the CA file through their getters into an object of the caller's
// own.
util::TlsSettings Configuration::getTlsSettings() const {
    util::TlsSettings settings;
    settings.verify = getSslVerify();
    settings.caFile = getSslCaFile();
    return settings;
}

}  // namespace agent
