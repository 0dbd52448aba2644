// Agent operations that change process-wide state, in a binary of their own.
#include <gtest/gtest.h>

#include "agent/BaseAgent.h"
#include "agent/DebugFlags.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "util/TscCalibration.h"

namespace {

TEST(BaseAgentProcessWideTest, DebugFlagSwitchesTscCalibrationOffForGood) {
    testsupport::TempDir dir;
    testsupport::EmptyTrustStore trustStore(dir);
    ASSERT_TRUE(util::isTscCalibrationEnabled());
    {
        testsupport::TestAgent bare;
        // Without a configuration nothing changes.
        bare.applyDebugFlags();
        EXPECT_TRUE(util::isTscCalibrationEnabled());
    }
    testsupport::TestAgentWithConfiguration agent(dir);
    agent.agent().applyDebugFlags();
    EXPECT_TRUE(util::isTscCalibrationEnabled());
    agent.configuration().getDebugFlags()->debugDisableTscCalibrationNative = true;
    agent.agent().applyDebugFlags();
    EXPECT_FALSE(util::isTscCalibrationEnabled());
    // Clearing the flag later does not switch it on again.
    agent.configuration().getDebugFlags()->debugDisableTscCalibrationNative = false;
    agent.agent().applyDebugFlags();
    EXPECT_FALSE(util::isTscCalibrationEnabled());
}

}  // namespace
