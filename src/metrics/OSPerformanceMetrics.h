#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
class DebugFlags;
}  // namespace agent

namespace util {

class Bitset;
class Log;

// The operating-system counters of one process that the Collector subscribes by number (0 to 18) in a bit
// set: CPU usage, resident memory, user, system and real time, online CPUs. One object per agent holds the
// subscriptions and the state between two collections; the OS metric event provider runs a collection on
// every tick of the "nativeTimer" thread and sends what it wrote.
//
// Counters: 0 CPU usage in thousandths of a percent of all online CPUs (int64), 1 resident memory in bytes
// (int64), 10 user, 11 system and 18 user + system CPU time in nanoseconds (int64), 12 real time in
// nanoseconds since the base second (int64), 17 online CPUs (int32). Counters 2 to 9 and 13 to 16 are never
// produced on this platform (their steps report nothing); their widths are kept for the record layout.
//
// Threads: a collection (timer thread) and setSubscriptions (control thread, Java threads) serialise on the
// re-entrant "OSPerformanceMetricsMutex". getMemoryValues takes no lock and may run on any thread.
class OSPerformanceMetrics {
public:
    static constexpr const char* kMutexName = "OSPerformanceMetricsMutex";
    // Counter numbers 0 to kCounterCount - 1.
    static constexpr int32_t kCounterCount = 19;
    // A subscription set from outside is cut to this many bits before it sizes anything: the record of
    // every event carries a mask of that size, and no counter lies beyond 18.
    static constexpr int32_t kMaxSubscriptionBits = 256;

    // Where the metrics read the process and the system. The defaults are the real ones; tests hand their
    // own (a fixture tree, clocks that stand still, fixed process times).
    struct Sources {
        // /proc/<pid>/stat is read below this root.
        String root = String("/");
        // A monotonic clock in nanoseconds: the interval of the CPU usage.
        std::function<int64_t()> monotonicNanos;
        // The wall clock in microseconds since the epoch: the real time counter and its base.
        std::function<int64_t()> wallMicros;
        // User and system CPU time of the process in clock ticks (times()); false when they cannot be read.
        std::function<bool(uint64_t& user, uint64_t& system)> processTicks;
        // Clock ticks per second (sysconf(_SC_CLK_TCK)).
        std::function<int64_t()> ticksPerSecond;
        // The number of online CPUs (sysconf(_SC_NPROCESSORS_ONLN)).
        std::function<int64_t()> onlineCpus;
        // sysinfo(2): 0 on success.
        std::function<int(struct sysinfo& info)> systemInfo;
        // The page size (getpagesize()).
        std::function<int64_t()> pageSize;

        // The sources of the running system.
        static Sources system();
    };

    // pid 0 selects the agent's own process ("self"). agent (not owned, may be null) gives the debug flags,
    // the log and the time provider.
    OSPerformanceMetrics(agent::BaseAgent* agent, int32_t pid);
    OSPerformanceMetrics(agent::BaseAgent* agent, int32_t pid, const Sources& sources);
    virtual ~OSPerformanceMetrics();
    OSPerformanceMetrics(const OSPerformanceMetrics&) = delete;
    OSPerformanceMetrics& operator=(const OSPerformanceMetrics&) = delete;

    // Replaces the subscribed counters (ownership passes; null empties them). A set larger than
    // kMaxSubscriptionBits keeps only its first kMaxSubscriptionBits bits. Never throws: it is called from
    // command handlers and Java natives; a failure leaves no subscription.
    void setSubscriptions(Bitset* subscriptions) noexcept;
    // Whether the counter is subscribed now.
    bool isSubscribed(int32_t counter);

    // One collection: timestamp = the agent's ticks; the value of every subscribed and available counter
    // appended to buffer (size bytes) in ascending counter number, big-endian in its width, its bit set in
    // reported; written = bytes appended. reported is the caller's set, reused while it is large enough for
    // the subscriptions and released when nothing is subscribed.
    void OSPerformanceMetricsCommon(int64_t& timestamp, uint8_t* buffer, int32_t size, int32_t& written,
                                    std::unique_ptr<Bitset>& reported);

    // memory = resident memory of the process in bytes; total and used = the system's memory in bytes. False
    // when the stat file cannot be read or has too few fields, or a product does not fit (outputs as far as
    // written).
    bool getMemoryValues(int64_t& memory, int64_t& total, int64_t& used);
    // User and system CPU time of the process and the real time, in nanoseconds; false when the process
    // times cannot be read.
    bool getProcessTimes(int64_t& user, int64_t& system, int64_t& real);
    // Nanoseconds of wall time since the base second.
    int64_t getRealTime() const;
    // count = the online CPUs; true when positive.
    bool getOnlineCpuCount(int32_t& count) const;
    // The debug flag debugOsPerformanceCountersNative (false without agent or configuration).
    bool isDebugEnabled() const;
    // The agent's log, or null.
    Log* getLog() const;

    // The platform steps of the counters this system never produces: false, outputs untouched.
    bool readCounter2(int32_t& value);
    bool readCounters3To6(int64_t& value3, int64_t& value4, int64_t& value5, int64_t& value6);
    bool readCounter7(int64_t& value);
    bool readCounter8(int32_t& value);
    bool readCounters9To14(int32_t& value9, int32_t& value13, int32_t& value14);

    // The wall-clock second from which the real time counts.
    int64_t getBaseSecond() const { return m_baseSecond; }
    // The width in bytes of a counter's value; 0 for a counter without a value.
    static int32_t counterWidth(int32_t counter);

private:
    // Sets the base second so that the real time starts near the process's CPU time.
    void initRealTimeBase();
    // Reads the fields of /proc/<pid>/stat into fields (pointers into buffer, which is overwritten);
    // the count of fields, or -1 when the file cannot be read.
    int32_t readStatFields(char* buffer, int32_t size, const char** fields, int32_t maxFields) const;
    // The debug flags of the agent's configuration, or null.
    const agent::DebugFlags* debugFlags() const;
    bool isAixDebugEnabled() const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    agent::BaseAgent* m_agent;
    AprPool m_pool;
    int32_t m_pid;
    Sources m_sources;
    std::unique_ptr<Bitset> m_subscriptions;
    Mutex m_lock;
    // user + system at the last computation of counter 0, and the monotonic instant of it.
    int64_t m_previousCpuTime;
    int64_t m_previousMonotonic;
    int64_t m_baseSecond;
};

}  // namespace util
