#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "agent/Configuration.h"
#include "util/ArrayList.h"
#include "util/Properties.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

class JavaOptionPublisher;

// The configuration of the Java agent: the base configuration with the Java agent's own options, its
// defaults for the transformation time check, the "java" timer, and option sets that pass the options of
// the agent's Java side on to it. The option text the JVM hands to the agent is read with parseOptionText.
//
// The log file: with the option logpath (a directory) or logfile given, the log is logfile, or
// "qv_<agent name>.log", in the logpath directory or else in the storage log directory. The agent name in
// it is the cleaned one, so that it cannot lead out of that directory.
class JavaConfiguration : public agent::Configuration {
public:
    static constexpr int64_t kDefaultTransformationSamples = 1333;
    static constexpr int64_t kDefaultTransformationMaxAvgWait = 60;
    static constexpr int32_t kLogPathSize = 4096;

    // log and agent are not owned; agent may be null (no Java side to pass options to).
    JavaConfiguration(util::Log* log, const util::String& libraryName, JavaOptionPublisher* agent);
    ~JavaConfiguration() override;

    // The base's timer values and "java" (the JVM's own timer).
    util::ArrayList<agent::TimerParameter> getTimerParameters() override;
    void registerOptions(agent::OptionTable& table) override;
    // The base's evaluation, then the log file rule above.
    bool parseOptions(const util::Properties& options, bool environmentWins) override;

    // The Java settings of the agent's start-up report (written after dump, only when the log accepts info).
    void logJavaSettings();

    const char* getLogPath() const { return m_logPath; }
    bool getExcludeClasses() const { return m_excludeClasses; }
    bool getAgentDefinedCheck() const { return m_agentDefinedCheck; }
    bool getDisableCpuTimeWorkaround() const { return m_disableCpuTimeWorkaround; }
    // 1 yes, 0 no, -1 auto (left to the thread-dump request).
    int32_t getThreadDumpSuspendThreads() const { return m_threadDumpSuspendThreads; }
    // 1 forced on, 0 off, -1 by VM detection; the JVMPI agent's VM detection turns it off on VMs where
    // measuring costs too much.
    int32_t getGcTimes() const { return m_gcTimes.load(std::memory_order_relaxed); }
    void setGcTimes(int32_t value) { m_gcTimes.store(value, std::memory_order_relaxed); }
    // 1 forced on, 0 off, -1 by VM detection; the capability negotiation turns it off when the VM cannot tag
    // objects.
    int32_t getClassUnloading() const { return m_classUnloading.load(std::memory_order_relaxed); }
    void setClassUnloading(int32_t value) { m_classUnloading.store(value, std::memory_order_relaxed); }
    // Microseconds; 0 is off.
    int64_t getTransformationTimeout() const { return m_transformationTimeout; }
    int64_t getRoundTripTimeout() const { return m_roundTripTimeout; }
    bool getPreallocateHeap() const { return m_preallocateHeap; }
    bool getDefineAgentOnLoad() const { return m_defineAgentOnLoad; }
    bool getForceEnablePpng() const { return m_forceEnablePpng; }
    bool getUseBootstrapLoader() const { return m_useBootstrapLoader; }
    bool getGuardMethods() const { return m_guardMethods; }
    bool getEnableJvmpi() const { return m_enableJvmpi; }
    bool getTrackExcludedClasses() const { return m_trackExcludedClasses; }
    // Whether the VM can redefine classes: set by the capability negotiation, read by the controller.
    bool isHotSensorPlacementAvailable() const {
        return m_hotSensorPlacementAvailable.load(std::memory_order_relaxed);
    }
    void setHotSensorPlacementAvailable(bool available) {
        m_hotSensorPlacementAvailable.store(available, std::memory_order_relaxed);
    }

protected:
    // The directory of the log file when logpath gives none: the storage log directory. A seam for tests and
    // fuzzing that must not touch the storage directory.
    virtual util::String getDefaultLogDirectory(apr_pool_t* pool);

private:
    // The logpath and logfile rule; both texts as the options left them.
    void applyLogFileRule();

    char m_logPath[kLogPathSize];
    bool m_excludeClasses;
    bool m_agentDefinedCheck;
    bool m_disableCpuTimeWorkaround;
    int32_t m_threadDumpSuspendThreads;
    // An int32 field for the tri-state option kind, and its atomic copy for the VM detection.
    int32_t m_gcTimesOption;
    std::atomic<int32_t> m_gcTimes;
    // An int32 field for the tri-state option kind; atomic for the negotiation on a VM thread.
    std::atomic<int32_t> m_classUnloading;
    int32_t m_classUnloadingOption;
    int64_t m_transformationTimeout;  // µs
    int64_t m_roundTripTimeout;       // µs
    bool m_preallocateHeap;
    bool m_defineAgentOnLoad;
    bool m_forceEnablePpng;
    bool m_useBootstrapLoader;
    bool m_guardMethods;
    bool m_enableJvmpi;
    bool m_trackExcludedClasses;
    std::atomic<bool> m_hotSensorPlacementAvailable;
};

}  // namespace java
}  // namespace technology
