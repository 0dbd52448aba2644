#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "metrics/ProcessMetrics.h"
#include "util/String.h"

namespace util {

// The Linux reader of the process metrics: lists the process directories of /proc (below the services'
// root) and hands one record per process, built from /proc/<pid>/stat and /proc/<pid>/cmdline, to
// addProcess. Runs only inside a pass, on the pass's thread with the mutex held; one read buffer serves
// every file of every pass.
class ProcessMetricsImpl : public ProcessMetrics {
public:
    // At most this many bytes of a command line are read (the longest text an event can carry, rounded up
    // to the next power of two); the text kept is cut further to kMaxTextBytes.
    static constexpr std::size_t kMaxReadBytes = 32768;
    // Names and command lines are valid UTF-8 of at most this many bytes, cut between characters.
    static constexpr std::size_t kMaxTextBytes = 0x7FFF;

    explicit ProcessMetricsImpl(const Services& services);
    ~ProcessMetricsImpl() override;

    // Does nothing.
    void completeProcessInfo(ProcessInfo& record) override;
    // One scan of /proc: false (with "Failed to access procfs folder '/proc'") only when the directory
    // cannot be opened. Entries that are neither directories nor of unknown type, names that are not all
    // digits or above INT32_MAX, and processes whose stat cannot be read (they ended during the scan) are
    // skipped; an unreadable command line leaves the record's command line empty.
    bool update(String& errorText) override;

    // The state of a /proc/<pid>/stat state letter: D and W Wait, R Running, S Sleeping, T Stopped, X
    // Terminated, Z Zombied, anything else Unknown.
    static int32_t stateOfLetter(char letter);
    // Fills name and state of record from the bytes of a /proc/<pid>/stat file: the name is the trimmed text
    // between the first '(' and the last ')', the state the first character after the last ')'; without
    // both parentheses the second and third blank-separated words. False when the state is missing.
    static bool parseStat(const char* bytes, std::size_t length, ProcessInfo& record);
    // The text of the bytes of a /proc/<pid>/cmdline file: zero bytes become blanks, white space is trimmed
    // at both ends, invalid UTF-8 is replaced and the text is cut between characters to kMaxTextBytes.
    // truncated says that the file went on beyond the bytes given (a character cut by the end is dropped).
    static String commandLineOf(char* bytes, std::size_t length, bool truncated);

private:
    std::unique_ptr<char[]> m_buffer;
};

}  // namespace util
