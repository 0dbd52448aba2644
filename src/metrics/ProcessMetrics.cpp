/*
 * Runs the platform-independent part of collecting processes. A pass in collect holds the mutex,
 * empties the process table and calls the virtual update, whose override feeds records back
 * through addProcess; there a record is matched against the patterns and stored by pid, and the
 * finished table moves through the snapshot to the caller. setProcessPattern swaps in a new
 * pattern set, its list and a new generation under the same mutex, so the patterns stay constant
 * during a pass. addProcess and resetSnapshot take no lock themselves and rely on a caller that
 * holds it.
 */
#include "metrics/ProcessMetrics.h"

#include <stdarg.h>

#include <exception>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "metrics/MetricServices.h"
#include "metrics/ProcessMetricsImpl.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/SimpleStringCacheWriter.h"
#include "util/TimeProvider.h"

namespace util {

namespace {

// Releases a mutex taken with tryLock; an error while unlocking is dropped.
class HeldMutex {
public:
    explicit HeldMutex(Mutex& mutex) : m_mutex(mutex) {}
    ~HeldMutex() {
        try {
            m_mutex.unlock();
        } catch (const std::exception&) {
            // nothing the caller could do
        }
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    Mutex& m_mutex;
};

// The patterns of range (in its order) that match anywhere inside text go into result, which is replaced by
// a new set of 16 buckets; no set is made when none matches and result is already empty.
template <typename Range>
bool matchRange(const String& text, const Range& patterns, Set<String>& result) {
    bool matched = false;
    for (const String& pattern : patterns) {
        if (String::matchesWildcard(text.c_str(), text.length(), pattern.c_str(), pattern.length(), false,
                                    true)) {
            // The first hit swaps in the fresh set and later hits add to it, so result holds only
            // matches of this text.
            if (!matched) {
                Set<String> fresh(ProcessMetrics::kBuckets);
                result.swap(fresh);
                matched = true;
            }
            result.add(pattern);
        }
    }
    // Without a hit, the leftovers of an earlier text still have to go. The bucket count is
    // compared too because addProcess swaps sets with records, so result may come in with another
    // size.
    if (!matched && (!result.isEmpty() || result.bucketCount() != ProcessMetrics::kBuckets)) {
        Set<String> fresh(ProcessMetrics::kBuckets);
        result.swap(fresh);
    }
    return matched;
}

// The elements of an ArrayList as a range.
struct ListRange {
    const ArrayList<String>& list;
    struct Iterator {
        const ArrayList<String>* list;
        int index;
        const String& operator*() const { return list->get(index); }
        Iterator& operator++() {
            ++index;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return index != other.index; }
    };
    Iterator begin() const { return Iterator{&list, 0}; }
    Iterator end() const { return Iterator{&list, list.size()}; }
};

}  // namespace

// ---- snapshot

ProcessMetrics::Snapshot::Snapshot() : m_timestamp(0), m_processPatternString(), m_processInfo() {}

ProcessMetrics::Snapshot::~Snapshot() = default;

String ProcessMetrics::Snapshot::toString() const {
    const String info = m_processInfo.toString();
    String text;
    text.format("{ Timestamp: %llu, ProcessPatternString: %s, ProcessInfo: %s }",
                static_cast<unsigned long long>(m_timestamp), m_processPatternString.c_str(), info.c_str());
    return text;
}

// ---- process metrics

ProcessMetrics* ProcessMetrics::create(const Services& services) {
    return new ProcessMetricsImpl(services);
}

ProcessMetrics* ProcessMetrics::create(agent::BaseAgent* agent) {
    return create(servicesOfAgent<Services>(agent));
}

// The mutex and the text cache are built on the pool, so it is declared before them and destroyed
// after them. The generation starts at 1, which leaves 0 as a value that no pattern set has.
ProcessMetrics::ProcessMetrics(const Services& services, bool available)
    : m_services(services),
      m_pool(services.pool, "ProcessMetrics"),
      m_mutex(m_pool.get()),
      m_stringCache(new MetricTextCache(m_pool.get())),
      m_available(available),
      m_patterns(kBuckets),
      m_patternList(),
      m_patternGeneration(1),
      m_scratch(kBuckets),
      m_processes(kBuckets),
      m_snapshot() {
    if (m_services.root.isEmpty()) {
        m_services.root = "/";
    }
    if (!m_available && m_services.log != nullptr && m_services.log->isLoggable(Log::kInfo)) {
        m_services.log->log(
            Log::kInfo, "ProcessMetrics: Implementation of platform specific process metrics not available!");
    }
}

ProcessMetrics::~ProcessMetrics() {
    m_services.agent = nullptr;
}

void ProcessMetrics::stop() {}

void ProcessMetrics::completeProcessInfo(ProcessInfo&) {}

// collect gets here only when a subclass reports itself as available without overriding this; the
// text then becomes the error of the metric.
bool ProcessMetrics::update(String& errorText) {
    errorText = kNotImplemented;
    return false;
}

const agent::Configuration* ProcessMetrics::getConfiguration() const {
    return configurationOf(m_services);
}

bool ProcessMetrics::isDebugEnabled() const {
    const agent::Configuration* configuration = getConfiguration();
    if (configuration == nullptr) {
        return false;
    }
    const agent::DebugFlags* flags = configuration->getDebugFlags();
    return flags != nullptr && flags->debugProcessMetricsNative.get();
}

// The tests here save the formatting, not the building of the arguments; callers that need a
// toString for the line therefore ask isDebugEnabled first.
void ProcessMetrics::debug(int32_t level, const char* format, ...) const {
    Log* log = m_services.log;
    if (log == nullptr || !isDebugEnabled() || !log->isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(level, format, args);
    va_end(args);
}

bool ProcessMetrics::setProcessPattern(const String& text) {
    if (!m_available) {
        return false;
    }
    Log* log = m_services.log;
    // Waits 5000000 microseconds, that is 5 seconds, by default. Any result but kAcquired counts
    // as a refusal, and nothing has been changed by then.
    if (m_mutex.tryLock(m_services.patternLockWaitMicros) != Mutex::kAcquired) {
        if (log != nullptr && log->isLoggable(Log::kWarning)) {
            log->log(Log::kWarning,
                     "ProcessMetrics: Unable to acquire mutex - applying new pattern is ignored! (Collecting "
                     "process metrics took too long or  is blocked?)");
        }
        return false;
    }
    HeldMutex held(m_mutex);
    try {
        // Built aside and swapped in, so that a failure leaves the patterns in force untouched.
        Set<String> patterns;
        parsePattern(text, patterns);
        ArrayList<String> list(patterns.size());
        for (const String& pattern : patterns) {
            list.add(pattern);
        }
        m_patterns.swap(patterns);
        m_patternList = std::move(list);
        m_snapshot.m_processPatternString = text;
        // Readers skip processes that failed to match under an unchanged generation, so it has to
        // move with each new pattern set, even for an identical text. It wraps from 4294967295 to
        // 1, never to 0.
        m_patternGeneration = m_patternGeneration == UINT32_MAX ? 1 : m_patternGeneration + 1;
    } catch (const std::exception& e) {
        if (log != nullptr && log->isLoggable(Log::kWarning)) {
            log->logFormatted(Log::kWarning, "ProcessMetrics: Exception parsing process filter pattern: %s",
                              e.what());
        }
        return false;
    }
    logPattern(text);
    return true;
}

void ProcessMetrics::logPattern(const String& text) {
    Log* log = m_services.log;
    if (log == nullptr || !log->isLoggable(Log::kInfo)) {
        return;
    }
    try {
        // The parsed set decides, not the text: a text such as ' ; ;' is not empty but yields no
        // pattern, and is logged as not set.
        if (m_patterns.isEmpty()) {
            log->logAligned(Log::kInfo, 30, "Process metrics pattern", "%s", "not set");
        } else {
            log->logAligned(Log::kInfo, 30, "Process metrics pattern", "'%s'", text.c_str());
        }
    } catch (const std::exception&) {
        // the patterns are in force; only their settings line is missing
    }
}

bool ProcessMetrics::hasPattern() {
    if (!m_available) {
        return false;
    }
    // collect calls this with the mutex already held, which works only because the mutex is
    // re-entrant.
    AutoLock<Mutex> lock(m_mutex);
    return !m_patterns.isEmpty();
}

// Timestamp and pattern text survive the reset, so a pass without patterns still reports the ticks
// of the last pass that ran the reader. The old table's entries are freed when the local one goes
// out of scope.
void ProcessMetrics::resetSnapshot() {
    ProcessTable empty(kBuckets);
    m_processes.swap(empty);
    m_snapshot.m_processInfo.reset();
}

void ProcessMetrics::collect(Snapshot& out) {
    AutoLock<Mutex> lock(m_mutex);
    if (m_available) {
        resetSnapshot();
    }
    if (hasPattern()) {
        m_snapshot.m_timestamp = m_services.timeProvider != nullptr
                                     ? static_cast<uint64_t>(m_services.timeProvider->getTicks())
                                     : 0;
        String errorText;
        if (update(errorText)) {
            // The table is rebuilt by every pass: the metric takes its entries over instead of a copy.
            m_snapshot.m_processInfo.calculateFrom(m_processes);
            Log* log = m_services.log;
            if (log != nullptr && isDebugEnabled() && log->isLoggable(Log::kFine)) {
                const String text = m_snapshot.toString();
                log->logFormatted(Log::kFine, "Sending ProcessMetrics: %s", text.c_str());
            }
        } else {
            m_snapshot.m_processInfo.setError(errorText);
            Log* log = m_services.log;
            if (log != nullptr && log->isLoggable(Log::kWarning)) {
                log->logFormatted(Log::kWarning,
                                  "ProcessMetrics: Error in collecting process count metric: '%s'",
                                  errorText.c_str());
            }
        }
    }
    out.m_timestamp = m_snapshot.m_timestamp;
    out.m_processPatternString = m_snapshot.m_processPatternString;
    // The swap leaves in the snapshot whatever metric out brought along; that is harmless only
    // because the next pass resets it before use.
    if (m_available) {
        // Every pass starts with resetSnapshot: the caller takes the metric over instead of a copy.
        out.m_processInfo.swap(m_snapshot.m_processInfo);
    } else {
        // Without a reader no pass resets the metric, so it has to stay in place for the next call
        // and is copied.
        out.m_processInfo = m_snapshot.m_processInfo;
    }
}

bool ProcessMetrics::addProcess(ProcessInfo& record) {
    completeProcessInfo(record);
    if (record.m_pid < 0) {
        if (isDebugEnabled()) {
            const String text = record.toString();
            debug(Log::kDebug, "Process ignored - invalid PID: %s", text.c_str());
        }
        return false;
    }
    // The record keeps the patterns its command line matched, or else those its name matched; it is stored
    // once either matched.
    const bool byName = matchInto(record.m_name, m_scratch);
    // Swapping hands the matches over without a copy. The scratch set receives the record's former
    // set, which the next matchInto replaces.
    if (byName) {
        record.m_matchedPatterns.swap(m_scratch);
    }
    // A match here replaces the one by name, it does not add to it. With the patterns java and
    // tomcat, the name 'java' and the command line 'run tomcat', the record ends up with tomcat
    // alone.
    const bool byCommandLine = matchInto(record.m_commandLine, m_scratch);
    if (byCommandLine) {
        record.m_matchedPatterns.swap(m_scratch);
    }
    if (byName || byCommandLine) {
        m_processes.put(record.m_pid, record);
    }
    if (isDebugEnabled()) {
        const String text = record.toString();
        debug(Log::kDebug, "Process found: %s", text.c_str());
    }
    return byName || byCommandLine;
}

bool ProcessMetrics::matchInto(const String& text, Set<String>& result) {
    return matchRange(text, ListRange{m_patternList}, result);
}

// The text 'java; ;tomcat;java' splits into four pieces, of which the blank one is dropped and the
// second java is absorbed by the set, leaving two patterns. The caller's set changes only at the
// final swap.
void ProcessMetrics::parsePattern(const String& text, Set<String>& patterns) {
    Set<String> parsed(kBuckets);
    if (!text.isEmpty()) {
        ArrayList<String> pieces;
        text.split(';', true, pieces);
        for (int i = 0; i < pieces.size(); ++i) {
            if (!pieces.get(i).isEmpty()) {
                parsed.add(pieces.get(i));
            }
        }
    }
    patterns.swap(parsed);
}

bool ProcessMetrics::matchPatterns(const String& text, const Set<String>& patterns, Set<String>& result) {
    return matchRange(text, patterns, result);
}

}  // namespace util
