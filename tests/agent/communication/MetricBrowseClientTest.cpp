/*
 * Runs a MetricBrowseClient against a fake collector and compares the calls made with the records
 * that the collector decodes. A browse goes through connect(), a start, its data and then either
 * an end or a cancel; successive pieces of data arrive as one run of bytes. The remaining tests
 * cover the socket option after connecting, the answers of a client that never connected, and a
 * collector that closes while the client still writes. Log lines are captured around the calls,
 * since the client reports its progress and failures there as well as in its return values.
 */
#include "agent/communication/MetricBrowseClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "util/SocketConnection.h"

using agent::Client;
using agent::communication::MetricBrowseClient;
using dumptest::consoleOf;
using dumptest::DumpAgent;
using testsupport::DumpStream;

namespace {

// The variable exists to have the registration run during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

using MetricBrowseClientTest = dumptest::DumpChannelTest;

TEST_F(MetricBrowseClientTest, ABrowseCancelledAfterSomeDataReachesTheCollector) {
    DumpAgent agent(m_collector, m_dir);
    const std::string first = testsupport::letterPattern(300);
    // The zero byte in the data shows that the length counts and that the bytes are not handled as
    // a C string.
    const std::string second = testsupport::bytesOf({0x00, 0x02, 0x03, 0xff});
    std::string console;
    {
        MetricBrowseClient client(&agent.agent(), &agent.configuration());
        console = consoleOf(agent.log(), [&] {
            // Inside a lambda a failed ASSERT leaves the lambda, not the test, so the checks after
            // the block still run.
            ASSERT_EQ(0, client.connect(Client::kReasonRegister));
            EXPECT_EQ(0, client.sendStartBrowse(7, 3));
            EXPECT_EQ(0, client.sendBytes(first.data(), static_cast<int32_t>(first.size())));
            EXPECT_EQ(0, client.sendBytes(second.data(), 0)) << "nothing to send";
            EXPECT_EQ(0, client.sendBytes(second.data(), static_cast<int32_t>(second.size())));
            EXPECT_EQ(0, client.sendCancelBrowse(2));
        });
    }
    for (const char* line :
         {"Metric browse channel connected successfully \n",
          "START_EVENT: Metric browse started successfully", "ABORT_EVENT: Metric browse aborted"}) {
        EXPECT_NE(std::string::npos, console.find(line)) << line << "\n" << console;
    }
    auto channel = dumptest::closedChannel(m_collector, Client::kMetricBrowser);
    // The client is already destroyed here, so the stream is complete. The reader is given the
    // expected amount of data, 300 + 4 = 304 bytes; the send of length 0 adds nothing.
    const DumpStream stream = testsupport::readMetricBrowse(*channel, first.size() + second.size());
    EXPECT_EQ("", stream.error);
    EXPECT_FALSE(stream.truncated);
    EXPECT_EQ(
        (std::vector<std::string>{"startBrowse value=7 items=3", "data bytes=304", "cancelBrowse reason=2"}),
        stream.lines());
    // Stops the test before records[1] is read from a list that is too short.
    ASSERT_EQ(3u, stream.records.size());
    EXPECT_EQ(first + second, stream.records[1].data);
}

TEST_F(MetricBrowseClientTest, ABrowseLargerThanTheBufferEndsNormally) {
    DumpAgent agent(m_collector, m_dir);
    const std::string data = testsupport::letterPattern(200000);
    std::string console;
    {
        MetricBrowseClient client(&agent.agent(), &agent.configuration());
        ASSERT_EQ(0, client.connect(Client::kReasonRegister));
        EXPECT_EQ(0, client.sendStartBrowse(0, 1));
        EXPECT_EQ(0, client.sendBytes(data.data(), static_cast<int32_t>(data.size())));
        console = consoleOf(agent.log(), [&] { EXPECT_EQ(0, client.sendEndBrowse()); });
    }
    EXPECT_NE(std::string::npos, console.find("END_EVENT: Metric browse ended successfully")) << console;
    auto channel = dumptest::closedChannel(m_collector, Client::kMetricBrowser);
    const DumpStream stream = testsupport::readMetricBrowse(*channel, data.size());
    EXPECT_EQ((std::vector<std::string>{"startBrowse value=0 items=1", "data bytes=200000", "endBrowse"}),
              stream.lines());
    ASSERT_EQ(3u, stream.records.size());
    // The whole content is compared, so a piece lost, repeated or swapped where the buffer was
    // flushed would show even if the length were right.
    EXPECT_EQ(data, stream.records[1].data);
}

TEST_F(MetricBrowseClientTest, TheSocketRunsWithoutNoDelayOnceConnected) {
    DumpAgent agent(m_collector, m_dir);
    MetricBrowseClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    // With TCP_NODELAY off, the system may join small writes into fewer packets.
    EXPECT_EQ(0, dumptest::noDelayOf(client));
}

TEST_F(MetricBrowseClientTest, WithoutAConnectionEveryWriterAnswers103) {
    DumpAgent agent(m_collector, m_dir);
    MetricBrowseClient client(&agent.agent(), &agent.configuration());
    const char bytes[] = {1, 2, 3};
    EXPECT_EQ(103, client.sendStartBrowse(0, 1));
    EXPECT_EQ(103, client.sendBytes(bytes, 3));
    EXPECT_EQ(103, client.sendEndBrowse());
    EXPECT_EQ(103, client.sendCancelBrowse(1));
    // The arguments are checked before the connection: this client is not connected either, yet a
    // bad length or a null pointer answers 22 and not 103.
    EXPECT_EQ(22, client.sendBytes(bytes, -1)) << "an impossible length";
    EXPECT_EQ(22, client.sendBytes(nullptr, 3));
    // A writer without a connection fails; it does not open a channel by itself.
    EXPECT_EQ(0u, m_collector.channelCount());
}

TEST_F(MetricBrowseClientTest, AWriteToAClosedCollectorIsItsStatusAndTheLastError) {
    const std::string chunk = testsupport::letterPattern(4096);
    const struct {
        const char* name;
        // Each case wraps one writer, so the same loop can repeat it until it fails and then look
        // for the text that this writer logs.
        std::function<int(MetricBrowseClient&)> write;
        const char* logged;
    } cases[] = {
        {"start", [](MetricBrowseClient& c) { return c.sendStartBrowse(1, 2); },
         "MetricBrowseClient::Flush() --- EXCEPTION: rv:"},
        {"end", [](MetricBrowseClient& c) { return c.sendEndBrowse(); },
         "MetricBrowseClient::Flush() --- EXCEPTION: rv:"},
        {"cancel", [](MetricBrowseClient& c) { return c.sendCancelBrowse(1); },
         "MetricBrowseClient::sendCancelBrowse() --- EXCEPTION: rv:"},
        {"data",
         [&chunk](MetricBrowseClient& c) {
             return c.sendBytes(chunk.data(), static_cast<int32_t>(chunk.size()));
         },
         "ConnectionError at MetricBrowseClient::sendBytes(): "},
    };
    DumpAgent agent(m_collector, m_dir);
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricBrowseClient client(&agent.agent(), &agent.configuration());
        ASSERT_EQ(0, client.connect(Client::kReasonRegister));
        // The collector keeps the channels of earlier cases, so the index picks the one that
        // belongs to this client.
        auto channel = m_collector.waitForChannelOfType(Client::kMetricBrowser, index++);
        // Closing after the handshake makes the failure hit the writer under test and not the
        // setup of the channel.
        ASSERT_TRUE(channel->waitForHandshake());
        channel->close();
        ASSERT_TRUE(channel->waitForClosed());
        int status = 0;
        int writes = 0;
        const std::string console = consoleOf(agent.log(), [&] {
            // The first writes after the close can still succeed, because the system accepts them
            // before it learns that the other end is gone. The bound ends the loop if no write
            // fails; status then stays 0 and the next check reports it.
            while (status == 0 && writes++ < 100000) {
                status = c.write(client);
            }
        });
        EXPECT_NE(0, status);
        EXPECT_NE(103, status) << "the first failure is the connection's own error";
        EXPECT_EQ(status, client.getLastError().getCode());
        EXPECT_NE(std::string::npos, console.find(c.logged)) << console;
        // The failed write dropped the connection, so the same client now answers like one that
        // never connected.
        EXPECT_EQ(103, c.write(client)) << "the connection is gone";
    }
}

}  // namespace
