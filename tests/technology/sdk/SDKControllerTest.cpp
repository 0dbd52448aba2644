/*
 * Drives an SDK controller directly, without a Collector or a started agent. A fixture builds the
 * agent, then its configuration, then the controller that works on both. The tests change the
 * controller's parameters or hand it command codes, and read the effect from the return value or
 * the agent's capturing and active state.
 */
#include "technology/sdk/SDKController.h"

#include <gtest/gtest.h>

#include <memory>

#include "agent/AgentParameters.h"
#include "agent/communication/ByteBuffer.h"
#include "support/TestHelpers.h"
#include "support/TestAgent.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKControllerClient.h"
#include "util/Log.h"

using technology::sdk::SDKAgent;
using technology::sdk::SDKController;

namespace {

class Fixture : public ::testing::Test {
protected:
    Fixture()
        : m_trustStore(m_dir),
          m_agent(new SDKAgent(nullptr)),
          m_configuration(new technology::sdk::SDKConfiguration(m_agent->getLog(), "qvagentcore")),
          m_controller(new SDKController(m_agent.get(), m_configuration.get())) {
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }

    agent::AgentParameters::SensorTypeList& captureList() {
        return m_controller->getAgentParameters()->m_sensorCaptureBlacklist;
    }

    // The order of these members matters: the trust store is built from the directory, and the
    // configuration from the agent's log. Destruction runs backwards, so the controller goes
    // before the configuration and the agent whose raw pointers it was given.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore;
    std::unique_ptr<SDKAgent> m_agent;
    std::unique_ptr<technology::sdk::SDKConfiguration> m_configuration;
    std::unique_ptr<SDKController> m_controller;
};

// The Collector's capture list (black list) switches kit capturing: off while it names the kit's sensor type,
// on again when a later list does not.
TEST_F(Fixture, KitCapturingFollowsTheCaptureListOfTheKitsSensorType) {
    ASSERT_TRUE(m_agent->isCapturing());
    // Another type stands first, so the kit's type has to be found beyond the first entry.
    captureList()[0] = 17;
    captureList()[1] = SDKController::kSensorTypeId;
    m_controller->globalSensorTypeCaptureChanged();
    EXPECT_FALSE(m_agent->isCapturing());

    // A zero ends the list. The kit's type now stands behind it at index 2, so capturing comes
    // back on although the value is still in the array.
    captureList()[1] = 0;
    captureList()[2] = SDKController::kSensorTypeId;  // past the end of the list
    m_controller->globalSensorTypeCaptureChanged();
    EXPECT_TRUE(m_agent->isCapturing());
}

TEST_F(Fixture, EveryCommandIsDispatchedWithoutPreCheckOnItsOwnChannel) {
    agent::communication::ByteBuffer payload(16);
    for (int32_t code : {0, 1, 51, 109, 119}) {
        EXPECT_EQ(SDKController::kAnswerUnsupported, m_controller->preprocessCommand(code, 0, payload)) << code;
    }
    // The caller owns the client that is returned. The local pointer deletes it at the end of the
    // test body, while the fixture's controller and agent still exist.
    std::unique_ptr<agent::ControllerClient> client(m_controller->createControllerClient());
    EXPECT_NE(nullptr, dynamic_cast<technology::sdk::SDKControllerClient*>(client.get()));
    EXPECT_FALSE(m_agent->isActive()) << "no event sender, not started";
}

}  // namespace
