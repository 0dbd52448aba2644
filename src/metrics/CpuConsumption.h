#pragma once

#include <cstdint>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
}

namespace util {

// The CPU time the agent's own threads use: every long-running agent thread registers a description at its
// start and updates its entry once per pass of its loop; the report, a table of these times beside the
// process's total CPU time, goes into the agent's log at debug level. Time accounting and the report only run
// while the debug flag debugLogInternalCPUMetricsNative is set; descriptions are always kept.
//
// Called from every agent thread; one re-entrant lock guards the three maps. A thread only adds or updates
// its own entries; nothing is removed before the recorder goes away.
class CpuConsumption {
public:
    // CPU times in nanoseconds; only gcp is filled in this system, assist and eligible stay 0.
    struct Times {
        int64_t m_gcp = 0;
        int64_t m_assist = 0;
        int64_t m_eligible = 0;

        // Field-wise, wrapping like the 64-bit words they are.
        Times& operator+=(const Times& other);
        Times& operator-=(const Times& other);
    };

    // Measures the CPU time of a block of the calling thread and accounts it as agent time.
    class Scope {
    public:
        // Takes the start times when force is set or the recorder is enabled.
        Scope(CpuConsumption* recorder, bool force);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CpuConsumption* m_recorder;
        Times m_start;
        uint32_t m_threadId;
    };

    static constexpr const char* kPoolName = "ThreadMetricsMemoryPool";

    // A new recorder for the agent (not owned; its log, time provider, configuration and start time are read
    // when needed); the caller owns it.
    static CpuConsumption* create(agent::BaseAgent* agent);

    CpuConsumption(const CpuConsumption&) = delete;
    CpuConsumption& operator=(const CpuConsumption&) = delete;

    // ---- virtual operations, in slot order

    virtual ~CpuConsumption();
    // out = {CPU time of the calling thread from the agent's time provider (-1 when unavailable), 0, 0};
    // returns out.gcp.
    virtual int64_t getTimes(Times& out);
    // User + system CPU time of the whole process; -1 (out unchanged) when it cannot be read.
    virtual int64_t getProcessTimes(Times& out) = 0;

    // ---- operations

    // The debug flag debugLogInternalCPUMetricsNative of the agent's configuration.
    bool isEnabled() const;
    // Names the calling thread; the first registration wins, an empty description is ignored.
    void registerCurrentThread(const String& description);
    // When enabled, records the calling thread's whole CPU time as agent time.
    void updateCurrentThread();
    // The calling thread's agent time := now.
    void setThreadTimes(const Times& now);
    // Accounts one measured interval of a thread.
    void accountInterval(const uint32_t& threadId, const Times& start, const Times& end);
    // The thread's description, or "-" (and false) when it has none.
    bool getDescription(const uint32_t& threadId, String& out) const;
    // out = agent time + non-agent time of the thread (absent entries count 0); returns gcp + assist.
    int64_t getThreadTotals(const uint32_t& threadId, Times& out) const;
    // Writes the report at debug level (when enabled and the log accepts debug lines).
    void logReport();

protected:
    explicit CpuConsumption(agent::BaseAgent* agent);

private:
    using TimesMap = HashMap<uint32_t, Times>;

    // Appends the rows of one map and its total row with the label.
    void appendReportRows(String& report, const TimesMap& map, const char* label) const;

    AprPool m_pool;
    agent::BaseAgent* m_agent;
    mutable Mutex m_lock;
    TimesMap m_agentTimes;
    TimesMap m_nonAgentTimes;
    HashMap<uint32_t, String> m_descriptions;
};

// The recorder of this platform: process times from times().
class CpuConsumptionImpl : public CpuConsumption {
public:
    explicit CpuConsumptionImpl(agent::BaseAgent* agent) : CpuConsumption(agent) {}
    int64_t getProcessTimes(Times& out) override;
};

}  // namespace util
