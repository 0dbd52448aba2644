/*
 * Gives process states and process records their debug text and returns a used record to its
 * starting values. The record's text is put together from the state's text and the braced list of
 * matched patterns.
 */
#include "metrics/ProcessInfo.h"

#include "util/ContainerText.h"

namespace util {

String ProcessState::toString(int32_t state) {
    static const char* const kTexts[] = {"Unknown", "Idle",    "Running", "Sleeping",
                                         "Wait",    "Stopped", "Zombied", "Terminated"};
    // The range check guards the array index: 7 gives "Terminated", 8 falls through to the numeric
    // form.
    if (state >= Unknown && state <= Terminated) {
        return String(kTexts[state]);
    }
    String text;
    text.format("util::ProcessState::Enum(%d)", static_cast<int>(state));
    return text;
}

ProcessInfo::ProcessInfo() : ProcessInfo(-1) {}

ProcessInfo::ProcessInfo(int32_t pid)
    : m_pid(pid),
      m_matchedPatterns(kPatternBuckets),
      m_name(),
      m_commandLine(),
      m_state(ProcessState::Unknown) {}

ProcessInfo::~ProcessInfo() = default;

void ProcessInfo::clear() {
    m_pid = -1;
    // An empty set that still has its 16 buckets is kept; an empty one that had grown is replaced
    // as well.
    if (!m_matchedPatterns.isEmpty() || m_matchedPatterns.bucketCount() != kPatternBuckets) {
        Set<String> empty(kPatternBuckets);
        m_matchedPatterns.swap(empty);
    }
    m_name.clear();
    m_commandLine.clear();
    m_state = ProcessState::Unknown;
}

String ProcessInfo::toString() const {
    const String patterns = bracedText(
        m_matchedPatterns, [](String& text, const String& pattern) { text += pattern; }, "[ ", " ]");
    const String state = ProcessState::toString(m_state);
    String text;
    // The id is right-aligned in eight columns, so 42 is preceded by six blanks.
    text.format("{ [%8d], %s, %s, %s, %s }", static_cast<int>(m_pid), patterns.c_str(), m_name.c_str(),
                state.c_str(), m_commandLine.c_str());
    return text;
}

}  // namespace util
