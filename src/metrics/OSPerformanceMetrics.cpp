/*
 * Measures CPU time, CPU usage and memory of a process and packs the subscribed counters into a
 * byte buffer. setSubscriptions stores which counters are wanted; OSPerformanceMetricsCommon then
 * runs the needed measuring steps, writes the values in ascending counter order and marks in a bit
 * set which ones it wrote. Usage is a difference between two collections, so m_previousCpuTime and
 * m_previousMonotonic carry over from call to call, starting from the base that initRealTimeBase
 * sets in the constructor. Clocks and system figures come from replaceable sources, and m_lock
 * guards the subscriptions and the carried state during a collection.
 */
#include "metrics/OSPerformanceMetrics.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "metrics/KernelFile.h"
#include "metrics/ProcessCpuTimes.h"
#include "util/AutoLock.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/RootedPath.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

using Guard = AutoLock<Mutex>;

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kNanosPerMicro = 1000;
constexpr int64_t kNanosPerSecond = 1000000000;
// Fields of /proc/<pid>/stat (1-based): utime, stime, rss.
constexpr int32_t kUserTimeField = 14;
constexpr int32_t kSystemTimeField = 15;
constexpr int32_t kResidentPagesField = 24;
// One stat line; the kernel's is a few hundred bytes.
constexpr int32_t kStatBufferSize = 4096;

// Widths of the counters' values; 0: the counter has none.
constexpr int32_t kCounterWidths[OSPerformanceMetrics::kCounterCount] = {8, 8, 4, 8, 8, 8, 8, 8, 4, 4,
                                                                         8, 8, 8, 4, 4, 0, 0, 4, 8};

// C++ division truncates toward zero: -1500000 / 1000000 gives -1, while the floor is -2. Rounding
// down keeps the microseconds left over in getRealTime between 0 and 999999 for times before 1970
// too.
int64_t floorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        // A sum overflows only when both operands have the same sign, so the sign of a tells which
        // end was passed.
        return a > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}

// A /proc count: decimal digits only, within int64.
bool parseCount(const char* text, int64_t& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    int64_t result = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || __builtin_mul_overflow(result, 10, &result) ||
            __builtin_add_overflow(result, *c - '0', &result)) {
            return false;
        }
    }
    // Written only on success; after bad text such as "-5" or "12a" the caller's value is
    // unchanged.
    value = result;
    return true;
}

// A non-negative product that fits int64.
bool checkedProduct(uint64_t a, uint64_t b, int64_t& out) {
    uint64_t product;
    // The product may fit uint64 and still exceed int64, hence the second test. out is untouched
    // on failure.
    if (__builtin_mul_overflow(a, b, &product) || product > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    out = static_cast<int64_t>(product);
    return true;
}

// A double as int64: truncated toward zero, NaN as 0, values beyond the range as its ends.
int64_t clampToInt64(double value) {
    // NaN is the one value that is not equal to itself.
    if (!(value == value)) {
        return 0;
    }
    // As a double this constant is 2^63, one more than INT64_MAX. The comparison therefore has to
    // include equality, because casting 2^63 to int64 is undefined.
    if (value >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (value <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

// Writes the low width bytes, highest first: 258 in four bytes becomes 00 00 01 02, and -1 becomes
// FF FF FF FF. A value wider than the field loses its upper bytes.
void storeBigEndian(uint8_t* at, int64_t value, int32_t width) {
    const uint64_t bits = static_cast<uint64_t>(value);
    for (int32_t i = 0; i < width; ++i) {
        at[i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
    }
}

template <typename Function>
void keepOrDefault(Function& source, const Function& fallback) {
    if (!source) {
        source = fallback;
    }
}

int64_t systemMonotonicNanos() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

int64_t systemWallMicros() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * kMicrosPerSecond + now.tv_usec;
}

}  // namespace

// ---- Sources

OSPerformanceMetrics::Sources OSPerformanceMetrics::Sources::system() {
    Sources sources;
    sources.monotonicNanos = systemMonotonicNanos;
    sources.wallMicros = systemWallMicros;
    sources.processTicks = [](uint64_t& user, uint64_t& system) {
        return ProcessCpuTimes::readTicks(user, system);
    };
    sources.ticksPerSecond = [] { return ProcessCpuTimes::ticksPerSecond(); };
    // sysconf gives -1 on failure, which getOnlineCpuCount turns into "not available".
    sources.onlineCpus = [] { return static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN)); };
    sources.systemInfo = [](struct sysinfo& info) { return ::sysinfo(&info); };
    sources.pageSize = [] { return static_cast<int64_t>(getpagesize()); };
    return sources;
}

// ---- OSPerformanceMetrics

OSPerformanceMetrics::OSPerformanceMetrics(agent::BaseAgent* agent, int32_t pid)
    : OSPerformanceMetrics(agent, pid, Sources::system()) {}

OSPerformanceMetrics::OSPerformanceMetrics(agent::BaseAgent* agent, int32_t pid, const Sources& sources)
    : m_agent(agent),
      m_pool(nullptr, String("")),
      m_pid(pid),
      m_sources(sources),
      m_subscriptions(),
      m_lock(m_pool.get(), kMutexName),
      m_previousCpuTime(0),
      m_previousMonotonic(0),
      m_baseSecond(0) {
    // Sources a test left out are the system's.
    const Sources system = Sources::system();
    // The other methods call the sources without testing them, so none may stay empty.
    keepOrDefault(m_sources.monotonicNanos, system.monotonicNanos);
    keepOrDefault(m_sources.wallMicros, system.wallMicros);
    keepOrDefault(m_sources.processTicks, system.processTicks);
    keepOrDefault(m_sources.ticksPerSecond, system.ticksPerSecond);
    keepOrDefault(m_sources.onlineCpus, system.onlineCpus);
    keepOrDefault(m_sources.systemInfo, system.systemInfo);
    keepOrDefault(m_sources.pageSize, system.pageSize);
    // Has to come last: it already calls the clock and tick sources and builds the state for the
    // first usage.
    initRealTimeBase();
}

OSPerformanceMetrics::~OSPerformanceMetrics() = default;

int32_t OSPerformanceMetrics::counterWidth(int32_t counter) {
    // 0 also stands for an unknown counter, and the append step of a collection writes nothing for
    // that width.
    return counter >= 0 && counter < kCounterCount ? kCounterWidths[counter] : 0;
}

// Looked up on each call and not stored, because the agent may receive its configuration after
// this object is made. Null when there is no agent, no configuration or no flags, which the
// callers take as "debug off".
const agent::DebugFlags* OSPerformanceMetrics::debugFlags() const {
    const agent::Configuration* configuration = m_agent != nullptr ? m_agent->getConfiguration() : nullptr;
    return configuration != nullptr ? configuration->getDebugFlags() : nullptr;
}

bool OSPerformanceMetrics::isDebugEnabled() const {
    const agent::DebugFlags* flags = debugFlags();
    return flags != nullptr && flags->debugOsPerformanceCountersNative.get();
}

bool OSPerformanceMetrics::isAixDebugEnabled() const {
    const agent::DebugFlags* flags = debugFlags();
    return flags != nullptr && flags->debugAIXProcessMetricsNative.get();
}

Log* OSPerformanceMetrics::getLog() const {
    return m_agent != nullptr ? m_agent->getLog() : nullptr;
}

void OSPerformanceMetrics::debug(const char* format, ...) const {
    Log* log = getLog();
    if (log == nullptr || !isDebugEnabled() || !log->isLoggable(Log::kDebug)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(Log::kDebug, format, args);
    va_end(args);
}

bool OSPerformanceMetrics::isSubscribed(int32_t counter) {
    // The set can be replaced and freed by setSubscriptions at any time, so it must not be read
    // without the lock.
    Guard guard(m_lock);
    return m_subscriptions != nullptr && counter >= 0 && counter < m_subscriptions->size() &&
           m_subscriptions->isSet(counter);
}

// Takes ownership of subscriptions, also when it fails. Null removes all subscriptions, and a set
// with more than kMaxSubscriptionBits is cut to that size.
void OSPerformanceMetrics::setSubscriptions(Bitset* subscriptions) noexcept {
    try {
        std::unique_ptr<Bitset> owned(subscriptions);
        if (owned != nullptr && owned->size() > kMaxSubscriptionBits) {
            owned.reset(new Bitset(kMaxSubscriptionBits, owned->getData()));
        }
        // The lock is taken after the possible allocation, so it is held just for the exchange,
        // and an exception before this point leaves the old set in place.
        Guard guard(m_lock);
        m_subscriptions = std::move(owned);
    } catch (const std::exception& e) {
        // The previous subscriptions stay in force.
        try {
            // Logging may throw as well, and an exception that left this noexcept function would
            // end the process, hence the inner try.
            Log* log = getLog();
            if (log != nullptr && log->isLoggable(Log::kWarning)) {
                log->logFormatted(Log::kWarning, "Error setting subscribed process performance measures: %s",
                                  e.what());
            }
        } catch (...) {
        }
    } catch (...) {
    }
}

// Splits the stat line in place and returns the number of fields, or -1 when the file cannot be
// read. The entries of fields point into buffer, so they are valid only as long as it is. Field n
// of the file is fields[n - 1]: "42 (my (x) app) S 1" gives "42", "my (x) app", "S" and "1".
int32_t OSPerformanceMetrics::readStatFields(char* buffer, int32_t size, const char** fields,
                                             int32_t maxFields) const {
    const String name = m_pid == 0 ? String("self") : String::valueOf(m_pid);
    String relative("/proc/");
    relative.append(name).append("/stat");
    // Non-blocking, and nothing but a regular file: a FIFO or a device planted at the path must not stall
    // the timer thread.
    KernelFile file(rootedPath(m_sources.root, relative.c_str()).c_str());
    struct stat info;
    if (!file.isOpen() || fstat(file.getDescriptor(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    int32_t length = 0;
    // A read may return less than asked for, so it repeats until the end of the file or until only
    // the terminator's byte is left.
    while (length < size - 1) {
        const long n = KernelFile::readSome(file.getDescriptor(), buffer + length,
                                            static_cast<size_t>(size - 1 - length));
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<int32_t>(n);
    }
    buffer[length] = '\0';
    // A NUL among the bytes would end the string functions below too early and make a partial line
    // look complete.
    if (std::memchr(buffer, '\0', static_cast<size_t>(length)) != nullptr) {
        return -1;
    }
    // "pid (name) state ...": the name may hold blanks and parentheses, so it ends at the last ')'.
    int32_t count = 0;
    // Without a pair of parentheses the whole line is split at blanks from its start.
    char* rest = buffer;
    char* open = std::strchr(buffer, '(');
    char* close = std::strrchr(buffer, ')');
    if (open != nullptr && close != nullptr && open < close) {
        *open = '\0';
        *close = '\0';
        char* state = nullptr;
        // The terminator just written over '(' ends this part, so the tokenizer sees only what
        // stands before the name.
        const char* pid = strtok_r(buffer, " \t\n\r", &state);
        if (count < maxFields) {
            // An empty text stands in for a missing pid, so that the later fields keep their
            // positions.
            fields[count++] = pid != nullptr ? pid : "";
        }
        if (count < maxFields) {
            fields[count++] = open + 1;
        }
        rest = close + 1;
    }
    char* state = nullptr;
    for (char* token = strtok_r(rest, " \t\n\r", &state); token != nullptr && count < maxFields;
         token = strtok_r(nullptr, " \t\n\r", &state)) {
        fields[count++] = token;
    }
    return count;
}

// Places the base second at the current wall time less the CPU time used so far, rounded down to a
// second. At wall time 1000.7 s with 2.5 s of CPU time this is 998.2 s, so the base is 998 and
// getRealTime starts at 2.7 s. If the stat file gives no usable times, the CPU time counts as 0
// and the base is the current second.
void OSPerformanceMetrics::initRealTimeBase() {
    int64_t cpu = 0;
    char buffer[kStatBufferSize];
    // Large enough for the fields up to stime; the splitting stops there, and the count test below
    // makes sure that both times were really found.
    const char* fields[kSystemTimeField];
    if (readStatFields(buffer, sizeof buffer, fields, kSystemTimeField) >= kSystemTimeField) {
        int64_t user = 0;
        int64_t system = 0;
        if (parseCount(fields[kUserTimeField - 1], user) &&
            parseCount(fields[kSystemTimeField - 1], system)) {
            const int64_t ticks = m_sources.ticksPerSecond();
            cpu = saturatingAdd(ProcessCpuTimes::ticksToNanos(static_cast<uint64_t>(user), ticks),
                                ProcessCpuTimes::ticksToNanos(static_cast<uint64_t>(system), ticks));
        }
    }
    m_baseSecond = floorDivide(m_sources.wallMicros() - cpu / kNanosPerMicro, kMicrosPerSecond);
    // The first usage covers the time since the base second, measured on the monotonic clock from here on.
    m_previousMonotonic = m_sources.monotonicNanos() - getRealTime();
}

// Nanoseconds of wall time since the base second: with base 998 and 1000.7 s now, 2 x 1000000000 +
// 700000 x 1000 = 2700000000. It follows changes of the system clock, which is why usage is
// measured on the monotonic clock instead.
int64_t OSPerformanceMetrics::getRealTime() const {
    const int64_t now = m_sources.wallMicros();
    const int64_t second = floorDivide(now, kMicrosPerSecond);
    return (second - m_baseSecond) * kNanosPerSecond + (now - second * kMicrosPerSecond) * kNanosPerMicro;
}

bool OSPerformanceMetrics::getOnlineCpuCount(int32_t& count) const {
    const int64_t online = m_sources.onlineCpus();
    // The count is 0 exactly when the result is false, so a caller that got true can divide by it.
    count = online > 0 && online <= INT32_MAX ? static_cast<int32_t>(online) : 0;
    return count > 0;
}

// Gives user and system CPU time and the real time, all in nanoseconds. On failure the outputs
// keep their previous values.
bool OSPerformanceMetrics::getProcessTimes(int64_t& user, int64_t& system, int64_t& real) {
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    if (!m_sources.processTicks(userTicks, systemTicks)) {
        debug("Process times: times() failed");
        return false;
    }
    const int64_t ticks = m_sources.ticksPerSecond();
    user = ProcessCpuTimes::ticksToNanos(userTicks, ticks);
    system = ProcessCpuTimes::ticksToNanos(systemTicks, ticks);
    real = getRealTime();
    debug("Process times (raw): _SC_CLK_TCK=%lld tms_utime=%lld tms_stime=%lld",
          static_cast<long long>(ticks), static_cast<long long>(userTicks),
          static_cast<long long>(systemTicks));
    debug("Process times: user=%lld system=%lld real=%lld", static_cast<long long>(user),
          static_cast<long long>(system), static_cast<long long>(real));
    return true;
}

// Resident memory is pages times page size: 2500 pages of 4096 bytes are 10240000 bytes. memory
// may already be set when the system figures fail and the result is false, so the outputs count
// only after true.
bool OSPerformanceMetrics::getMemoryValues(int64_t& memory, int64_t& total, int64_t& used) {
    char buffer[kStatBufferSize];
    const char* fields[kResidentPagesField];
    int64_t pages = 0;
    const int64_t pageSize = m_sources.pageSize();
    // The order matters: the resident field may be read only after the count has shown that it
    // exists, and the casts to unsigned rely on parseCount having refused a sign.
    if (readStatFields(buffer, sizeof buffer, fields, kResidentPagesField) < kResidentPagesField ||
        !parseCount(fields[kResidentPagesField - 1], pages) || pageSize <= 0 ||
        !checkedProduct(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize), memory)) {
        debug("%s: failed to read process memory data for process %d", "getMemoryValues", m_pid);
        return false;
    }
    debug("Process memory: %lldbytes", static_cast<long long>(memory));
    struct sysinfo info;
    std::memset(&info, 0, sizeof info);
    if (m_sources.systemInfo(info) != 0) {
        debug("%s: failed to read system memory data", "getMemoryValues");
        return false;
    }
    // The sizes count in units of mem_unit bytes (0 from kernels that count in bytes).
    const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    const uint64_t totalUnits = info.totalram;
    // Avoids a wrapped difference if more memory is given as free than as total.
    const uint64_t usedUnits = info.totalram > info.freeram ? info.totalram - info.freeram : 0;
    if (!checkedProduct(totalUnits, unit, total) || !checkedProduct(usedUnits, unit, used)) {
        debug("%s: failed to read system memory data", "getMemoryValues");
        return false;
    }
    return true;
}

// The false result keeps counter 2 out of the buffer and the mask even when it is subscribed. The
// readers for counters 3 to 9, 13 and 14 below act alike for theirs.
bool OSPerformanceMetrics::readCounter2(int32_t&) {
    return false;
}

bool OSPerformanceMetrics::readCounters3To6(int64_t&, int64_t&, int64_t&, int64_t&) {
    return false;
}

bool OSPerformanceMetrics::readCounter7(int64_t&) {
    return false;
}

bool OSPerformanceMetrics::readCounter8(int32_t&) {
    return false;
}

bool OSPerformanceMetrics::readCounters9To14(int32_t&, int32_t&, int32_t&) {
    return false;
}

// Values stand in the buffer without gaps or tags, so a reader needs reported and the widths to
// take them apart: counters 1 and 17 together fill 8 + 4 = 12 bytes. timestamp is set in all
// cases; without subscriptions or buffer space, written is 0 and reported is null.
void OSPerformanceMetrics::OSPerformanceMetricsCommon(int64_t& timestamp, uint8_t* buffer, int32_t size,
                                                      int32_t& written, std::unique_ptr<Bitset>& reported) {
    // Held to the end, because subscribed refers to the set that setSubscriptions could otherwise
    // replace, and because the previous CPU and clock values are read and updated here.
    Guard guard(m_lock);
    TimeProvider* provider = m_agent != nullptr ? m_agent->getTimeProvider() : nullptr;
    timestamp = provider != nullptr ? provider->getTicks() : 0;
    written = 0;
    if (m_subscriptions == nullptr || m_subscriptions->size() == 0 || buffer == nullptr || size <= 0) {
        reported.reset();
        return;
    }
    const Bitset& subscribed = *m_subscriptions;
    // The caller's set is reused if it is large enough, after its bits from an earlier collection
    // are cleared.
    if (reported != nullptr && reported->size() >= subscribed.size()) {
        reported->clear();
    } else {
        reported.reset();
        reported.reset(new Bitset(subscribed.size()));
    }
    auto any = [&subscribed](std::initializer_list<int32_t> counters) {
        for (int32_t counter : counters) {
            if (subscribed.isSet(counter)) {
                return true;
            }
        }
        return false;
    };

    // Values of every counter; available[c]: its step ran and succeeded.
    int64_t values[kCounterCount] = {};
    bool available[kCounterCount] = {};
    int64_t monotonic = 0;
    // These five counters come from one reading of the process times, so they agree with each
    // other within a collection.
    if (any({0, 12, 11, 10, 18})) {
        int64_t user = 0;
        int64_t system = 0;
        int64_t real = 0;
        const bool read = getProcessTimes(user, system, real);
        // Read right after the process times, so that CPU time and interval end at nearly the same
        // moment.
        monotonic = m_sources.monotonicNanos();
        values[10] = user;
        values[11] = system;
        values[12] = real;
        values[18] = saturatingAdd(user, system);
        available[0] = available[10] = available[11] = available[12] = available[18] = read;
    }
    if (any({1})) {
        int64_t total = 0;
        int64_t used = 0;
        // The system totals are not reported, but a failure to read them makes counter 1
        // unavailable as well.
        available[1] = getMemoryValues(values[1], total, used);
    }
    if (any({2})) {
        int32_t value = 0;
        available[2] = readCounter2(value);
        values[2] = value;
    }
    if (any({3, 4, 5, 6})) {
        available[3] = available[4] = available[5] = available[6] =
            readCounters3To6(values[3], values[4], values[5], values[6]);
    }
    if (any({7})) {
        available[7] = readCounter7(values[7]);
    }
    if (any({8})) {
        int32_t value = 0;
        available[8] = readCounter8(value);
        values[8] = value;
    }
    if (any({9, 13, 14})) {
        int32_t value9 = 0;
        int32_t value13 = 0;
        int32_t value14 = 0;
        available[9] = available[13] = available[14] = readCounters9To14(value9, value13, value14);
        values[9] = value9;
        values[13] = value13;
        values[14] = value14;
    }
    int32_t cpus = 0;
    // Counter 0 needs the count too, to spread the usage over the CPUs.
    if (any({17, 0})) {
        available[17] = getOnlineCpuCount(cpus);
        values[17] = cpus;
    }

    // Appends a value when it fits (its bit is set only then, so that mask and values agree).
    auto append = [&](int32_t counter, int64_t value) {
        const int32_t width = counterWidth(counter);
        // With 10 bytes of space, counter 1 takes 8 and counter 17, which needs 4, is left out. A
        // later, narrower counter may still fit, so the collection goes on.
        if (width == 0 || size - written < width) {
            return;
        }
        storeBigEndian(buffer + written, value, width);
        written += width;
        reported->set(counter);
    };

    // Counter 0: the usage since its previous computation, over the monotonic interval (a clock that did not
    // advance gives no usage for this collection).
    const int64_t interval = monotonic - m_previousMonotonic;
    if (subscribed.isSet(0) && available[0] && interval > 0) {
        const int64_t cpuTime = values[18];
        // 0.5 s of CPU time within 1 s gives 50, and on 4 CPUs 12.5 after the division below. The
        // conversion before the subtraction rules out an integer overflow.
        long double usage =
            (static_cast<long double>(cpuTime) - static_cast<long double>(m_previousCpuTime)) * 100.0L /
            static_cast<long double>(interval);
        // Without a CPU count the usage stays undivided, in percent of a single CPU.
        if (available[17]) {
            usage = usage / cpus;
        } else if (isAixDebugEnabled() && getLog() != nullptr && getLog()->isLoggable(Log::kInfo)) {
            getLog()->log(Log::kInfo, "OSPerformanceMetricsCommon: receivedOnlineCpuCount == 0!");
        }
        double percent = static_cast<double>(usage);
        // Moved forward only when a usage was computed. After a skipped collection the next usage
        // covers the longer interval from the older values.
        m_previousCpuTime = cpuTime;
        m_previousMonotonic = monotonic;
        // Written as a negation so that NaN is caught along with negative values, which appear
        // when the CPU time is lower than before.
        if (!(percent >= 0)) {
            percent = 0;
        }
        debug("OSPC[%d] = %f", 0, percent);
        // Sent in thousandths of a percent: 12.5 becomes 12500.
        append(0, clampToInt64(percent * 1000.0));
    } else if (isAixDebugEnabled() && getLog() != nullptr && getLog()->isLoggable(Log::kInfo)) {
        getLog()->logFormatted(Log::kInfo,
                               "OSPerformanceMetricsCommon: getNumberOfPhysicalCPUs failed! %d, %d, %d",
                               subscribed.isSet(0) ? 1 : 0, available[0] ? 1 : 0, interval > 0 ? 1 : 0);
    }

    // Starts at 1 because counter 0 is already written. The ascending order has to stay, as it is
    // what ties the values to the bits of the mask.
    for (int32_t counter = 1; counter < kCounterCount; ++counter) {
        if (!subscribed.isSet(counter) || !available[counter]) {
            continue;
        }
        debug("OSPC[%d] = %lld", counter, static_cast<long long>(values[counter]));
        append(counter, values[counter]);
    }
}

}  // namespace util
