#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/ConfigTestSupport.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "metrics/ProcessMetrics.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace processmetricstest {

// Pool, log (console from info on unless debug is enabled), configuration and time provider for process
// metrics.
class ProcessMetricsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(apr_pool_create(&m_pool, nullptr), APR_SUCCESS);
        m_log = configtest::makeLog(util::Log::kInfo);
        m_configuration.reset(new agent::Configuration(m_log.get(), "qvagentcore"));
        m_timeProvider.reset(new util::TimeProvider(nullptr, m_pool));
        m_timeProvider->initialize(util::TimeProvider::kStandardTimer, 0);
    }
    void TearDown() override {
        m_timeProvider.reset();
        m_configuration.reset();
        m_log.reset();
        apr_pool_destroy(m_pool);
    }

    util::ProcessMetrics::Services services(const std::string& root = "/") {
        util::ProcessMetrics::Services s;
        s.pool = m_pool;
        s.log = m_log.get();
        s.timeProvider = m_timeProvider.get();
        s.configuration = m_configuration.get();
        s.root = root.c_str();
        return s;
    }

    // debugProcessMetricsNative on; the console takes every level.
    void enableDebug() {
        m_log->setConsoleLevel(util::Log::kFinest);
        m_configuration->getDebugFlags()->debugProcessMetricsNative = true;
    }

    apr_pool_t* m_pool = nullptr;
    std::unique_ptr<util::Log> m_log;
    std::unique_ptr<agent::Configuration> m_configuration;
    std::unique_ptr<util::TimeProvider> m_timeProvider;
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
