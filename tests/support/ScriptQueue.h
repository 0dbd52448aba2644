#pragma once

#include <deque>
#include <mutex>

namespace testsupport {

// The scripts a fake peer plays: one standing script, and scripts queued for the next conversations (first
// queued, first used). Thread-safe: tests set and queue while the peer's threads take.
template <typename Script>
class ScriptQueue {
public:
    // The script of every conversation without a queued one.
    void set(const Script& script) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_standing = script;
    }
    // A script for the next conversation.
    void queue(const Script& script) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_queued.push_back(script);
    }
    // The first queued script (removed), else a copy of the standing one.
    Script take() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_queued.empty()) {
            return m_standing;
        }
        Script script = m_queued.front();
        m_queued.pop_front();
        return script;
    }

private:
    std::mutex m_mutex;
    Script m_standing;
    std::deque<Script> m_queued;
};

}  // namespace testsupport
