/*
 * Checks how the controller answers the cloud detection command and when it reports the outcome as
 * an event. A loopback metadata peer holds its reply back until the test releases it, so the test
 * decides whether the probe finishes within the detector's wait. The session installs a detector
 * factory before it starts, then connects an event sender to the same Collector, which gives two
 * channels to observe: command answers on one, cloud-detected events on the other. A finished
 * probe is reported while a NOOP is handled, so the tests send NOOPs between their looks at the
 * event channel.
 */
#include "agent/Controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/ControlTestSupport.h"
#include "agent/communication/EventSender.h"
#include "support/EventStream.h"
#include "support/FixtureDetector.h"
#include "support/HttpTunnelPeer.h"
#include "support/LoopbackServer.h"
#include "support/WireCodec.h"

using agent::Controller;
using controltest::ControlSession;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::FixtureDetector;
using testsupport::LoopbackServer;
using testsupport::PeerSocket;
using testsupport::WireWriter;

namespace {

// Runs during static initialization, so the environment is registered before gtest sets any up;
// gtest owns and deletes the object.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr uint8_t kCloudDetectedType = 84;

// A metadata service on loopback that answers only once the test lets it.
class MetadataPeer {
public:
    MetadataPeer()
        : m_server([this](PeerSocket& socket) {
              testsupport::readHttpRequest(socket);
              {
                  // The predicate covers a release() that came before the request: the wait then
                  // returns at once. The inner scope drops the mutex before the reply is written.
                  std::unique_lock<std::mutex> lock(m_mutex);
                  m_released.wait(lock, [this] { return m_answer; });
              }
              socket.writeAll(testsupport::httpResponse("i-0abc123def"));
              socket.waitForEof(5000);
          }) {}
    ~MetadataPeer() {
        // Release before stop: a handler still waiting for m_answer would otherwise have nothing
        // left to wake it.
        release();
        m_server.stop();
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex, so the handler cannot test the flag, miss the notification and
            // then sleep. Nothing sets it back: one release serves later requests too.
            m_answer = true;
        }
        m_released.notify_all();
    }
    uint16_t port() const { return m_server.port(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_answer = false;
    // Declared last, so the mutex, condition and flag exist before a connection can reach the
    // handler and outlive the server.
    LoopbackServer m_server;
};

// A control session whose agent has an event sender on the same Collector and whose controller makes its
// detector on a made-up VMware host probing the metadata peer.
class CloudSession {
public:
    explicit CloudSession(MetadataPeer& peer, int64_t probeWaitMicros) : m_root(new testsupport::TempDir()) {
        // Must precede start(). The factory keeps a reference to the peer, so the peer has to
        // outlive this session; the tests declare it first.
        m_session.controller().setVirtualizationDetectorFactory(
            [this, &peer, probeWaitMicros](agent::BaseAgent*) {
                util::VirtualizationDetectorCommon::Settings settings;
                settings.root = m_root->path().c_str();
                settings.ec2.host = "127.0.0.1";
                settings.ec2.port = peer.port();
                settings.ec2.socketTimeoutMicros = 5000000;
                settings.ec2.connectTimeoutMicros = 5000000;
                // The one setting the tests vary: 5000000 leaves time for an answer, 20000 (20 ms)
                // runs out while the peer holds it back. The socket timeouts stay at 5 s, so a
                // late answer is still read.
                settings.probeWaitMicros = probeWaitMicros;
                FixtureDetector* detector = new FixtureDetector(settings);
                detector->setHypervisorSignature("VMwareVMware");
                ++m_made;
                m_detector.store(detector);
                return detector;
            });
        m_session.start();
        m_sender.reset(new agent::communication::EventSender(&m_session.agent(), &m_session.configuration()));
        EXPECT_EQ(0, m_sender->connect(agent::Client::kReasonRegister)) << m_sender->getLastError().what();
        m_session.agent().setEventSender(m_sender.get());
    }
    ~CloudSession() {
        // The controller stops first, so no command handler can use the sender while it is
        // detached from the agent and then freed.
        m_session.controller().shutdown();
        m_session.agent().setEventSender(nullptr);
        m_sender.reset();
    }

    std::string detection() {
        return m_session.exchange(Controller::kVirtualizationAndCloudDetection, 0, "", 8);
    }
    void noop() { EXPECT_EQ(12u, m_session.exchange(Controller::kNoop, 0, "", 12).size()); }
    // The cloud-detected events received so far (after a marker event that follows them).
    std::vector<std::string> cloudEvents() {
        // The marker travels behind the events on the same ordered stream, so once it is decoded,
        // the events sent before it have been decoded too.
        m_sender->sendUnregisterSubAgent(3);
        ++m_markersSent;
        std::vector<std::string> texts;
        m_session.collector().waitFor(
            [&] {
                // The condition runs repeatedly over the whole stream, so the list restarts on
                // each pass. The result therefore covers the entire session: a second call still
                // returns the one "EC2".
                texts.clear();
                int markers = 0;
                for (const EventRecord& record : records()) {
                    markers += record.type == 77 ? 1 : 0;
                    if (record.type == kCloudDetectedType) {
                        EventFieldReader reader(record);
                        const testsupport::WireText text = reader.text();
                        EXPECT_EQ(367, text.ccsid);
                        EXPECT_TRUE(reader.atEnd());
                        texts.push_back(text.bytes);
                    }
                }
                // Compared with the markers of all calls so far, because decoding starts at the
                // beginning: the second call needs two.
                return markers >= m_markersSent;
            },
            10000);
        return texts;
    }
    FixtureDetector* detector() const { return m_detector.load(); }
    int made() const { return m_made.load(); }
    ControlSession& session() { return m_session; }

private:
    std::vector<EventRecord> records() {
        auto channel = m_session.collector().waitForChannelOfType(agent::Client::kEventSender, 0, 0);
        size_t consumed = 0;
        return channel ? testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed)
                       : std::vector<EventRecord>();
    }

    std::unique_ptr<testsupport::TempDir> m_root;
    ControlSession m_session;
    std::unique_ptr<agent::communication::EventSender> m_sender;
    // Atomic because the factory writes these while a command is handled and the test thread reads
    // them.
    std::atomic<FixtureDetector*> m_detector{nullptr};
    std::atomic<int> m_made{0};
    int m_markersSent = 0;
};

std::string kinds(int32_t cloud, int32_t hypervisor) {
    return WireWriter().int32(cloud).int32(hypervisor).bytes();
}

TEST(ControllerCloudDetectionTest, AProbeAnsweredInTimeIsReportedAsEc2AtTheNextNoop) {
    MetadataPeer peer;
    peer.release();
    CloudSession cloud(peer, 5000000);
    EXPECT_EQ(kinds(1, 1), cloud.detection());
    cloud.noop();
    EXPECT_EQ(std::vector<std::string>{"EC2"}, cloud.cloudEvents());
    // Later NOOP commands send nothing more; a second detection answers the same without detecting again.
    cloud.noop();
    EXPECT_EQ(kinds(1, 1), cloud.detection());
    EXPECT_EQ(std::vector<std::string>{"EC2"}, cloud.cloudEvents());
    EXPECT_EQ(1, cloud.made());
}

TEST(ControllerCloudDetectionTest, ALateAnswerIsNoCloudAndTheEventSaysSo) {
    MetadataPeer peer;
    CloudSession cloud(peer, 20000);
    EXPECT_EQ(kinds(0, 1), cloud.detection());
    // The probe still waits for its answer: NOOP sends nothing yet.
    cloud.noop();
    EXPECT_TRUE(cloud.cloudEvents().empty());
    peer.release();
    ASSERT_NE(nullptr, cloud.detector());
    ASSERT_TRUE(channeltest::waitUntil([&] { return cloud.detector()->isEc2ProbeFinished(); }));
    // The probe itself succeeded after the 20 ms were over, yet the first verdict stands: the
    // event says "not detected" and a repeated command still answers 0, 1.
    EXPECT_TRUE(cloud.detector()->getEc2Detector().getResult()) << "the answer came, but too late";
    cloud.noop();
    EXPECT_EQ(std::vector<std::string>{"not detected"}, cloud.cloudEvents());
    EXPECT_EQ(kinds(0, 1), cloud.detection());
}

}  // namespace
