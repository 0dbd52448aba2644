/*
 * Picks one clock and turns its ticks into nanoseconds since the epoch; separately it measures the
 * CPU time of the calling thread. initialize looks for a POSIX clock, lets selectTimer try the
 * kinds down to the wall clock, then stores a base pair of ticks and wall time. getTimeNanos adds
 * the scaled tick difference to that base, so initialize has to run first. Selection questions go
 * through a TimerProbes object, whose default answers for the TSC and the sanity check lead back
 * into this class. Thread CPU time comes from clock_gettime or from /proc.
 */
#include "util/TimeProvider.h"

#include <apr_time.h>
#include <stdint.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>

#include "util/ArrayList.h"
#include "util/CpuClockCheck.h"
#include "util/FileReader.h"
#include "util/Log.h"
#include "util/RootedPath.h"
#include "util/StringList.h"
#include "util/SysfsReader.h"
#include "util/TscCalibration.h"

namespace util {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// In nanoseconds: a POSIX clock coarser than one microsecond is not taken as a timer.
constexpr int64_t kMaxPosixResolution = 1000;

int64_t toNanos(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * kNanosPerSecond + static_cast<int64_t>(time.tv_nsec);
}

// RDPMC takes the counter number in ECX and returns the value split over EDX and EAX. Without
// volatile the compiler could merge two reads into one, and selectPmcTimer compares two successive
// reads.
inline uint64_t readPmcCounter(uint32_t counter) {
    uint32_t low;
    uint32_t high;
    __asm__ __volatile__("rdpmc" : "=a"(low), "=d"(high) : "c"(counter));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Zero is refused as well: it is the initial value of m_posixResolution, so a clock that was never
// detected does not qualify.
bool qualifies(int64_t resolution) {
    return resolution >= 1 && resolution <= kMaxPosixResolution;
}

}  // namespace

// Takes the plain 64-bit route when the product fits, and otherwise builds it as high:low and
// divides by hand. 3,000,000,000 ticks times 1,000,000,000 is 3e18 and fits; 30,000,000,000 ticks
// give 3e19, above the limit of about 1.8e19, and take the long route.
uint64_t multiplyDivide(uint64_t a, uint64_t b, uint64_t c) {
    if (c == 0) {
        return 0;
    }
    uint64_t product;
    if (!__builtin_mul_overflow(a, b, &product)) {
        return product / c;
    }
    // 128-bit product from 32-bit limbs
    const uint64_t aLow = a & 0xffffffffu;
    const uint64_t aHigh = a >> 32;
    const uint64_t bLow = b & 0xffffffffu;
    const uint64_t bHigh = b >> 32;
    // With a = aHigh * 2^32 + aLow and b split likewise, p0 counts in units of 1, p1 and p2 in
    // units of 2^32, and p3 in units of 2^64.
    const uint64_t p0 = aLow * bLow;
    const uint64_t p1 = aLow * bHigh;
    const uint64_t p2 = aHigh * bLow;
    const uint64_t p3 = aHigh * bHigh;
    // Adds three values below 2^32, so the sum cannot overflow; its upper half is the carry into
    // the high word.
    const uint64_t middle = (p0 >> 32) + (p1 & 0xffffffffu) + (p2 & 0xffffffffu);
    const uint64_t low = (p0 & 0xffffffffu) | (middle << 32);
    const uint64_t high = p3 + (p1 >> 32) + (p2 >> 32) + (middle >> 32);
    // The quotient needs more than 64 bits exactly when high reaches c. Passing this test also
    // gives the loop below its starting condition, a remainder smaller than c.
    if (high >= c) {
        return UINT64_MAX;  // the quotient does not fit
    }
    // long division of high:low by c, one bit at a time; the remainder stays below c
    uint64_t remainder = high;
    uint64_t quotient = 0;
    for (int bit = 63; bit >= 0; --bit) {
        // When c is above 2^63, doubling the remainder can push a bit out of the word. The true
        // value is then larger than c, and the wrapping subtraction still leaves the right
        // remainder.
        const bool carry = (remainder >> 63) != 0;
        remainder = (remainder << 1) | ((low >> bit) & 1u);
        if (carry || remainder >= c) {
            remainder -= c;
            quotient |= static_cast<uint64_t>(1) << bit;
        }
    }
    return quotient;
}

// ---- probes of the real machine

long TimerProbes::getSystemConfig(int name) {
    return sysconf(name);
}

TimerProbes::ClockFunction TimerProbes::lookupClockFunction(const char* name) {
    // The C library has both clock functions: no lookup, which would wait for any library another thread is
    // loading at the time (the loader's lock).
    if (strcmp(name, "clock_gettime") == 0) {
        return &::clock_gettime;
    }
    if (strcmp(name, "clock_getres") == 0) {
        return &::clock_getres;
    }
    return reinterpret_cast<ClockFunction>(dlsym(RTLD_DEFAULT, name));
}

bool TimerProbes::isUserPmcReadAllowed(const String& root) {
    return TimeProvider::isRdpmcAllowed(root);
}

uint64_t TimerProbes::readPmc(uint32_t counter) {
    return readPmcCounter(counter);
}

// selectTimer asks the probe and the probe calls back into the provider, so a replaced probe can
// decide the outcome without running the real check.
bool TimerProbes::selectTsc(TimeProvider& provider) {
    return provider.selectTscTimer();
}

bool TimerProbes::sanityCheck(TimeProvider& provider, int32_t kind) {
    return provider.sanityCheck(kind);
}

// Built on first use, and only once even when several threads arrive together. The object has no
// data fields, so providers can share it.
TimerProbes& TimerProbes::system() {
    static TimerProbes probes;
    return probes;
}

// ---- provider

TimeProvider::TimeProvider(Log* log, apr_pool_t* pool)
    : m_log(log),
      m_loggingEnabled(true),
      m_frequency(0),
      m_timer(0),
      m_baseTicks(0),
      m_baseWallTime(0),
      m_cpuTimeSource(kCpuTimeUnset),
      m_pmcCounter(kDefaultPmcCounter),
      m_pool(pool),
      m_timerSelected(false),
      m_clockGetres(nullptr),
      m_clockGettime(nullptr),
      m_posixResolution(0),
      m_posixClockId(CLOCK_REALTIME),
      m_probes(&TimerProbes::system()),
      m_root("/"),
      m_sanityCheckMicroseconds(kSanityCheckMicroseconds) {}

TimeProvider::~TimeProvider() {
    m_timerSelected = false;
}

void TimeProvider::setProbes(TimerProbes* probes) {
    m_probes = probes != nullptr ? probes : &TimerProbes::system();
}

// Gated messages also depend on m_loggingEnabled, the others on the level alone. The tests come
// before the formatting, so a suppressed message costs little.
void TimeProvider::logMessage(int32_t level, bool gated, const char* format, ...) {
    if (m_log == nullptr || (gated && !m_loggingEnabled.load(std::memory_order_relaxed)) ||
        !m_log->isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(level, format, args);
    va_end(args);
}

int64_t TimeProvider::getWallClockMicros() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Widened first: with a 32-bit time_t the product with the int 1000000 would overflow.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Null for a value that is not exactly one kind, such as a mask with several bits; sanityCheck
// puts an empty name in its place before formatting.
const char* TimeProvider::getTimerName(int32_t kind) {
    switch (kind) {
        case kStandardTimer:
            return "Standard timer";
        case kHardwareTimer:
            return "High-resolution hardware timer";
        case kWindowsTimer:
            return "High-resolution Windows timer";
        case kJavaTimer:
            return "High-resolution Java timer";
        case kPmcTimer:
            return "High-resolution Performance Monitoring Counter";
        case kPosixTimer:
            return "High-resolution POSIX timer";
        default:
            return nullptr;
    }
}

// Prefers CLOCK_MONOTONIC, which setting the system time does not move, and falls back to
// CLOCK_REALTIME when it is missing or too coarse. A coarse realtime clock is only logged here:
// the resolution is stored and selectTimer tests it again. The function pointers stay set in that
// case, because the thread CPU time uses them too.
void TimeProvider::detectPosixClock() {
    if (m_probes->getSystemConfig(_SC_TIMERS) <= 0) {
        return;
    }
    m_clockGetres = m_probes->lookupClockFunction("clock_getres");
    m_clockGettime = m_probes->lookupClockFunction("clock_gettime");
    if (m_clockGetres == nullptr || m_clockGettime == nullptr) {
        logMessage(Log::kInfo, true,
                   "Failed to load POSIX clock and timer functions (clock_getres, clock_gettime)");
        m_clockGetres = nullptr;
        m_clockGettime = nullptr;
        return;
    }
    struct timespec resolution;
    if (m_probes->getSystemConfig(_SC_MONOTONIC_CLOCK) > 0 &&
        m_clockGetres(CLOCK_MONOTONIC, &resolution) == 0) {
        logMessage(Log::kInfo, true, "POSIX clock type CLOCK_MONOTONIC detected");
        m_posixResolution = toNanos(resolution);
        if (qualifies(m_posixResolution)) {
            m_posixClockId = CLOCK_MONOTONIC;
            return;
        }
        logMessage(Log::kInfo, true, "POSIX CLOCK_MONOTONIC does not provide desired resolution (%lldns)",
                   static_cast<long long>(m_posixResolution));
    }
    // Should this query fail as well on the first detection, m_posixResolution keeps 0 or the
    // rejected monotonic value, and neither qualifies as a timer.
    if (m_clockGetres(CLOCK_REALTIME, &resolution) == 0) {
        logMessage(Log::kInfo, true, "POSIX clock type CLOCK_REALTIME detected");
        m_posixResolution = toNanos(resolution);
        if (!qualifies(m_posixResolution)) {
            logMessage(Log::kInfo, true, "POSIX CLOCK_REALTIME does not provide desired resolution (%lldns)",
                       static_cast<long long>(m_posixResolution));
        }
    } else {
        logMessage(Log::kInfo, true, "POSIX clock type not detected (errno=%d), use default (CLOCK_REALTIME)",
                   errno);
    }
    m_posixClockId = CLOCK_REALTIME;
}

bool TimeProvider::initialize(int32_t mask, int32_t parameter) {
    // selectTimer sets this flag, so calling it directly before initialize would skip the
    // detection and leave the POSIX kind out of reach.
    if (!m_timerSelected) {
        detectPosixClock();
    }
    const bool selected = selectTimer(mask, parameter);
    // The base ticks and the base wall time are read together, also when a later call switched the timer:
    // ticks of the old timer mean nothing to the new one.
    m_baseTicks = getTicks();
    m_baseWallTime = getWallClockMicros();
    return selected;
}

bool TimeProvider::isRdpmcAllowed(const String& root) {
    String value;
    FileReader reader(nullptr, false);
    if (!reader.open(rootedPath(root, "/sys/bus/event_source/devices/cpu/rdpmc"))) {
        return false;
    }
    // The kernel's value 1 allows the instruction only while a perf event is mapped, so it is
    // refused just like 0. An unreadable file counts as not allowed.
    return reader.readToString(value, ' ', 0, 0) && value.equals("2");
}

bool TimeProvider::selectPmcTimer(int32_t parameter) {
    if (parameter != -1) {
        m_pmcCounter = parameter;
    } else {
        m_pmcCounter = kDefaultPmcCounter;
        logMessage(Log::kInfo, true, "No counter specified for RDPMC instruction - using 0x%x.",
                   static_cast<unsigned>(m_pmcCounter));
    }
    if (!m_probes->isUserPmcReadAllowed(m_root)) {
        // RDPMC faults (and kills the process) unless the kernel lets user space read the counters.
        logMessage(Log::kWarning, false,
                   "RDPMC instruction not permitted (/sys/bus/event_source/devices/cpu/rdpmc is not 2).");
        return false;
    }
    logMessage(
        Log::kInfo, true,
        "Using RDPMC instruction as requested - if your application crashes beyond this point, consider "
        "using another timer.");
    // A running counter moves on between two reads; equal values mean that it stands still and
    // cannot serve as a clock.
    const uint64_t first = m_probes->readPmc(static_cast<uint32_t>(m_pmcCounter));
    const uint64_t second = m_probes->readPmc(static_cast<uint32_t>(m_pmcCounter));
    if (first == second) {
        logMessage(Log::kWarning, false, "RDPMC instruction present but not functional.");
        return false;
    }
    setSelectedTimer(kPmcTimer, kNanosPerSecond);
    return true;
}

// Tries the POSIX clock, the TSC, a subclass's timer and the wall clock, in this order. The PMC is
// tried only when mask is exactly kPmcTimer: kAutoMask contains its bit but does not lead to it,
// and after a refused PMC the POSIX and TSC steps are skipped. Only kAutoMask puts POSIX and TSC
// through the sanity check here. Mask 34 (32 + 2), for example, takes a qualifying POSIX clock
// unchecked and asks for the TSC otherwise.
bool TimeProvider::selectTimer(int32_t mask, int32_t parameter) {
    m_timerSelected = true;
    if (mask == kPmcTimer) {
        if (selectPmcTimer(parameter)) {
            logMessage(Log::kInfo, true, "%s detected.", getTimerName(kPmcTimer));
            return true;
        }
    } else if ((mask & kPosixTimer) != 0 && m_clockGettime != nullptr && qualifies(m_posixResolution)) {
        // Set before the check, since sanityCheck measures through getTicks and m_frequency. After
        // a failed check the kind stays in place until a later step overwrites it, at the latest
        // the standard timer.
        setSelectedTimer(kPosixTimer, kNanosPerSecond);
        if (mask != kAutoMask || m_probes->sanityCheck(*this, kPosixTimer)) {
            logMessage(Log::kInfo, true, "%s detected.", getTimerName(kPosixTimer));
            return true;
        }
    }
    if (mask != kPmcTimer && (mask & kHardwareTimer) != 0 && m_probes->selectTsc(*this) &&
        (mask != kAutoMask || m_probes->sanityCheck(*this, kHardwareTimer))) {
        logMessage(Log::kInfo, true, "%s detected.", getTimerName(kHardwareTimer));
        return true;
    }
    if (selectSubclassTimer(mask, parameter)) {
        return true;
    }
    // A mask with bit 1, such as kAutoMask, allows the wall clock, so falling back to it then
    // gives no warning.
    if ((mask & kStandardTimer) == 0) {
        logMessage(Log::kWarning, false, "No working high-resolution timer found - using %s",
                   getTimerName(kStandardTimer));
    }
    // One million ticks per second, because getTicks returns microseconds for this kind. The false
    // below means that no high-resolution kind was found; a timer is in place all the same.
    setSelectedTimer(kStandardTimer, 1000000);
    logMessage(Log::kInfo, true, "%s detected.", getTimerName(kStandardTimer));
    return false;
}

bool TimeProvider::selectSubclassTimer(int32_t /*mask*/, int32_t /*parameter*/) {
    return false;
}

// The unit depends on the kind: microseconds for the standard timer, raw counts for TSC and PMC,
// nanoseconds for POSIX. Ticks therefore make sense only together with m_frequency, which
// setSelectedTimer stores along with the kind. Failure, or no selected timer, gives -1, the value
// sanityCheck looks for.
int64_t TimeProvider::getTicks() {
    switch (m_timer) {
        case kStandardTimer:
            return getWallClockMicros();
        case kHardwareTimer:
            return static_cast<int64_t>(readTsc());
        case kPmcTimer:
            // With the top bit cleared the count cannot be negative and so cannot be mistaken for
            // the -1 of a failure.
            return static_cast<int64_t>(m_probes->readPmc(static_cast<uint32_t>(m_pmcCounter)) &
                                        ~(static_cast<uint64_t>(1) << 63));
        case kPosixTimer: {
            struct timespec now;
            if (m_clockGettime == nullptr || m_clockGettime(m_posixClockId, &now) != 0) {
                return -1;
            }
            return toNanos(now);
        }
        default:
            return -1;
    }
}

// Example: at 2,500,000,000 ticks per second, a reading 5,000,000 ticks above the base adds
// 5,000,000 * 1,000,000,000 / 2,500,000,000 = 2,000,000 ns, or 2 ms. While no timer is selected
// the frequency is 0 and the base wall time comes back unchanged.
uint64_t TimeProvider::getTimeNanos() {
    const uint64_t base = static_cast<uint64_t>(m_baseWallTime) * 1000u;
    if (m_frequency <= 0) {
        return base;
    }
    // Ticks may lie below the base (a counter read on another processor): the difference is signed.
    const int64_t delta =
        static_cast<int64_t>(static_cast<uint64_t>(getTicks()) - static_cast<uint64_t>(m_baseTicks));
    // The negation is done unsigned, as is the subtraction above, because signed overflow is
    // undefined; even INT64_MIN gets its right magnitude this way.
    const uint64_t magnitude = delta < 0 ? 0u - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    const uint64_t nanos = multiplyDivide(magnitude, kNanosPerSecond, static_cast<uint64_t>(m_frequency));
    return delta < 0 ? base - nanos : base + nanos;
}

namespace {

// One reading of the timer between two readings of the wall clock; `spread` is how far apart the wall-clock
// readings lie (how much the thread may have been held up between them).
struct ClockReading {
    // Microseconds, halfway between the two wall-clock readings, which keeps the error against
    // ticks to about half the spread.
    int64_t wall;
    int64_t ticks;
    int64_t spread;
};

}  // namespace

// Takes a reading, sleeps, takes another and compares the ticks passed, converted to milliseconds
// through m_frequency, with the wall time passed. Anything from elapsed / 1.1 to elapsed * 1.1 is
// accepted: for 300 ms that is about 272.7 to 330 ms. kind only supplies the name for the
// messages; what gets measured is the timer in force, so setSelectedTimer has to come first.
bool TimeProvider::sanityCheck(int32_t kind) {
    // The best of a few readings: the one whose wall-clock readings lie closest together.
    auto read = [this]() {
        // The largest possible spread makes the first complete reading replace this placeholder.
        ClockReading best{0, -1, INT64_MAX};
        for (int i = 0; i < 8; ++i) {
            const int64_t before = getWallClockMicros();
            const int64_t ticks = getTicks();
            const int64_t after = getWallClockMicros();
            if (ticks == -1) {
                return ClockReading{before, -1, 0};
            }
            if (after - before < best.spread) {
                best = ClockReading{before + (after - before) / 2, ticks, after - before};
            }
        }
        return best;
    };
    // The window between two readings grows until their uncertainty is at most a fiftieth of it (well inside
    // the check's tolerance of a tenth), so that a loaded machine takes a longer look instead of failing.
    int64_t window = std::min(kSanityCheckFirstWindowMicroseconds, m_sanityCheckMicroseconds);
    ClockReading first = read();
    ClockReading last = first;
    for (;;) {
        // Windows count from the first reading, so only the rest is slept: going from 250 to 500
        // microseconds adds about 250. The lower limit of 0 covers a thread held up beyond the
        // window already.
        apr_sleep(static_cast<apr_interval_time_t>(
            std::max<int64_t>(window - (getWallClockMicros() - first.wall), 0)));
        last = read();
        // With spreads of 3 and 4 microseconds, 7 * 50 = 350 exceeds a gap of 260, so the window
        // doubles to 500; a gap of 510 is then enough. A failed tick reading or the longest window
        // also ends the loop, and the comparison below decides with what it has.
        if (first.ticks == -1 || last.ticks == -1 ||
            (first.spread + last.spread) * 50 <= last.wall - first.wall ||
            window >= m_sanityCheckMicroseconds) {
            break;
        }
        window = std::min(window * 2, m_sanityCheckMicroseconds);
    }
    const int64_t k0 = first.ticks;
    const int64_t k1 = last.ticks;
    const double elapsed = static_cast<double>(last.wall - first.wall) / 1000.0;
    // If the wall clock is set back during the sleep, elapsed is negative, lower ends up above
    // upper and no measurement can pass.
    const double lower = elapsed / 1.1;
    const double upper = elapsed * 1.1;
    const double measured =
        m_frequency > 0 ? static_cast<double>(k1 - k0) * 1000.0 / static_cast<double>(m_frequency) : -1.0;
    const char* name = getTimerName(kind) != nullptr ? getTimerName(kind) : "";
    if (k0 != -1 && k1 != -1 && lower <= measured && measured <= upper) {
        logMessage(
            Log::kFine, true,
            "%s passed sanity check - returned %lldms when it should have been between %lldms and %lldms",
            name, static_cast<long long>(measured), static_cast<long long>(lower),
            static_cast<long long>(upper));
        return true;
    }
    logMessage(Log::kInfo, true,
               "%s failed sanity check - returned %lldms when it should have been between %lldms and %lldms",
               name, static_cast<long long>(measured), static_cast<long long>(lower),
               static_cast<long long>(upper));
    return false;
}

int32_t TimeProvider::getTimerParameter() const {
    if (m_timer == kPmcTimer) {
        return m_pmcCounter;
    }
    if (m_timer == kPosixTimer) {
        return m_posixClockId;
    }
    return -1;
}

// Asks the clock that was finally chosen; m_posixResolution can still hold the figure of a
// rejected CLOCK_MONOTONIC when the realtime query failed.
int64_t TimeProvider::getPosixClockResolution() const {
    struct timespec resolution;
    if (m_clockGetres == nullptr || m_clockGetres(m_posixClockId, &resolution) != 0) {
        return -1;
    }
    return toNanos(resolution);
}

// ---- the hardware timer

bool TimeProvider::selectTscTimer() {
    // The TSC is turned down when the processor check fails, when it is not invariant, when the
    // kernel's list lacks it or when it stands still. After that only its frequency is open:
    // calibrated, or else the maximum CPU frequency. This method itself stores nothing in the
    // provider before the final setSelectedTimer.
    float currentMhz = 0;
    float minimumMhz = 0;
    float maximumMhz = 0;
    bool hasTsc = false;
    bool invariantTsc = false;
    if (CpuClockCheck(m_log, m_pool, currentMhz, minimumMhz, maximumMhz, hasTsc, invariantTsc,
                      m_root.c_str()) != 0) {
        return false;
    }
    // An invariant TSC keeps its rate when the processor changes speed; without that, no single
    // frequency could turn its ticks into time.
    if (!hasTsc || !invariantTsc) {
        logMessage(
            Log::kInfo, false,
            "TSC is not available or not constant. To ensure accurate timing, the hardware timer will be "
            "disabled.");
        return false;
    }
    StringList sources;
    // A list that cannot be read is no objection: only one that was read and does not name tsc
    // rules the timer out.
    if (SysfsReader::readList(sources, "devices/system/clocksource/clocksource0/available_clocksource",
                              &SysfsReader::splitWhitespace, nullptr, false, m_root.c_str())) {
        const String listed = sources.toString();
        logMessage(Log::kInfo, false, "OS supported clocksources: %s", listed.c_str());
        bool tscListed = false;
        for (int i = 0; i < sources.size(); ++i) {
            tscListed = tscListed || sources.get(i).equals("tsc");
        }
        if (!tscListed) {
            logMessage(
                Log::kInfo, false,
                "TSC is not usable (not listed in available_clocksources = %s). To ensure accurate timing, "
                "the hardware timer will be disabled.",
                listed.c_str());
            return false;
        }
    }
    String current;
    // Serves the log only; the clock source in use has no say in the decision.
    if (SysfsReader::readValue(current, "devices/system/clocksource/clocksource0/current_clocksource", m_log,
                               false, m_root.c_str())) {
        logMessage(Log::kInfo, false, "OS using clocksource: %s", current.c_str());
    }
    // The first value is thrown away and the next two are compared; equal values mean that the
    // counter does not advance.
    readTsc();
    const uint64_t second = readTsc();
    const uint64_t third = readTsc();
    if (second == third) {
        logMessage(Log::kWarning, false, "RDTSC instruction present but not functional.");
        return false;
    }
    float mhz = 0;
    if (!(isTscCalibrationEnabled() && TscCalibration::calibrate(this, m_log, mhz) && mhz > 0)) {
        // Written this way the test also refuses a NaN, which a comparison with <= 0 would let
        // through.
        if (!(maximumMhz > 0)) {
            return false;
        }
        mhz = maximumMhz;
        logMessage(Log::kInfo, false,
                   "Use maximum CPU frequency of %.3fMHz. May cause time calculation issues with overclock "
                   "supporting "
                   "CPUs.",
                   static_cast<double>(mhz));
    }
    // From MHz to ticks per second: 2500 MHz becomes 2,500,000,000. A float of this size moves in
    // steps of 256, about 0.1 parts per million.
    setSelectedTimer(kHardwareTimer, static_cast<int64_t>(mhz * 1000000.0f));
    return true;
}

// ---- thread CPU time

int64_t TimeProvider::getCurrentThreadCpuTime() {
    // Relaxed order is enough, as no other data is published along with this value. The two
    // automatic settings repeat the usability tests on every call, so a fixed source is cheaper;
    // selectThreadCpuTimeSource settles on one. None and unset both end in the default, -1.
    switch (m_cpuTimeSource.load(std::memory_order_relaxed)) {
        case kCpuTimeAutomatic:
        case kCpuTimeAutomaticAlt:
            if (isPosixThreadCpuTimeUsable()) {
                return getCurrentThreadPosixCpuTime();
            }
            if (isProcThreadCpuTimeUsable()) {
                return getCurrentThreadProcCpuTime(m_root.c_str());
            }
            return -1;
        case kCpuTimePosix:
            return getCurrentThreadPosixCpuTime();
        case kCpuTimeProc:
            return getCurrentThreadProcCpuTime(m_root.c_str());
        default:
            return -1;
    }
}

int64_t TimeProvider::getCurrentThreadPosixCpuTime() {
    // The pointer is null until detectPosixClock has found the functions, so this source needs
    // initialize first.
    if (m_clockGettime == nullptr) {
        return -1;
    }
    struct timespec now;
    if (m_clockGettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        logMessage(Log::kFine, true, "clock_gettime() failed (errno=%d)", errno);
        return -1;
    }
    return toNanos(now);
}

// The clock has to deliver a positive time, be announced by sysconf and resolve finer than one
// second. The trial reading comes first and also catches a missing clock_gettime, which shows as
// -1. A resolution of 1 ns has tv_sec 0 and passes the last test.
bool TimeProvider::isPosixThreadCpuTimeUsable() {
    if (getCurrentThreadPosixCpuTime() <= 0) {
        logMessage(Log::kFine, true, "getCurrentThreadPosixCpuTime() sanity check failed");
        return false;
    }
    const long threadCpuTime = m_probes->getSystemConfig(_SC_THREAD_CPUTIME);
    if (threadCpuTime <= 0) {
        logMessage(Log::kFine, true, "sysconf(_SC_THREAD_CPUTIME) returned %i",
                   static_cast<int>(threadCpuTime));
        return false;
    }
    struct timespec resolution;
    if (m_clockGetres == nullptr || m_clockGetres(CLOCK_THREAD_CPUTIME_ID, &resolution) != 0) {
        logMessage(Log::kFine, true, "clock_getres() failed (errno=%d)", errno);
        return false;
    }
    logMessage(Log::kFine, true, "time.tv_sec = %i", static_cast<int>(resolution.tv_sec));
    return resolution.tv_sec == 0;
}

bool TimeProvider::isProcThreadCpuTimeUsable() {
    return getCurrentThreadProcCpuTime(m_root.c_str()) != -1;
}

int64_t TimeProvider::selectThreadCpuTimeSource(Log* log) {
    int32_t source = kCpuTimeUnset;
    int32_t level = Log::kWarning;
    const char* message = "No suitable cpu time provider available";
    if (isPosixThreadCpuTimeUsable()) {
        source = kCpuTimePosix;
        level = Log::kInfo;
        message = "Using POSIX cpu time provider";
    } else if (isProcThreadCpuTimeUsable()) {
        source = kCpuTimeProc;
        level = Log::kInfo;
        message = "Using proc cpu time provider";
    }
    // Has to precede the loop below, which measures through the source just stored. If nothing
    // works, kCpuTimeUnset is stored and later readings give -1.
    setThreadCpuTimeSource(source);
    if (log != nullptr) {
        log->log(level, message);
    }
    // The cost is in ticks of the selected timer, so that choice comes first: 5,000 ticks for ten
    // readings give 500. With no timer both getTicks calls return -1 and the answer is 0.
    const int64_t before = getTicks();
    for (int i = 0; i < 10; ++i) {
        getCurrentThreadCpuTime();
    }
    return (getTicks() - before) / 10;
}

// Adds the user and system time of the thread's stat line, both in clock ticks, and scales the sum
// to nanoseconds. It uses no provider state, so it works before initialize.
int64_t readThreadCpuTimeFromProc(int32_t threadId, const char* root) {
    char relative[64];
    snprintf(relative, sizeof(relative), "/proc/self/task/%d/stat", threadId);
    // The e opens the file with close-on-exec, so a program started meanwhile by another thread
    // does not inherit the descriptor.
    FILE* file = fopen(rootedPath(root, relative).c_str(), "re");
    if (file == nullptr) {
        return -1;
    }
    char buffer[2048];
    // One byte stays free for the terminator. An empty read leaves an empty text, which has no
    // closing parenthesis and so ends in -1.
    const size_t n = fread(buffer, 1, sizeof(buffer) - 1, file);
    fclose(file);
    buffer[n] = '\0';
    // The thread name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so only the last one marks its end. In "42 (a) b) S 1" the parsing goes on at
    // S.
    const char* end = strrchr(buffer, ')');
    if (end == nullptr) {
        return -1;
    }
    ++end;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') {
        ++end;
    }
    char state;
    int ignored[5];
    unsigned long flags[5];
    unsigned long long userTime = 0;
    unsigned long long systemTime = 0;
    // Parsing starts at field 3: the state, five ints (fields 4 to 8), five longs (9 to 13), then
    // user and system time (14 and 15). All 13 must convert, otherwise the two times would not
    // have been read.
    if (sscanf(end, "%c %d %d %d %d %d %lu %lu %lu %lu %lu %llu %llu", &state, &ignored[0], &ignored[1],
               &ignored[2], &ignored[3], &ignored[4], &flags[0], &flags[1], &flags[2], &flags[3], &flags[4],
               &userTime, &systemTime) != 13) {
        return -1;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return -1;
    }
    const uint64_t total = userTime + systemTime;
    // At 100 clock ticks per second, a total of 250 gives 2,500,000,000 ns, and the result moves
    // in steps of 10 ms.
    const uint64_t nanos = multiplyDivide(total, kNanosPerSecond, static_cast<uint64_t>(ticksPerSecond));
    // The UINT64_MAX that multiplyDivide returns for an oversized quotient is caught here too, so
    // a huge value gives -1 instead of some other negative time.
    return nanos > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(nanos);
}

int64_t getCurrentThreadProcCpuTime(const char* root) {
    // The directories below /proc/self/task are named by the kernel's thread id, which
    // pthread_self does not give; the raw system call works without a C library wrapper.
    return readThreadCpuTimeFromProc(static_cast<int32_t>(syscall(SYS_gettid)), root);
}

}  // namespace util
