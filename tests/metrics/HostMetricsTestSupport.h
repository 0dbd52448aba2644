/*
 * Lets tests drive the host metrics collector with chosen system readings and look at the result.
 * The fixture builds the pool, log, configuration and time provider, and services() hands them to
 * a collector as borrowed pointers. The collector's overrides answer probes from public fields
 * that a test sets beforehand, while its accessors expose the protected snapshot the base class
 * fills. File-based readings are not overridden; the root given to services() goes along for them.
 */
#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/ConfigTestSupport.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "metrics/HostMetricsImpl.h"
#include "support/HostFixture.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace hostmetricstest {

// A collector whose system probes (besides files) are the test's: the configured processor count, the load
// average, the kernel release and the wall clock.
class TestCollector : public util::HostMetricsImpl {
public:
    explicit TestCollector(const Services& services) : HostMetricsImpl(services) {}

    long m_processors = 4;
    bool m_loadFails = false;
    // Fixed point with 16 fractional bits: 65536 stands for 1.0, so a load of 1.25 would be 81920.
    unsigned long m_load = 65536 / 2;  // 0.5
    std::string m_release = "6.1.0-test";
    // Microseconds; time stands still until the test changes this field.
    int64_t m_wallMicros = 0;

    // The model's snapshot, for checks.
    uint16_t coreCount() const { return m_coreCount; }
    float cpuUsage(int i) const { return m_cpuUsage[i]; }
    float cpuLoad() const { return m_cpuLoad; }
    int64_t memTotal() const { return m_memTotal; }
    int64_t memAvail() const { return m_memAvail; }
    int64_t memUsed() const { return m_memUsed; }
    int64_t swapTotal() const { return m_swapTotal; }
    int64_t swapAvail() const { return m_swapAvail; }
    int64_t swapUsed() const { return m_swapUsed; }
    int64_t pageFaults() const { return m_pageFaults; }
    const util::ArrayList<NetworkInterface>& interfaces() const { return m_networkInterfaces; }
    const util::ArrayList<Disk>& disks() const { return m_disks; }
    const util::ArrayList<PhysicalDisk>& physicalDisks() const { return m_physicalDisks; }
    // No error text (null) becomes an empty string, so tests can compare without a null check.
    std::string error(int32_t group) const {
        const char* text = getError(group);
        return text != nullptr ? text : "";
    }
    // The result points into the model's own list, so look it up again after anything that changes
    // the list. Null means no disk has exactly this mount point.
    const Disk* findDisk(const std::string& mountPoint) const {
        for (const Disk& disk : m_disks) {
            if (mountPoint == disk.m_mountPoint) {
                return &disk;
            }
        }
        return nullptr;
    }
    const NetworkInterface* findInterface(const std::string& name) const {
        for (const NetworkInterface& nic : m_networkInterfaces) {
            if (name == nic.m_name) {
                return &nic;
            }
        }
        return nullptr;
    }

protected:
    long getConfiguredProcessorCount() override { return m_processors; }
    // The load is stored even when failure is reported, so a caller has to go by the return value.
    bool readLoadAverage(unsigned long& oneMinute) override {
        oneMinute = m_load;
        return !m_loadFails;
    }
    // A release longer than the buffer is cut to size - 1 characters plus the terminator.
    void getKernelRelease(char* buffer, std::size_t size) override {
        snprintf(buffer, size, "%s", m_release.c_str());
    }
    int64_t getWallClockMicros() override { return m_wallMicros; }
};

// Pool, log (console at finest when asked, else info), configuration and time provider for a model.
class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(apr_pool_create(&m_pool, nullptr), APR_SUCCESS);
        m_log = configtest::makeLog(util::Log::kInfo);
        m_configuration.reset(new agent::Configuration(m_log.get(), "qvagentcore"));
        m_timeProvider.reset(new util::TimeProvider(nullptr, m_pool));
        m_timeProvider->initialize(util::TimeProvider::kStandardTimer, 0);
    }
    // Reverse order of SetUp: the time provider was built on the pool and the configuration on the
    // log, so each goes before what it was given.
    void TearDown() override {
        m_timeProvider.reset();
        m_configuration.reset();
        m_log.reset();
        apr_pool_destroy(m_pool);
    }

    // Ownership stays with the fixture, so a collector must not use these pointers after TearDown.
    util::HostMetrics::Services services(const std::string& root = "/") {
        util::HostMetrics::Services s;
        s.pool = m_pool;
        s.log = m_log.get();
        s.timeProvider = m_timeProvider.get();
        s.configuration = m_configuration.get();
        s.root = root.c_str();
        return s;
    }

    // Debug lines of the host metrics go to the console from now on.
    void enableDebug() {
        // SetUp makes the log at info level, so the flag alone would not bring finest lines to the
        // console.
        m_log->setConsoleLevel(util::Log::kFinest);
        m_configuration->getDebugFlags()->debugHostMetricsNative = true;
    }

    apr_pool_t* m_pool = nullptr;
    std::unique_ptr<util::Log> m_log;
    std::unique_ptr<agent::Configuration> m_configuration;
    std::unique_ptr<util::TimeProvider> m_timeProvider;
};

}  // namespace hostmetricstest
