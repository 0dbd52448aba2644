#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <memory>

#include "metrics/MetricTextCache.h"
#include "metrics/ProcessInfo.h"
#include "metrics/ProcessMetricBase.h"
#include "metrics/ProcessMetricInfo.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/Mutex.h"
#include "util/Set.h"
#include "util/String.h"

namespace agent {
class BaseAgent;
class Configuration;
}  // namespace agent

namespace util {

class Log;
class TimeProvider;

// The platform-independent half of the process metrics. It keeps the process patterns the Collector sends
// (property "processmetrics.pattern"), runs one collection pass whenever the process metric event asks for
// one, lets the platform reader (update, overridden by ProcessMetricsImpl on Linux) hand over every process
// of the host, keeps the processes whose name or command line matches a pattern in its process table and
// turns the table into a process-information metric inside a snapshot that the caller receives as a copy.
//
// Pattern text: patterns separated by ';', each trimmed, empty ones dropped, duplicates counted once. A
// pattern is a case-sensitive wildcard ('*' any run, '?' one character, no escape) that matches anywhere
// inside a text. An empty pattern set switches the process metrics off.
//
// Threads: patterns arrive on the controller thread (setProcessPattern), passes run on the timer thread
// (collect). The re-entrant mutex guards patterns, process table and snapshot; a pass holds it for its whole
// length, so a new pattern waits for it at most patternLockWaitMicros and is refused after that.
class ProcessMetrics {
public:
    // How long a new pattern waits for a running pass.
    static constexpr int64_t kDefaultPatternLockWaitMicros = 5000000;
    static constexpr uint32_t kBuckets = 16;
    static constexpr const char* kNotImplemented =
        "Process metrics not implemented for current architecture!";

    // What the process metrics take from their agent. None of the pointers is owned; any may be null in
    // tests (a top-level pool, no log lines, no debug flags, timestamps 0).
    struct Services {
        // The owning agent, when there is one: its configuration is asked for at each use (it arrives after
        // the metrics are made); configuration below is then not used.
        agent::BaseAgent* agent = nullptr;
        apr_pool_t* pool = nullptr;                           // parent of the metrics' own pool
        Log* log = nullptr;                                   // debug, fine, info and warning lines
        TimeProvider* timeProvider = nullptr;                 // ticks of each pass
        const agent::Configuration* configuration = nullptr;  // debug flags
        // The platform reader looks every file up below this root; the texts it reports stay unprefixed.
        String root = String("/");
        int64_t patternLockWaitMicros = kDefaultPatternLockWaitMicros;
    };

    // The result of one pass, copied whole to the caller.
    class Snapshot {
    public:
        // Timestamp 0, no pattern text, a metric that says "Process metric 'info' not supported!".
        Snapshot();
        Snapshot(const Snapshot& other) = default;
        Snapshot& operator=(const Snapshot& other) = default;
        ~Snapshot();

        // "{ Timestamp: %llu, ProcessPatternString: %s, ProcessInfo: %s }" for debug lines.
        String toString() const;

        // Ticks of the time provider at the start of the last pass that ran the reader; 0 before the first.
        uint64_t m_timestamp;
        // The pattern text last applied, exactly as received.
        String m_processPatternString;
        // The table of matching processes, or an error text with the error flag set.
        ProcessMetricInfo m_processInfo;
    };

    // The platform's process metrics: on Linux a ProcessMetricsImpl, available.
    static ProcessMetrics* create(const Services& services);
    // The same for the agent: its pool, log, time provider and (when it has one) configuration.
    static ProcessMetrics* create(agent::BaseAgent* agent);

    // Without a reader (available false) patterns are never applied and no pass reads anything; an info
    // line says so.
    ProcessMetrics(const Services& services, bool available);
    virtual ~ProcessMetrics();
    ProcessMetrics(const ProcessMetrics&) = delete;
    ProcessMetrics& operator=(const ProcessMetrics&) = delete;

    // Does nothing; called when the agent stops its metrics.
    virtual void stop();
    // Platform hook run on every record before it is matched; does nothing here.
    virtual void completeProcessInfo(ProcessInfo& record);
    // The platform reader: calls addProcess for every process of the host and returns true, or sets
    // errorText and returns false. Here: "Process metrics not implemented for current architecture!".
    virtual bool update(String& errorText);

    // Applies a new pattern text (controller thread). False without a reader, when a running pass kept the
    // mutex longer than the wait (the old patterns stay) and when the text could not be parsed (the old
    // patterns stay); true when the new patterns are in force.
    bool setProcessPattern(const String& text);
    // A reader exists and at least one pattern is in force.
    bool hasPattern();
    // One pass: resets the snapshot, runs the reader when a pattern is in force, and hands the snapshot to
    // out (out owns what it receives; the metrics keep no reference to it). Exceptions of the reader and of
    // matching reach the caller (the mutex is released).
    void collect(Snapshot& out);

    // Called by the reader during update (mutex held by the pass): runs completeProcessInfo, matches the
    // record's name and command line against the patterns, writes its matched patterns and stores a copy
    // of it in the process table when it matched; true when it did. Records with a negative pid are ignored.
    bool addProcess(ProcessInfo& record);
    // Changes whenever new patterns come in force (never 0): a reader that remembers that a process did not
    // match need not hand it over again while its name, its command line and this stay the same. Read
    // during update.
    uint32_t getPatternGeneration() const { return m_patternGeneration; }

    // Replaces patterns by a new set of 16 buckets holding the trimmed, non-empty pieces of text between ';'.
    static void parsePattern(const String& text, Set<String>& patterns);
    // result := the patterns of the set (in its order) that match anywhere inside text; true when any did.
    static bool matchPatterns(const String& text, const Set<String>& patterns, Set<String>& result);

    // An empty process table and a metric that says "Metric value not set!".
    void resetSnapshot();

    // The debug flag debugProcessMetricsNative of the configuration; false without one.
    bool isDebugEnabled() const;
    Log* getLog() const { return m_services.log; }
    const String& getRoot() const { return m_services.root; }
    // The texts of the process metric event (timer thread); emptied from the controller thread, it guards
    // itself.
    MetricTextCache& getStringCache() { return *m_stringCache; }

protected:
    // Writes the line when isDebugEnabled and the log takes the level.
    void debug(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    const agent::Configuration* getConfiguration() const;
    bool matchInto(const String& text, Set<String>& result);
    void logPattern(const String& text);

    Services m_services;
    AprPool m_pool;
    Mutex m_mutex;
    std::unique_ptr<MetricTextCache> m_stringCache;
    bool m_available;
    Set<String> m_patterns;
    // m_patterns in their iteration order, rebuilt with them: what every match of a pass walks.
    ArrayList<String> m_patternList;
    uint32_t m_patternGeneration;
    // The matches of one text, handed to the record that matched (used under the mutex only).
    Set<String> m_scratch;
    ProcessTable m_processes;
    Snapshot m_snapshot;
};

}  // namespace util
