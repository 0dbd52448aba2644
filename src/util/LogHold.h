#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace util {

class Log;

// Log lines that must not be written yet. While a hold is installed on a thread (Scope), every entry that
// thread logs, of any log and for the console and the file alike, is kept here, formatted with its time stamp
// and thread part, instead of being written; write() writes the kept lines later, in the order they came, on
// whichever thread calls it. A thread that keeps other threads stopped uses one, so that a standard error or
// a log file that does not take its line (a pipe nobody drains, a storage that hangs) never holds those
// threads still: keeping a line takes none of the log's locks and does no I/O, only the hold's own short lock
// and memory.
//
// At most kMaxBytes of text are kept; later lines are counted, and write() says how many were dropped.
// A kept line names its log, which must outlive the hold's next write().
//
// Threads: keep and write from any thread; a Scope installs the hold on its own thread only.
class LogHold {
public:
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

    LogHold() = default;
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    // Installs hold (null: none) on the calling thread for the scope, and the one installed before again at
    // its end (or at end()).
    class Scope {
    public:
        explicit Scope(LogHold* hold);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // Ends the scope now (once).
        void end();

    private:
        LogHold* m_previous;
        bool m_ended;
    };

    // The hold installed on the calling thread, or null.
    static LogHold* current();

    // Keeps one formatted entry of log.
    void keep(Log* log, int32_t level, int32_t source, const char* stamp, const char* thread, const char* text);
    // Writes the kept lines, each to its log, and forgets them; the lines dropped are told last, in the log
    // of the last line kept. The number of lines written.
    std::size_t write();
    // The lines kept now.
    std::size_t size() const;

private:
    struct Line {
        Log* m_log;
        int32_t m_level;
        int32_t m_source;
        std::string m_stamp;
        std::string m_thread;
        std::string m_text;
    };

    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::size_t m_bytes = 0;
    uint64_t m_dropped = 0;
    Log* m_droppedLog = nullptr;
    int32_t m_droppedLevel = 0;
};

}  // namespace util
