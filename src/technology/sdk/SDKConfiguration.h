#pragma once

#include "agent/Configuration.h"

namespace technology {
namespace sdk {

// The configuration of the native agents (development kit and host agent): the base configuration with two
// defaults of its own - the transformation time check looks at 30 classes and allows 10 ms on average - and
// the running executable's file name as the agent name in place of "unnamed". The host agent sets its own
// name and wait after construction.
class SDKConfiguration : public agent::Configuration {
public:
    static constexpr int64_t kDefaultTransformationSamples = 30;
    static constexpr int64_t kDefaultTransformationMaxAvgWait = 10;
    // The event sender's timer period (µs): the metric events' tick.
    static constexpr int64_t kDefaultTimerPeriod = 10000000;

    // log is not owned; libraryName is the name the agent library is found by ("qvagentcore").
    SDKConfiguration(util::Log* log, const util::String& libraryName);
    ~SDKConfiguration() override;

    void registerOptions(agent::OptionTable& table) override;
    bool parseOptions(const util::Properties& options, bool environmentWins) override;

    // The file name of the running executable (behind the last '/' of /proc/self/exe below root); empty
    // when the link cannot be read.
    static util::String getExecutableName(const char* root = "/");

    // The timer period in microseconds: the designed 10 seconds unless the option "timerperiod" (in
    // milliseconds, at least 1) shortens it, as tests and demonstrations of the host agent do.
    int64_t getTimerPeriod() const { return m_timerPeriod; }

private:
    int64_t m_timerPeriod = kDefaultTimerPeriod;
};

}  // namespace sdk
}  // namespace technology
