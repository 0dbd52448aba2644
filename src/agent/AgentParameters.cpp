/*
 * Allocates the three sensor-type lists when the parameters are constructed and fills them with 0,
 * so a reader that stops at the first 0 finds each list empty until values are written.
 */
#include "agent/AgentParameters.h"

namespace agent {

namespace {

AgentParameters::SensorTypeList newSensorTypeList() {
    // Value-initialised: every element 0, so every list starts empty.
    AgentParameters::SensorTypeList list(
        new util::RelaxedAtomic<int32_t>[AgentParameters::kSensorTypeListSize]);
    for (int i = 0; i < AgentParameters::kSensorTypeListSize; ++i) {
        list[i] = 0;
    }
    return list;
}

}  // namespace

AgentParameters::AgentParameters()
    : m_sensorCaptureBlacklist(newSensorTypeList()),
      m_sensorEntrypointWhitelist(newSensorTypeList()),
      m_sensorEnableWhitelist(newSensorTypeList()) {}

AgentParameters::~AgentParameters() = default;

}  // namespace agent
