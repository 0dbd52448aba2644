/*
 * Counts, for each matched pattern, the processes and the executables behind them. A calculation
 * walks the process table and adds to both maps, so the same table passed twice without a reset in
 * between counts double.
 */
#include "metrics/ProcessMetricCount.h"

namespace util {

namespace {

void increment(ProcessMetricCount::CountMap& counts, const String& key) {
    const int* present = counts.get(key);
    counts.put(key, present != nullptr ? *present + 1 : 1);
}

}  // namespace

ProcessMetricCount::ProcessMetricCount() : m_patternCounts(), m_patternProcessCounts() {}

ProcessMetricCount::~ProcessMetricCount() = default;

String ProcessMetricCount::executableOf(const String& commandLine) {
    const int blank = commandLine.indexOf(' ');
    // "java -jar a.jar" gives "java"; a line without a blank, or one starting with a blank such as
    // " java", is returned whole.
    return blank >= 1 ? commandLine.substring(0, blank) : commandLine;
}

bool ProcessMetricCount::calculate(const ProcessTable& processes) {
    setError(String());
    for (const ProcessTable::Entry& entry : processes) {
        const ProcessInfo& record = entry.m_second;
        for (const String& pattern : record.m_matchedPatterns) {
            increment(m_patternCounts, pattern);
            const CountMap* stored = m_patternProcessCounts.get(pattern);
            // The stored map can only be read through the const pointer, so a copy is incremented
            // and put back under the pattern. Two processes "java a" and "java b" matching one
            // pattern leave "java" at 2 in it.
            CountMap executables = stored != nullptr ? *stored : CountMap();
            increment(executables, executableOf(record.m_commandLine));
            m_patternProcessCounts.put(pattern, executables);
        }
    }
    return isError();
}

void ProcessMetricCount::reset() {
    ProcessMetricBase::reset();
    CountMap counts;
    Map<String, CountMap> processCounts;
    m_patternCounts.swap(counts);
    m_patternProcessCounts.swap(processCounts);
}

String ProcessMetricCount::toString() const {
    if (isError()) {
        return getError();
    }
    const String counts = m_patternCounts.toString();
    const String processCounts = m_patternProcessCounts.toString();
    String text;
    text.format("ProcessMetricCount: { PatternCounts : %s, PatternProcessCounts : %s }", counts.c_str(),
                processCounts.c_str());
    return text;
}

}  // namespace util
