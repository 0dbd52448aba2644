#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "agent/DebugFlags.h"
#include "metrics/HostMetricsTestSupport.h"
#include "metrics/ProcessMetrics.h"
#include "util/Log.h"

namespace processmetricstest {

// Pool, log (console from info on), configuration and time provider of the metrics fixture, with the
// services of process metrics over them.
class ProcessMetricsFixture : public hostmetricstest::ModelFixture {
protected:
    util::ProcessMetrics::Services services(const std::string& root = "/") {
        const util::HostMetrics::Services host = ModelFixture::services(root);
        util::ProcessMetrics::Services s;
        s.pool = host.pool;
        s.log = host.log;
        s.timeProvider = host.timeProvider;
        s.configuration = host.configuration;
        s.root = host.root;
        return s;
    }

    // debugProcessMetricsNative on; the console takes every level.
    void enableDebug() {
        m_log->setConsoleLevel(util::Log::kFinest);
        m_configuration->getDebugFlags()->debugProcessMetricsNative = true;
    }
};

// A platform reader that hands over the test's records, fails with the test's text, throws, or blocks until
// released.
class ScriptedReader : public util::ProcessMetrics {
public:
    explicit ScriptedReader(const Services& services, bool available = true)
        : ProcessMetrics(services, available) {}

    bool update(util::String& errorText) override {
        ++m_passes;
        {
            std::unique_lock<std::mutex> lock(m_gate);
            m_inside = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_hold; });
            m_inside = false;
        }
        if (m_throw) {
            throw std::runtime_error("reader broke");
        }
        if (!m_error.empty()) {
            errorText = m_error.c_str();
            return false;
        }
        for (const util::ProcessInfo& record : m_records) {
            util::ProcessInfo copy(record);
            addProcess(copy);
        }
        return true;
    }

    void hold() {
        std::lock_guard<std::mutex> lock(m_gate);
        m_hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_gate);
        m_hold = false;
        m_changed.notify_all();
    }
    void waitInside() {
        std::unique_lock<std::mutex> lock(m_gate);
        m_changed.wait(lock, [this] { return m_inside; });
    }

    std::vector<util::ProcessInfo> m_records;
    std::string m_error;
    bool m_throw = false;
    int m_passes = 0;

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    bool m_hold = false;
    bool m_inside = false;
};

// The pids of a table in its iteration order.
inline std::vector<int> pidsOf(const util::ProcessTable& table) {
    std::vector<int> pids;
    for (const util::ProcessTable::Entry& entry : table) {
        pids.push_back(entry.m_first);
    }
    return pids;
}

// The texts of a set in its iteration order.
inline std::vector<std::string> textsOf(const util::Set<util::String>& set) {
    std::vector<std::string> texts;
    for (const util::String& text : set) {
        texts.push_back(text.c_str());
    }
    return texts;
}

}  // namespace processmetricstest
