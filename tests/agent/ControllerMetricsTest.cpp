/*
 * Checks that metric settings and cache commands sent by the Collector reach the agent's metric
 * objects. Commands go over a live control channel; the tests then look directly at the host
 * metrics model, the process metrics reader and their text caches, as well as at the configuration
 * that stores the accepted rules. The status in the answer tells whether a setting was applied
 * (200) or refused (500). The cache test also breaks the channel on purpose, because connecting
 * and disconnecting empty the caches as well.
 */
#include "agent/Controller.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent/ChannelTestSupport.h"
#include "agent/ControlTestSupport.h"
#include "agent/communication/EventBuffer.h"
#include "metrics/HostMetrics.h"
#include "metrics/ProcessMetrics.h"
#include "metrics/ProcessMetricsTestSupport.h"
#include "support/WireCodec.h"
#include "util/SimpleStringCacheWriter.h"

using agent::Controller;
using controltest::ControlSession;
using testsupport::WireWriter;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

const std::string kOk = WireWriter().int32(200).bytes();
const std::string kFailed = WireWriter().int32(500).bytes();

// The payload of commands 105 and 117: int16 count, then the pairs as short texts.
std::string properties(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // One pair gives the count 1 followed by two short texts, key then value; an empty list is
    // just the count 0.
    WireWriter writer;
    writer.int16(static_cast<int16_t>(pairs.size()));
    for (const auto& pair : pairs) {
        writer.shortText(pair.first).shortText(pair.second);
    }
    return writer.bytes();
}

TEST(ControllerMetricsTest, HostMetricRulesFromTheCollectorReachTheModel) {
    ControlSession session;
    session.start();
    // Fetched once and asked again after each command, so the rules have to change inside this
    // same object.
    util::HostMetrics* model = session.agent().getHostMetrics();
    ASSERT_NE(nullptr, model);

    EXPECT_EQ(kOk,
              session.exchange(Controller::kGenericProperties, 0,
                               properties({{"hostmetrics.inclusions", "nic(linux,eth0)"},
                                           {"hostmetrics.exclusions", "nic(linux,*);disk(linux,tmpfs,*)"}}),
                               4));
    // The exclusion text holds two rules separated by a semicolon, which the model sorts by kind:
    // one for nic, one for disk.
    EXPECT_EQ(1, model->getFilterRules().getNicInclusions().size());
    EXPECT_EQ(1, model->getFilterRules().getNicExclusions().size());
    EXPECT_EQ(1, model->getFilterRules().getDiskExclusions().size());
    EXPECT_STREQ("nic(linux,*);disk(linux,tmpfs,*)",
                 session.configuration().getHostMetricsExclusionRules().c_str());

    // Only the exclusions: the inclusions stay as the configuration kept them.
    EXPECT_EQ(kOk, session.exchange(Controller::kGenericProperties, 0,
                                    properties({{"hostmetrics.exclusions", "disk(linux,nfs,*)"}}), 4));
    // A given key replaces its whole list: the nic exclusion is gone (1 to 0) and the nfs disk
    // rule takes the place of the tmpfs one (still 1).
    EXPECT_EQ(1, model->getFilterRules().getNicInclusions().size());
    EXPECT_EQ(0, model->getFilterRules().getNicExclusions().size());
    EXPECT_EQ(1, model->getFilterRules().getDiskExclusions().size());

    // A rule the model refuses is answered 500.
    EXPECT_EQ(kFailed, session.exchange(Controller::kGenericProperties, 0,
                                        properties({{"hostmetrics.exclusions", "nic(linux)"}}), 4));
    EXPECT_TRUE(session.calls().contains("genericProperties"));
}

TEST(ControllerMetricsTest, AProcessPatternIsAppliedOrAnsweredWith500WhenAPassKeepsTheMetrics) {
    ControlSession session;
    apr_pool_t* pool = session.agent().getPool();
    util::ProcessMetrics::Services services;
    services.pool = pool;
    // Bounds how long a new pattern waits for the metrics' mutex, 20 ms here, so the refused
    // command below is answered soon.
    services.patternLockWaitMicros = 20000;
    processmetricstest::ScriptedReader* metrics = new processmetricstest::ScriptedReader(services);
    // Done before start(), so the controller thread finds the scripted reader from its first
    // command on.
    session.agent().replaceMetrics(nullptr, metrics);
    session.start();

    EXPECT_EQ(kOk, session.exchange(Controller::kProcessConfigProperties, 0,
                                    properties({{"processmetrics.pattern", "java*;node"}}), 4));
    EXPECT_TRUE(metrics->hasPattern());
    EXPECT_STREQ("java*;node", session.configuration().getProcessMetricsPattern().c_str());

    // A pass that does not end keeps the metrics' mutex: the new pattern is refused after the wait.
    metrics->hold();
    util::ProcessMetrics::Snapshot snapshot;
    std::thread pass([&] { metrics->collect(snapshot); });
    // The pass has to be inside, holding the mutex, before the command is sent; otherwise the new
    // pattern could get the lock first and be accepted.
    metrics->waitInside();
    EXPECT_EQ(kFailed, session.exchange(Controller::kProcessConfigProperties, 0,
                                        properties({{"processmetrics.pattern", "python"}}), 4));
    // Release before join, or the pass would stay held and the join would not return.
    metrics->release();
    pass.join();
    // The pass finished with the earlier pattern, so the refused "python" left no trace in the
    // reader.
    EXPECT_STREQ("java*;node", snapshot.m_processPatternString.c_str());
}

TEST(ControllerMetricsTest, TheMetricTextCachesAreEmptiedOnCommand99AndWhenTheChannelComesOrGoes) {
    ControlSession session;
    util::MetricTextCache& hostTexts = session.agent().getHostMetrics()->getEventTextCache();
    util::MetricTextCache& processTexts = session.agent().getProcessMetrics()->getStringCache();
    // Filled before the channel exists, so an empty cache after start() can be put down to the
    // connecting.
    hostTexts.addString("eth0");
    processTexts.addString("java");
    session.start();
    EXPECT_EQ(0u, hostTexts.size()) << "emptied when the channel connected";
    EXPECT_EQ(0u, processTexts.size());

    hostTexts.addString("eth0");
    processTexts.addString("java");
    // This command has no answer, hence zero bytes to read and no direct sign of when it is done.
    session.exchange(Controller::kNotifyServerConnected, 1, "", 0);
    // Commands are handled in order: once the next one is answered, command 99 is done.
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    EXPECT_EQ(0u, hostTexts.size());
    EXPECT_EQ(0u, processTexts.size());

    // The Collector drops the channel inside a frame; the agent connects again.
    hostTexts.addString("eth0");
    processTexts.addString("java");
    session.calls().clear();
    testsupport::ControlStep half;
    // Six bytes are half of the 12-byte header of code, value and payload size, so the agent is
    // still reading when the channel closes.
    half.bytes = testsupport::controlFrameHeader(Controller::kNoop, 0, 0).substr(0, 6);
    half.readAnswer = [](testsupport::CollectorChannel& channel) {
        channel.close();
        return std::string();
    };
    const size_t before = session.control().exchangeCount();
    session.control().queue(half);
    session.control().queue(testsupport::ControlStep::command(Controller::kNoop, 0, "", 12));
    // Two exchanges are added: the broken frame, then the NOOP on the new channel, which shows
    // that the agent has reconnected before the caches are checked.
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), before + 2));
    EXPECT_EQ(kOk, session.control().exchanges().back().answer.substr(0, 4));
    EXPECT_TRUE(session.calls().waitForAll({"controlChannelDisconnected", "controlChannelConnected(0)"}));
    EXPECT_EQ(0u, hostTexts.size());
    EXPECT_EQ(0u, processTexts.size());
}

}  // namespace
