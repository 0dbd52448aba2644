#pragma once

#include "metrics/ProcessMetricBase.h"
#include "util/String.h"

namespace util {

// The process-information metric: the table of the processes that matched the process patterns in one pass,
// keyed by process id. A new one says "Process metric 'info' not supported!" until its first calculation.
class ProcessMetricInfo : public ProcessMetricBase {
public:
    static constexpr const char* kNotSupported = "Process metric 'info' not supported!";

    ProcessMetricInfo();
    ProcessMetricInfo(const ProcessMetricInfo& other) = default;
    ProcessMetricInfo& operator=(const ProcessMetricInfo& other) = default;
    ~ProcessMetricInfo() override;

    // Clears the error; the table becomes a deep copy of processes (same buckets, same order). False.
    bool calculate(const ProcessTable& processes) override;
    // As calculate, but takes the entries of processes over instead of copying them; processes is left as
    // an empty table of 16 buckets. For an owner that rebuilds its table every pass.
    bool calculateFrom(ProcessTable& processes);
    // Exchanges error state and table with other (no copy).
    void swap(ProcessMetricInfo& other) noexcept;
    // "Metric value not set!" with the flag set, and an empty table of 16 buckets.
    void reset() override;

    const ProcessTable& getProcesses() const { return m_processes; }

    // The error text when the flag is set, else "{ pid: record, ... }".
    String toString() const;

private:
    ProcessTable m_processes;
};

}  // namespace util
