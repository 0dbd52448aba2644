#pragma once

#include "metrics/ProcessMetricBase.h"
#include "util/Map.h"
#include "util/String.h"

namespace util {

// The process-count metric: per process pattern, how many processes matched it and, per executable (the
// first blank-separated word of the command line), how many of those run it. Counts only grow between two
// resets. Nothing in the agent sends it; it is kept for debug output.
class ProcessMetricCount : public ProcessMetricBase {
public:
    using CountMap = Map<String, int>;

    // As after reset: "Metric value not set!" with the flag set, two empty maps of 16 buckets.
    ProcessMetricCount();
    ProcessMetricCount(const ProcessMetricCount& other) = default;
    ProcessMetricCount& operator=(const ProcessMetricCount& other) = default;
    ~ProcessMetricCount() override;

    // Clears the error and adds every (record, matched pattern) of processes to the counts. False.
    bool calculate(const ProcessTable& processes) override;
    void reset() override;

    const CountMap& getPatternCounts() const { return m_patternCounts; }
    const Map<String, CountMap>& getPatternProcessCounts() const { return m_patternProcessCounts; }

    // The error text when the flag is set, else
    // "ProcessMetricCount: { PatternCounts : {...}, PatternProcessCounts : {...} }".
    String toString() const;

    // The command line up to its first blank when that blank is not at position 0, else the whole line.
    static String executableOf(const String& commandLine);

private:
    CountMap m_patternCounts;
    Map<String, CountMap> m_patternProcessCounts;
};

}  // namespace util
