/*
 * Keeps log lines in memory for a thread that must not wait for log output, and writes them out
 * later. A Scope points the thread-local t_hold at a hold; keep() copies a line into one heap
 * entry and links it twice, into the chain of all lines and into the queue of its class; write()
 * detaches the chain and passes each line to its log. m_mutex guards the lists and totals, while
 * allocation, freeing and log output happen outside it.
 */
#include "util/LogHold.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/Log.h"

namespace util {

namespace {

// The hold of the calling thread: a plain pointer, so that threads that never install one (any thread may
// log) register nothing at their start or end.
thread_local LogHold* t_hold = nullptr;

}  // namespace

// Scopes on one thread must end in reverse order of their start: each puts back the pointer it
// found, so if an outer one ended first, the inner one would install the outer hold again.
LogHold::Scope::Scope(LogHold* hold) : m_previous(t_hold), m_ended(false) {
    t_hold = hold;
}

LogHold::Scope::~Scope() {
    end();
}

void LogHold::Scope::end() {
    if (!m_ended) {
        m_ended = true;
        t_hold = m_previous;
    }
}

LogHold* LogHold::current() {
    return t_hold;
}

// Lines still kept are freed unwritten and without the lock, so no other thread may be using the
// hold by now.
LogHold::~LogHold() {
    freeChain(m_first);
}

// With a 56-byte header and an 8-byte size word, 100 bytes of strings give 56 + 100 + 8 + 15 =
// 179, which the mask cuts to 176.
std::size_t LogHold::entryCost(std::size_t chars) {
    constexpr std::size_t kAlignment = 16;
    constexpr std::size_t kSmallest = 32;
    const std::size_t block =
        (sizeof(Entry) + chars + sizeof(std::size_t) + kAlignment - 1) & ~(kAlignment - 1);
    return block < kSmallest ? kSmallest : block;
}

bool LogHold::isDetail(int32_t level) {
    return level <= Log::kFine || level == Log::kDebug;
}

// The caller holds m_mutex. The highest level lost is remembered so that the notice from write()
// does not rank below a dropped line.
void LogHold::countDropped(Log* log, int32_t level) {
    ++m_dropped;
    m_droppedLog = log;
    m_droppedLevel = level > m_droppedLevel ? level : m_droppedLevel;
}

// The queue must not be empty, and the caller holds m_mutex. An entry leaves its queue only at the
// head, so one link per class is enough, but it can stand anywhere in the main chain: with a
// warning, a fine line and an info line kept, the fine line comes out of the middle.
void LogHold::dropOldest(Queue& queue, Entry*& dropped) {
    Entry* entry = queue.m_oldest;
    queue.m_oldest = entry->m_nextOfClass;
    if (queue.m_oldest == nullptr) {
        queue.m_newest = nullptr;
    }
    (entry->m_previous != nullptr ? entry->m_previous->m_next : m_first) = entry->m_next;
    (entry->m_next != nullptr ? entry->m_next->m_previous : m_last) = entry->m_previous;
    --m_count;
    m_bytes -= entry->m_cost;
    countDropped(entry->m_log, entry->m_level);
    // m_next now links the removed entries, so this must follow the unlinking above, which still
    // reads it.
    entry->m_next = dropped;
    dropped = entry;
}

void LogHold::freeChain(Entry* first) {
    while (first != nullptr) {
        Entry* next = first->m_next;
        std::free(first);
        first = next;
    }
}

void LogHold::keep(Log* log, int32_t level, int32_t source, const char* stamp, const char* thread,
                   const char* text) {
    if (log == nullptr) {
        return;
    }
    stamp = stamp != nullptr ? stamp : "";
    thread = thread != nullptr ? thread : "";
    text = text != nullptr ? text : "";
    const std::size_t stampLength = std::strlen(stamp);
    const std::size_t threadLength = std::strlen(thread);
    const std::size_t textLength = std::strlen(text);
    const std::size_t chars = stampLength + threadLength + textLength + 3;
    const std::size_t cost = entryCost(chars);
    const bool detail = isDetail(level);
    // Made before the lock is taken, which it is only for the hold's own lists.
    Entry* entry = cost <= kMaxBytes ? static_cast<Entry*>(std::malloc(sizeof(Entry) + chars)) : nullptr;
    if (entry != nullptr) {
        char* at = entry->chars();
        std::memcpy(at, stamp, stampLength + 1);
        std::memcpy(at + stampLength + 1, thread, threadLength + 1);
        std::memcpy(at + stampLength + threadLength + 2, text, textLength + 1);
        entry->m_next = nullptr;
        entry->m_nextOfClass = nullptr;
        entry->m_log = log;
        entry->m_level = level;
        entry->m_source = source;
        // Offsets count the end bytes: a stamp of 5 characters, a thread part of 3 and a text of 2
        // put the thread part at 6 and the text at 10, in 13 bytes.
        entry->m_thread = static_cast<uint32_t>(stampLength + 1);
        entry->m_text = static_cast<uint32_t>(stampLength + threadLength + 2);
        entry->m_cost = cost;
    }
    Entry* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (entry == nullptr || (detail && m_bytes + cost > kMaxBytes)) {
            // No room for detail, a line longer than the whole hold, or no memory: the line is lost, never
            // the caller.
            countDropped(log, level);
            dropped = entry;
        } else {
            // A line above fine that finds no room makes it: the detail goes first, then the oldest lines
            // above fine.
            while (m_bytes + cost > kMaxBytes && m_detail.m_oldest != nullptr) {
                dropOldest(m_detail, dropped);
            }
            // Room is found at the latest when both queues are empty: m_bytes is then 0, and cost
            // is at most kMaxBytes.
            while (m_bytes + cost > kMaxBytes && m_above.m_oldest != nullptr) {
                dropOldest(m_above, dropped);
            }
            entry->m_previous = m_last;
            (m_last != nullptr ? m_last->m_next : m_first) = entry;
            m_last = entry;
            Queue& queue = detail ? m_detail : m_above;
            (queue.m_newest != nullptr ? queue.m_newest->m_nextOfClass : queue.m_oldest) = entry;
            queue.m_newest = entry;
            ++m_count;
            m_bytes += cost;
        }
    }
    freeChain(dropped);
}

std::size_t LogHold::write() {
    Entry* first = nullptr;
    std::size_t count = 0;
    uint64_t dropped = 0;
    Log* droppedLog = nullptr;
    int32_t droppedLevel = 0;
    {
        // Taking the whole state at once lets other threads keep lines during the slow writing;
        // those start a new chain for the next write().
        std::lock_guard<std::mutex> lock(m_mutex);
        first = m_first;
        count = m_count;
        m_first = nullptr;
        m_last = nullptr;
        m_detail = Queue();
        m_above = Queue();
        m_count = 0;
        m_bytes = 0;
        dropped = m_dropped;
        droppedLog = m_droppedLog;
        droppedLevel = m_droppedLevel;
        m_dropped = 0;
        m_droppedLog = nullptr;
        m_droppedLevel = 0;
    }
    // Each entry is freed once written; the rest go with the guard, whatever a write does.
    struct Chain {
        Entry* m_first;
        ~Chain() { freeChain(m_first); }
    } chain{first};
    while (chain.m_first != nullptr) {
        Entry* entry = chain.m_first;
        chain.m_first = entry->m_next;
        entry->m_log->writeFormattedLine(entry->chars(), entry->chars() + entry->m_thread,
                                         entry->chars() + entry->m_text, entry->m_level, entry->m_source);
        std::free(entry);
    }
    if (dropped > 0 && droppedLog != nullptr) {
        char text[160];
        std::snprintf(text, sizeof text, "%llu log lines held back while threads stood still were dropped",
                      static_cast<unsigned long long>(dropped));
        char stamp[64];
        droppedLog->formatTimestamp(stamp, sizeof stamp, 0);
        char thread[32];
        droppedLog->formatThreadTag(thread, sizeof thread);
        droppedLog->writeFormattedLine(stamp, thread, text,
                                       droppedLevel < Log::kWarning ? Log::kWarning : droppedLevel,
                                       Log::kSourceDefault);
    }
    return count;
}

std::size_t LogHold::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

}  // namespace util
