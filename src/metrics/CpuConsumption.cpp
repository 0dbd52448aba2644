/*
 * Keeps two CPU time tables keyed by thread id, one for agent work and one for the rest, and
 * prints both beside the process total. A thread fills the agent table either by storing its whole
 * CPU time at once or through a Scope, which takes times at both ends of a block and passes the
 * interval on for accounting. Only the Scope path fills the second table. Clock values are read
 * outside the lock, which is held for the map accesses and while the report's rows are built.
 */
#include "metrics/CpuConsumption.h"

#include <apr_time.h>
#include <cstdarg>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "metrics/ProcessCpuTimes.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

using Guard = AutoLock<Mutex>;

constexpr int32_t kStartupTextSize = 64;

void appendFormat(String& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats into a temporary and appends that, so the rows already in the text stay. The format
// attribute on the declaration lets the compiler check the arguments against the format.
void appendFormat(String& out, const char* format, ...) {
    String piece;
    va_list args;
    va_start(args, format);
    piece.vformat(format, args);
    va_end(args);
    out.append(piece);
}

double toSeconds(int64_t nanos) {
    // The division runs in long double, so large nanosecond counts lose no digits before the final
    // rounding to double; 1500000000 gives 1.5.
    return static_cast<double>(static_cast<long double>(nanos) / 1000000000.0f);
}

int64_t wrappingAdd(int64_t a, int64_t b) {
    // Signed overflow is undefined in C++, so the sum is formed in unsigned arithmetic, where it
    // wraps.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t wrappingSubtract(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

// ---- Times

CpuConsumption::Times& CpuConsumption::Times::operator+=(const Times& other) {
    m_gcp = wrappingAdd(m_gcp, other.m_gcp);
    m_assist = wrappingAdd(m_assist, other.m_assist);
    m_eligible = wrappingAdd(m_eligible, other.m_eligible);
    return *this;
}

CpuConsumption::Times& CpuConsumption::Times::operator-=(const Times& other) {
    m_gcp = wrappingSubtract(m_gcp, other.m_gcp);
    m_assist = wrappingSubtract(m_assist, other.m_assist);
    m_eligible = wrappingSubtract(m_eligible, other.m_eligible);
    return *this;
}

// ---- Scope

CpuConsumption::Scope::Scope(CpuConsumption* recorder, bool force)
    : m_recorder(recorder), m_start(), m_threadId(0) {
    // Without a recorder, or when disabled and not forced, the start times stay all zero, which
    // the destructor takes as "nothing to account".
    if (m_recorder != nullptr && (force || m_recorder->isEnabled())) {
        m_recorder->getTimes(m_start);
        m_threadId = PlatformInfo::getCurrentThreadId();
    }
}

CpuConsumption::Scope::~Scope() {
    // A positive start value proves that the constructor took times and so that the recorder is
    // not null. A start of -1, from a missing time provider, fails the test too and no interval is
    // accounted. The debug flag is not asked again, so a block begun while it was set is still
    // accounted after it is cleared.
    if (m_start.m_gcp > 0 || m_start.m_assist > 0 || m_start.m_eligible > 0) {
        try {
            Times end;
            m_recorder->getTimes(end);
            m_recorder->accountInterval(m_threadId, m_start, end);
        } catch (const std::exception&) {
            // A destructor never throws; the interval is lost (only possible when memory runs out).
        }
    }
}

// ---- CpuConsumption

CpuConsumption* CpuConsumption::create(agent::BaseAgent* agent) {
    return new CpuConsumptionImpl(agent);
}

// The pool is declared first because the lock and the maps are built on it; members are destroyed
// in reverse order, so it also outlives them.
CpuConsumption::CpuConsumption(agent::BaseAgent* agent)
    : m_pool(nullptr, kPoolName),
      m_agent(agent),
      m_lock(m_pool.get()),
      m_agentTimes(m_pool.get(), "CpuConsumption_agentTimes"),
      m_nonAgentTimes(m_pool.get(), "CpuConsumption_nonAgentTimes"),
      m_descriptions(m_pool.get(), "CpuConsumption_descriptions") {}

CpuConsumption::~CpuConsumption() = default;

int64_t CpuConsumption::getTimes(Times& out) {
    TimeProvider* provider = m_agent != nullptr ? m_agent->getTimeProvider() : nullptr;
    out.m_gcp = provider != nullptr ? provider->getCurrentThreadCpuTime() : -1;
    out.m_assist = 0;
    out.m_eligible = 0;
    return out.m_gcp;
}

bool CpuConsumption::isEnabled() const {
    if (m_agent == nullptr) {
        return false;
    }
    agent::Configuration* configuration = m_agent->getConfiguration();
    if (configuration == nullptr || configuration->getDebugFlags() == nullptr) {
        return false;
    }
    return configuration->getDebugFlags()->debugLogInternalCPUMetricsNative.get();
}

void CpuConsumption::registerCurrentThread(const String& description) {
    if (description.isEmpty()) {
        return;
    }
    const uint32_t threadId = PlatformInfo::getCurrentThreadId();
    // Receives a copy of the earlier description, so the comparison and the log call below can run
    // after the lock is released.
    String stored;
    {
        Guard guard(m_lock);
        if (!m_descriptions.get(threadId, stored)) {
            m_descriptions.put(threadId, description);
            return;
        }
    }
    // Repeating the same description is silent; a different one is only logged, and only while the
    // metrics are enabled. An enabled recorder also implies a non-null agent, which the next step
    // relies on.
    if (!isEnabled() || stored.equals(description)) {
        return;
    }
    Log* log = m_agent->getLog();
    if (log != nullptr && log->isLoggable(Log::kDebug)) {
        log->logFormatted(Log::kDebug,
                          "CpuConsumption: Change description from '%s' to '%s' is ignored for thread [%08x]",
                          stored.c_str(), description.c_str(), threadId);
    }
}

void CpuConsumption::updateCurrentThread() {
    if (!isEnabled()) {
        return;
    }
    Times now;
    getTimes(now);
    setThreadTimes(now);
}

void CpuConsumption::setThreadTimes(const Times& now) {
    const uint32_t threadId = PlatformInfo::getCurrentThreadId();
    Guard guard(m_lock);
    // Replaces the entry instead of adding to it: the value is the thread's running total, so
    // repeated updates do not count the same time twice.
    m_agentTimes.put(threadId, now);
}

void CpuConsumption::accountInterval(const uint32_t& threadId, const Times& start, const Times& end) {
    // Works on the interval's length for agent time and on its absolute end for the rest. Example:
    // a first interval from 100 to 130 stores agent 30 and non-agent 100. A second from 200 to 250
    // raises agent to 80 and sets non-agent to 250 - 80 = 170, so the two again add up to the
    // thread's clock at the end of the interval.
    Times delta = end;
    delta -= start;
    // One lock spans both maps, so no reader sees the new agent time with the old non-agent time.
    Guard guard(m_lock);
    Times accumulated = delta;
    Times agentTimes;
    if (m_agentTimes.get(threadId, agentTimes)) {
        agentTimes += delta;
        accumulated = agentTimes;
    }
    m_agentTimes.put(threadId, accumulated);
    Times nonAgentTimes;
    if (m_nonAgentTimes.get(threadId, nonAgentTimes)) {
        nonAgentTimes = end;
        nonAgentTimes -= accumulated;
        m_nonAgentTimes.put(threadId, nonAgentTimes);
    } else {
        // On the first interval, what the thread had used before the start counts as non-agent
        // time.
        m_nonAgentTimes.put(threadId, start);
    }
}

bool CpuConsumption::getDescription(const uint32_t& threadId, String& out) const {
    Guard guard(m_lock);
    if (m_descriptions.get(threadId, out)) {
        return true;
    }
    // The placeholder keeps the description column of the report filled for threads that never
    // registered.
    out = "-";
    return false;
}

int64_t CpuConsumption::getThreadTotals(const uint32_t& threadId, Times& out) const {
    // Summed in a local that starts at zero, so an unknown thread yields zeros whatever the
    // caller's object held before.
    Times total;
    {
        Guard guard(m_lock);
        Times entry;
        if (m_agentTimes.get(threadId, entry)) {
            total += entry;
        }
        if (m_nonAgentTimes.get(threadId, entry)) {
            total += entry;
        }
    }
    out = total;
    return wrappingAdd(out.m_gcp, out.m_assist);
}

// The caller must hold the lock, since other threads could change the map during the walk. The
// description lookup takes the same lock again, which works only because it is re-entrant.
void CpuConsumption::appendReportRows(String& report, const TimesMap& map, const char* label) const {
    int32_t row = 0;
    Times sum;
    for (const TimesMap::Entry& entry : map) {
        String description;
        getDescription(entry.getKey(), description);
        const Times& times = entry.getValue();
        // The columns run gcp, eligible, assist, total, not in field order, and the total leaves
        // eligible out. The heading in logReport must keep the same order and widths.
        appendFormat(report, "%2d. [%08x] %-28s %20.6lf%20.6lf%20.6lf%20.6lf\n", ++row, entry.getKey(),
                     description.c_str(), toSeconds(times.m_gcp), toSeconds(times.m_eligible),
                     toSeconds(times.m_assist), toSeconds(wrappingAdd(times.m_gcp, times.m_assist)));
        sum += times;
    }
    appendFormat(report, "%6s%-18s %-18s %20.6lf%20.6lf%20.6lf%20.6lf\n", "", "Total thread time", label,
                 toSeconds(sum.m_gcp), toSeconds(sum.m_eligible), toSeconds(sum.m_assist),
                 toSeconds(wrappingAdd(sum.m_gcp, sum.m_assist)));
}

void CpuConsumption::logReport() {
    // Past this test the agent is known to be non-null, so the uses below need no check of their
    // own.
    if (!isEnabled()) {
        return;
    }
    char startup[kStartupTextSize] = "";
    apr_time_exp_t exploded;
    // APR times count microseconds, hence the factor 1000 on the agent's start time. If the
    // conversion fails, the text stays empty and the report is still written.
    if (apr_time_exp_lt(&exploded, static_cast<apr_time_t>(m_agent->getStartTime()) * 1000) == APR_SUCCESS) {
        apr_size_t length = 0;
        apr_strftime(startup, &length, sizeof startup, "%Y-%m-%d %H:%M:%S", &exploded);
    }
    String report;
    report.format(
        "\nVantorell thread timing metrics (seconds)\n(Agent startup time: %s)\n"
        "%4s%-11s%-29s%15s%20s%20s%20s\n",
        startup, "", "ThreadID", "Description", "GCP", "Eligible", "Assist", "Total");
    // Stays all zero when the process times cannot be read; the total is then -1 and the report
    // goes on.
    Times process;
    const int64_t processTotal = getProcessTimes(process);
    // Refreshes the reporting thread's own entry, so its row includes the work done up to here.
    updateCurrentThread();
    {
        Guard guard(m_lock);
        appendReportRows(report, m_agentTimes, "(vantorell)");
        // The second table exists only once an interval has been accounted; without one its
        // heading row of totals is left out.
        if (!m_nonAgentTimes.isEmpty()) {
            appendReportRows(report, m_nonAgentTimes, "(non-vantorell)");
        }
    }
    appendFormat(report, "%8s%-35s %20.6lf%20.6lf%20.6lf%20.6lf\n", "", "Total process time",
                 toSeconds(process.m_gcp), toSeconds(process.m_eligible), toSeconds(process.m_assist),
                 toSeconds(processTotal));
    Log* log = m_agent->getLog();
    if (log != nullptr && log->isLoggable(Log::kDebug)) {
        log->log(Log::kDebug, report);
    }
}

// ---- CpuConsumptionImpl

int64_t CpuConsumptionImpl::getProcessTimes(Times& out) {
    int64_t user = 0;
    int64_t system = 0;
    // The fields are assigned only after a successful read, which keeps the caller's values on
    // failure.
    if (!ProcessCpuTimes::read(user, system)) {
        return -1;
    }
    out.m_gcp = wrappingAdd(user, system);
    out.m_assist = 0;
    out.m_eligible = 0;
    return out.m_gcp;
}

}  // namespace util
