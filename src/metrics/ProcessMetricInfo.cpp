/*
 * Keeps the process table of a pass, either copied from the caller or taken over by swapping,
 * together with the error state that decides whether the text form shows the table or the error.
 */
#include "metrics/ProcessMetricInfo.h"

namespace util {

ProcessMetricInfo::ProcessMetricInfo() : m_processes() {
    setError(String(kNotSupported));
}

ProcessMetricInfo::~ProcessMetricInfo() = default;

bool ProcessMetricInfo::calculate(const ProcessTable& processes) {
    setError(String());
    m_processes = processes;
    return isError();
}

bool ProcessMetricInfo::calculateFrom(ProcessTable& processes) {
    setError(String());
    // Given its own table, the swaps below would empty the very entries to be kept.
    if (&processes != &m_processes) {
        ProcessTable empty;
        m_processes.swap(processes);
        // The caller's map now holds the previous pass's entries; this swap moves them into the
        // local, which drops them on leaving the block.
        processes.swap(empty);
    }
    return isError();
}

void ProcessMetricInfo::swap(ProcessMetricInfo& other) noexcept {
    swapError(other);
    m_processes.swap(other.m_processes);
}

void ProcessMetricInfo::reset() {
    ProcessMetricBase::reset();
    ProcessTable empty;
    m_processes.swap(empty);
}

String ProcessMetricInfo::toString() const {
    return isError() ? getError() : m_processes.toString();
}

}  // namespace util
