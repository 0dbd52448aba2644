#pragma once

#include <gtest/gtest.h>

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
