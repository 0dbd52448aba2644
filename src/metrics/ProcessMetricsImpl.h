#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/ProcessMetrics.h"
#include "util/String.h"

namespace util {

// The Linux reader of the process metrics: lists the process directories of /proc (below the services'
// root) and hands one record per process, built from /proc/<pid>/stat and /proc/<pid>/cmdline, to
// addProcess. Runs only inside a pass, on the pass's thread with the mutex held; one read buffer serves
// every file of every pass.
//
// Between passes it reads again only what can change. stat is read every pass (name and state). The
// command line is kept from an earlier pass while the process is the same one running the same program: the
// same pid, start time (stat field 22) and argument area (fields 48 and 49, which a new program or a new
// argument area changes; where the kernel shows them as 0, the start time alone); a kernel thread (flag
// 0x00200000 of field 9) has none. A process whose name, command line and the patterns stayed and that did
// not match before is not handed over again (except while the debug flag asks for a line per process).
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

    // What stat says about which process and program a pid stands for.
    struct Identity {
        uint64_t m_startTime = 0;
        uint64_t m_argumentStart = 0;
        uint64_t m_argumentEnd = 0;
        bool m_kernelThread = false;
    };
    // The identity from the fields after the last ')' of a stat file; false when there is none or the
    // start time is missing.
    static bool parseIdentity(const char* bytes, std::size_t length, Identity& identity);

private:
    // A process as the last pass saw it.
    struct Known {
        int32_t m_pid = -1;
        bool m_identified = false;  // m_identity was read (else nothing is kept from this pass)
        Identity m_identity;
        String m_rawName;  // the name's bytes as stat has them
        String m_name;
        String m_commandLine;
        uint32_t m_patternGeneration = 0;  // the patterns m_matched was found with
        bool m_matched = false;
    };

    // The process of pid in the last pass, or null.
    Known* findKnown(int32_t pid);
    // Reads the command line of the process directory name into known.
    void readCommandLine(int directory, const char* name, const String& procPath, bool debugging, Known& known);

    std::unique_ptr<char[]> m_buffer;
    // The processes of the last pass by pid, and those of the running pass.
    std::vector<Known> m_known;
    std::vector<Known> m_seen;
};

}  // namespace util
