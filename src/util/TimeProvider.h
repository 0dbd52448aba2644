#pragma once

#include <apr_pools.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "util/String.h"

namespace util {

class Log;
class TimeProvider;

// (a * b) / c with a 128-bit intermediate product, without a 128-bit integer type (the 32-bit build has
// none); the division truncates. A quotient beyond 64 bits gives UINT64_MAX, c = 0 gives 0.
uint64_t multiplyDivide(uint64_t a, uint64_t b, uint64_t c);

// What the timer selection asks of the machine. The default answers come from the real system; tests hand
// their own answers to TimeProvider::setProbes.
class TimerProbes {
public:
    typedef int (*ClockFunction)(clockid_t, struct timespec*);

    virtual ~TimerProbes() = default;
    // sysconf(name).
    virtual long getSystemConfig(int name);
    // clock_getres or clock_gettime of the C library, looked up at run time; null when missing.
    virtual ClockFunction lookupClockFunction(const char* name);
    // Whether the kernel lets user space read performance counters (RDPMC executes only then).
    virtual bool isUserPmcReadAllowed(const String& root);
    // RDPMC on counter. Only called when isUserPmcReadAllowed said yes.
    virtual uint64_t readPmc(uint32_t counter);
    // The TSC check: sets the provider's frequency and timer kind 2 when it accepts.
    virtual bool selectTsc(TimeProvider& provider);
    // The comparison of the selected timer with the wall clock.
    virtual bool sanityCheck(TimeProvider& provider, int32_t kind);

    // The probes of the real machine.
    static TimerProbes& system();
};

// The agent's clock: selects one timer kind at start-up and delivers ticks, the tick frequency, wall-clock
// time derived from ticks, and the CPU time of the calling thread. initialize runs before other threads read
// the provider; afterwards the reads are safe from any thread.
class TimeProvider {
public:
    // Timer kinds (single bits) and masks.
    static constexpr int32_t kStandardTimer = 1;
    static constexpr int32_t kHardwareTimer = 2;
    static constexpr int32_t kWindowsTimer = 4;
    static constexpr int32_t kJavaTimer = 8;
    static constexpr int32_t kPmcTimer = 16;
    static constexpr int32_t kPosixTimer = 32;
    static constexpr int32_t kAutoMask = 63;
    static constexpr int32_t kHighResolutionMask = 0x3e;
    static constexpr int32_t kDefaultPmcCounter = 0x10001;

    // Thread CPU time sources.
    static constexpr int32_t kCpuTimeAutomatic = 0;
    static constexpr int32_t kCpuTimeAutomaticAlt = 1;
    static constexpr int32_t kCpuTimePosix = 2;
    static constexpr int32_t kCpuTimeProc = 3;
    static constexpr int32_t kCpuTimeNone = 5;
    static constexpr int32_t kCpuTimeUnset = 6;

    // The sanity check compares the timer with the wall clock over a first window that doubles while the
    // readings are too coarse for it, up to the longest window.
    static constexpr int64_t kSanityCheckFirstWindowMicroseconds = 250;
    static constexpr int64_t kSanityCheckMicroseconds = 300000;

    // log (may be null) and pool are not owned.
    TimeProvider(Log* log, apr_pool_t* pool);
    virtual ~TimeProvider();

    TimeProvider(const TimeProvider&) = delete;
    TimeProvider& operator=(const TimeProvider&) = delete;

    virtual int64_t getTicks();
    // The source may change (a reconnect negotiates it again) while other threads read CPU times.
    virtual void setThreadCpuTimeSource(int32_t source) {
        m_cpuTimeSource.store(source, std::memory_order_relaxed);
    }
    virtual int32_t getThreadCpuTimeSource() { return m_cpuTimeSource.load(std::memory_order_relaxed); }
    // CPU time (user + system) of the calling thread in nanoseconds; -1 when unavailable.
    virtual int64_t getCurrentThreadCpuTime();
    // True when a kind other than the standard timer was taken.
    virtual bool selectTimer(int32_t mask, int32_t parameter);
    // Tried after the built-in high-resolution kinds; an override that accepts calls setSelectedTimer.
    virtual bool selectSubclassTimer(int32_t mask, int32_t parameter);

    // Selects the timer (POSIX clock detection on the first call) and reads the base ticks and the base wall
    // time together, on every call.
    bool initialize(int32_t mask, int32_t parameter);

    int64_t getFrequency() const { return m_frequency; }
    int32_t getTimer() const { return m_timer; }
    bool isHighResolution() const { return (m_timer & kHighResolutionMask) != 0; }
    static const char* getTimerName(int32_t kind);
    // Nanoseconds since the epoch: the base wall time plus the ticks since the base.
    uint64_t getTimeNanos();
    // Compares the selected timer with the wall clock over a short sleep.
    bool sanityCheck(int32_t kind);
    // The PMC counter for kind 16, the POSIX clock id for kind 32, else -1.
    int32_t getTimerParameter() const;
    // clock_getres of the chosen POSIX clock in nanoseconds; -1 when missing or failing.
    int64_t getPosixClockResolution() const;
    void setLoggingEnabled(bool enabled) { m_loggingEnabled.store(enabled, std::memory_order_relaxed); }

    // The TSC check and calibration: true when the hardware timer was accepted (frequency set, timer 2).
    bool selectTscTimer();

    int64_t getCurrentThreadPosixCpuTime();
    bool isPosixThreadCpuTimeUsable();
    bool isProcThreadCpuTimeUsable();
    // Takes the first thread CPU-time source that works here (POSIX, then /proc, else none), says which on
    // log (may be null), and answers the mean cost of one CPU-time reading in ticks, over ten readings.
    int64_t selectThreadCpuTimeSource(Log* log);

    int64_t getBaseTicks() const { return m_baseTicks; }
    int64_t getBaseWallTime() const { return m_baseWallTime; }
    int32_t getPosixClockId() const { return m_posixClockId; }
    apr_pool_t* getPool() const { return m_pool; }
    Log* getLog() const { return m_log; }

    // Test and fixture hooks: the probes (not owned; null restores the real ones), the root below which
    // /proc and /sys are read, and the longest window of the sanity check.
    void setProbes(TimerProbes* probes);
    void setRoot(const String& root) { m_root = root; }
    const String& getRoot() const { return m_root; }
    void setSanityCheckMicroseconds(int64_t microseconds) { m_sanityCheckMicroseconds = microseconds; }

    // Wall-clock microseconds since the epoch.
    static int64_t getWallClockMicros();
    // Whether /sys/bus/event_source/devices/cpu/rdpmc (below root) reads 2: user space may execute RDPMC.
    static bool isRdpmcAllowed(const String& root);

protected:
    void setSelectedTimer(int32_t kind, int64_t frequency) {
        m_timer = kind;
        m_frequency = frequency;
    }
    // The probes the timer selection asks (a subclass's timer passes the same sanity check).
    TimerProbes& getProbes() const { return *m_probes; }
    void logMessage(int32_t level, bool gated, const char* format, ...) __attribute__((format(printf, 4, 5)));

private:
    void detectPosixClock();
    bool selectPmcTimer(int32_t parameter);

    Log* m_log;
    std::atomic<bool> m_loggingEnabled;
    int64_t m_frequency;
    int32_t m_timer;
    int64_t m_baseTicks;
    int64_t m_baseWallTime;
    std::atomic<int32_t> m_cpuTimeSource;
    int32_t m_pmcCounter;
    apr_pool_t* m_pool;
    bool m_timerSelected;
    TimerProbes::ClockFunction m_clockGetres;
    TimerProbes::ClockFunction m_clockGettime;
    int64_t m_posixResolution;
    int32_t m_posixClockId;
    TimerProbes* m_probes;
    String m_root;
    int64_t m_sanityCheckMicroseconds;
};

// CPU time of a thread of this process from /proc/self/task/<tid>/stat (below root), in nanoseconds; -1 when
// the file cannot be read or parsed.
int64_t readThreadCpuTimeFromProc(int32_t threadId, const char* root = "/");
// readThreadCpuTimeFromProc for the calling thread.
int64_t getCurrentThreadProcCpuTime(const char* root = "/");

}  // namespace util
