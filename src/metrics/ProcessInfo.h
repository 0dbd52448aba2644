#pragma once

#include <cstdint>

#include "util/Set.h"
#include "util/String.h"

namespace util {

// Scheduling state of a process as the process metrics report it (sent as one byte).
struct ProcessState {
    enum Enum {
        Unknown = 0,
        Idle = 1,
        Running = 2,
        Sleeping = 3,
        Wait = 4,
        Stopped = 5,
        Zombied = 6,
        Terminated = 7,
    };

    // "Unknown" ... "Terminated" for 0 to 7; any other value gives "util::ProcessState::Enum(<value>)".
    static String toString(int32_t state);
};

// One operating-system process as one collection pass of the process metrics sees it: its id, the process
// patterns it matched, its name, its command line (arguments separated by single blanks) and its state. A
// plain value: copies are deep and independent; the fields are read and written directly by the reader, the
// collection and the event, and the record keeps no invariant between them.
class ProcessInfo {
public:
    static constexpr uint32_t kPatternBuckets = 16;

    // pid -1, no patterns (16 buckets), empty texts, state Unknown.
    ProcessInfo();
    explicit ProcessInfo(int32_t pid);
    ProcessInfo(const ProcessInfo& other) = default;
    ProcessInfo& operator=(const ProcessInfo& other) = default;
    virtual ~ProcessInfo();

    // Back to a new record's values; a pattern set that had grown returns to 16 buckets.
    void clear();

    // "{ [%8d], [ pattern, pattern ], name, state, command line }" for debug lines.
    String toString() const;

    int32_t m_pid;
    // The process pattern texts, exactly as configured, that this process matched in the current pass.
    Set<String> m_matchedPatterns;
    String m_name;
    String m_commandLine;
    // A ProcessState::Enum value.
    int32_t m_state;
};

}  // namespace util
