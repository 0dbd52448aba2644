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
// The hold takes at most kMaxBytes of memory: each kept entry counts with all it takes of the heap (the
// allocator's block of its header, time stamp, thread part and text). When a line does not fit, the detail
// goes first: lines of level fine and finer, and debug lines, are dropped for a line of any other level
// (config, info, warning, severe), the oldest first, and a detail line that finds no room is dropped itself.
// Only when the lines above fine alone fill the hold do the oldest of them make room for a new one: the
// newest say how a stand-still ended ("N threads are suspended", a give-up, "All threads resumed"). The kept
// lines stay in the order they were logged; write() says how many were dropped. A kept line names its log,
// which must outlive the hold's next write().
//
// Threads: keep and write from any thread; a Scope installs the hold on its own thread only.
class LogHold {
public:
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

    LogHold() = default;
    ~LogHold();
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
    void keep(Log* log, int32_t level, int32_t source, const char* stamp, const char* thread,
              const char* text);
    // Writes the kept lines, each to its log, and forgets them; the lines dropped are told last, in the log
    // of the last line dropped. The number of lines written.
    std::size_t write();
    // The lines kept now.
    std::size_t size() const;

private:
    // One kept line in one allocation: this header, then the stamp, the thread part and the text, each with
    // its end.
    struct Entry {
        // In the order logged.
        Entry* m_previous;
        Entry* m_next;
        // The next one of its class (detail, or above), in the order logged.
        Entry* m_nextOfClass;
        Log* m_log;
        int32_t m_level;
        int32_t m_source;
        uint32_t m_thread;  // offsets of the thread part and the text after the header
        uint32_t m_text;
        std::size_t m_cost;
        char* chars() { return reinterpret_cast<char*>(this + 1); }
    };
    // The oldest and newest of one class.
    struct Queue {
        Entry* m_oldest = nullptr;
        Entry* m_newest = nullptr;
    };

    // The heap an entry of chars bytes after its header takes: the allocator's whole block, with its size
    // word and its 16-byte rounding (glibc's, on 64 and 32 bits).
    static std::size_t entryCost(std::size_t chars);
    // Whether a level is detail, which goes first.
    static bool isDetail(int32_t level);
    // Takes the oldest entry of queue out of the hold (counted as dropped) and links it onto dropped.
    void dropOldest(Queue& queue, Entry*& dropped);
    void countDropped(Log* log, int32_t level);
    static void freeChain(Entry* first);

    mutable std::mutex m_mutex;
    Entry* m_first = nullptr;
    Entry* m_last = nullptr;
    Queue m_detail;
    Queue m_above;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
    uint64_t m_dropped = 0;
    Log* m_droppedLog = nullptr;
    int32_t m_droppedLevel = 0;
};

}  // namespace util
