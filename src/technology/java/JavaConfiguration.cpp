/*
 * Holds the Java-specific layer of the agent configuration on top of agent::Configuration. The
 * constructor sets defaults and swaps in the Java option sets, and registerOptions binds option
 * names to fields of this object. parseOptions then lets the base fill those fields, publishes two
 * of them through atomics and settles the final log file path. logJavaSettings reports the
 * resulting values, so it is only meaningful after parsing.
 */
#include "technology/java/JavaConfiguration.h"

#include <exception>

#include "agent/Option.h"
#include "technology/java/JavaAgentOptions.h"
#include "technology/java/JavaDebugFlags.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {

// The tri-state fields start at -1, which keeps "not set" distinct from an explicit 0;
// logJavaSettings reports only the 0 as disabled. A timeout of 0 likewise means none was
// configured.
JavaConfiguration::JavaConfiguration(util::Log* log, const util::String& libraryName,
                                     JavaOptionPublisher* agent)
    : agent::Configuration(log, libraryName),
      m_excludeClasses(true),
      m_agentDefinedCheck(false),
      m_disableCpuTimeWorkaround(false),
      m_threadDumpSuspendThreads(-1),
      m_gcTimesOption(-1),
      m_gcTimes(-1),
      m_classUnloading(-1),
      m_classUnloadingOption(-1),
      m_transformationTimeout(0),
      m_roundTripTimeout(0),
      m_preallocateHeap(false),
      m_defineAgentOnLoad(false),
      m_forceEnablePpng(false),
      m_useBootstrapLoader(false),
      m_guardMethods(false),
      m_enableJvmpi(false),
      m_trackExcludedClasses(true),
      m_hotSensorPlacementAvailable(false) {
    // An empty buffer means that no log path was given. applyLogFileRule tests the first
    // character, so the terminator must be there even if the option never appears.
    m_logPath[0] = '\0';
    // The option sets of the Java agent replace the base's; each is made before the old one goes.
    agent::DebugFlags* flags = new JavaDebugFlags(log, agent);
    // If the allocation or constructor above throws, the field still points to the base's intact
    // object and not to freed memory. The same order protects m_agentOptions below.
    delete m_debugFlags;
    m_debugFlags = flags;
    agent::AgentOptions* options = new JavaAgentOptions(log, agent);
    delete m_agentOptions;
    m_agentOptions = options;
    m_disablePerfCounters = true;
    m_transformationSamples = kDefaultTransformationSamples;
    m_transformationMaxAvgWait = kDefaultTransformationMaxAvgWait;
}

JavaConfiguration::~JavaConfiguration() = default;

// Appends the Java timer to the base's entries, which keep their places at the front of the list.
util::ArrayList<agent::TimerParameter> JavaConfiguration::getTimerParameters() {
    util::ArrayList<agent::TimerParameter> list = agent::Configuration::getTimerParameters();
    list.add(
        agent::TimerParameter(util::String("java"), util::TimeProvider::kJavaTimer, false, util::String()));
    return list;
}

// The options receive the addresses of this object's fields, so the object must stay alive and in
// place while the table is used to write values.
void JavaConfiguration::registerOptions(agent::OptionTable& table) {
    using agent::Option;
    agent::Configuration::registerOptions(table);
    table.add("logpath", Option::charBuffer(nullptr, m_logPath, kLogPathSize));
    table.add("excludeclasses", Option::flag(nullptr, &m_excludeClasses));
    table.add("agentdefinedcheck", Option::flag(nullptr, &m_agentDefinedCheck));
    table.add("disablecputimeworkaround", Option::flag(nullptr, &m_disableCpuTimeWorkaround));
    table.add("threaddumpsuspendthreads", Option::triState(nullptr, &m_threadDumpSuspendThreads));
    table.add("gctimes", Option::triState(nullptr, &m_gcTimesOption));
    // Both names write the same field, so when both are applied the later one overwrites the
    // earlier.
    table.add("classunloading", Option::triState(nullptr, &m_classUnloadingOption));
    table.add("trackclassunloading", Option::triState(nullptr, &m_classUnloadingOption));
    // Milliseconds, kept in microseconds; a value whose product does not fit is refused.
    table.add("tmtimeout", Option::int64(nullptr, &m_transformationTimeout, 1000));
    table.add("rttimeout", Option::int64(nullptr, &m_roundTripTimeout, 1000));
    table.add("disableorbinterceptor", Option::alias(nullptr, "optionDisableOrbInterceptorJava"));
    table.add("browsemaxitems", Option::alias(nullptr, "optionBrowseMaxItemsJava"));
    table.add("browsemaxdata", Option::alias(nullptr, "optionBrowseMaxDataJava"));
    table.add("preallocateheap", Option::flag(nullptr, &m_preallocateHeap));
    table.add("defineagentonload", Option::flag(nullptr, &m_defineAgentOnLoad));
    table.add("forceenableppng", Option::flag(nullptr, &m_forceEnablePpng));
    table.add("usebootstraploader", Option::flag(nullptr, &m_useBootstrapLoader));
    table.add("guardmethods", Option::flag(nullptr, &m_guardMethods));
    table.add("enablejvmpi", Option::flag(nullptr, &m_enableJvmpi));
    table.add("trackexcludedclasses", Option::flag(nullptr, &m_trackExcludedClasses));
}

// The base call must come first, because the steps after it read the fields it fills. They run
// even when the base returns false, and that result is still passed on. An exception from these
// later steps is logged and turned into false, while one from the base call leaves this method.
bool JavaConfiguration::parseOptions(const util::Properties& options, bool environmentWins) {
    const bool result = agent::Configuration::parseOptions(options, environmentWins);
    try {
        // Parsing writes a plain field, and the finished value is then stored atomically in one
        // step. Relaxed order gives no guarantee about the visibility of other fields.
        m_classUnloading.store(m_classUnloadingOption, std::memory_order_relaxed);
        m_gcTimes.store(m_gcTimesOption, std::memory_order_relaxed);
        applyLogFileRule();
    } catch (const std::exception& e) {
        util::Log::logTo(m_log, util::Log::kSevere, "Evaluating the agent options failed: %s", e.what());
        return false;
    }
    return result;
}

// Builds m_logFile from a directory and a file name, filling in whichever is absent. With logpath
// /var/log and file a.log the result is /var/log/a.log; without a file name, an agent called shop
// gives /var/log/qv_shop.log. With only a file name, the default directory is put in front.
void JavaConfiguration::applyLogFileRule() {
    // With neither part given, m_logFile stays empty and no default path is made up.
    if (m_logPath[0] == '\0' && m_logFile.isEmpty()) {
        return;
    }
    util::String path;
    if (m_logPath[0] != '\0') {
        path = util::Path::normalize(util::String(m_logPath));
    } else {
        util::AprPool pool(nullptr, "JavaConfiguration_logPathPool");
        path = getDefaultLogDirectory(pool.get());
    }
    path += "/";
    if (!m_logFile.isEmpty()) {
        path += m_logFile;
    } else {
        // The agent name was cleaned by the base's evaluation: letters, digits, "_-." and the brackets of
        // the environment name, never a '/'.
        path += "qv_";
        path += m_agentName;
        path += ".log";
    }
    m_logFile = path;
}

util::String JavaConfiguration::getDefaultLogDirectory(apr_pool_t* pool) {
    return getStorageLogPath(pool);
}

// Writes a line only for settings that differ from the usual, so a missing line means the default
// or an enabled setting.
void JavaConfiguration::logJavaSettings() {
    if (m_log == nullptr || !m_log->isLoggable(util::Log::kInfo)) {
        return;
    }
    if (!m_excludeClasses) {
        m_log->logAligned(util::Log::kInfo, kReportColumn, "Exclude classes", "%s", "disabled");
    }
    if (getClassUnloading() == 0) {
        m_log->logAligned(util::Log::kInfo, kReportColumn, "Class unload tracking", "%s", "disabled");
    }
    if (m_threadDumpSuspendThreads == 0) {
        m_log->logAligned(util::Log::kInfo, kReportColumn, "Thread dump suspend threads", "%s", "disabled");
    }
    // The field holds microseconds: an option value of 5 is stored as 5000 and divided back to 5
    // ms here.
    if (m_transformationTimeout != 0) {
        m_log->logAligned(util::Log::kInfo, kReportColumn, "Transformation total warn", "%lld ms",
                          static_cast<long long>(m_transformationTimeout / 1000));
    }
    if (m_roundTripTimeout != 0) {
        m_log->logAligned(util::Log::kInfo, kReportColumn, "Transformation roundtrip warn", "%lld ms",
                          static_cast<long long>(m_roundTripTimeout / 1000));
    }
}

}  // namespace java
}  // namespace technology
