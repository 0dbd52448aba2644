#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/TraceTag.h"
#include "technology/sdk/SDKInstrumentorClient.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "technology/shared/SharedAgent.h"
#include "util/ArrayList.h"

namespace util {
class NonReentrantAtomicLock;
}

namespace technology {
namespace sdk {

class SDKConfiguration;

// The agent behind the native front-ends: the development kit (technology kind 1) and the host agent
// (kind 3). It owns its configuration, instrumentation channel, controller and event sender; init starts
// them in order, the destructor shuts them down in the order controller, event sender, instrumentation
// channel.
//
// Threads: init and the destructor run on the creating thread; terminate may run on the controller thread
// (command 109) or any other; the flags read across threads (terminated, capturing) are atomics. The
// transformation lock guards the method list and is held across a fork (taken in atForkPrepare, released in
// both parent and child); it is always taken before a channel's socket mutex, never inside one.
class SDKAgent : public technology::shared::SharedAgent,
                 public agent::TagDataFactory,
                 public TransformationSource {
public:
    static constexpr int32_t kKindDevelopmentKit = 1;
    static constexpr int32_t kKindHost = 3;
    // The host agent's connect wait (microseconds) and settings file.
    static constexpr int64_t kHostAgentWait = 5000000;
    static constexpr const char* kHostSettingsFile = "/qvhostagent.ini";
    static constexpr const char* kTransformationLockName = "transformationLock";
    // Sleep between two registration attempts (microseconds).
    static constexpr int64_t kRegistrationRetryDelay = 500000;

    // log may be null (the agent makes its own); owned.
    explicit SDKAgent(util::Log* log);
    // Controller, event sender and instrumentation channel are shut down and deleted in that order, then
    // the method list, the transformation lock and the configuration.
    ~SDKAgent() override;

    // ---- virtual operations of the base agents
    agent::InstrumentorClient* getInstrumentorClient() override;
    agent::communication::EventSender* createEventSender() override;
    void atForkPrepare() override;
    void atForkParent() override;
    void atForkChild() override;

    // ---- new virtual operations, in slot order
    virtual SDKInstrumentorClient* createSDKInstrumentorClient();
    virtual agent::Controller* createSDKController();
    // Creates the controller (createSDKController) and keeps it as the agent's controller.
    virtual void initController();
    // Records forkedChild as the terminated flag and shuts the agent down (channels logged off, log closed);
    // joins no thread but the instrumentation monitor, so the controller thread may call it.
    virtual void terminate(bool forkedChild);
    agent::TagData* createTagData() override;

    // ---- TransformationSource
    bool copyTransformations(std::vector<SDKMethodInfo>& out) override;

    // The start-up: configuration (settings file for the host agent, then the arguments), log, timer,
    // registration with the Collector, controller, event sender with its periodic providers. False when the
    // instrumentation monitor, the controller or its start failed; a failed registration alone is no failure
    // (the monitor keeps trying). The argument vector is read during the call only.
    bool init(int argc, char** argv, int32_t kind);
    // Registration with the Collector within the configured wait less the launcher's consumed wait (at
    // least one attempt), then the instrumentation monitor. False only when the monitor cannot start.
    bool connect(bool reconnect);
    // The runtime properties plus "java.capability.redefineclasses" and "agent.subtechtype".
    void initProperties();
    // The agent information lines with the kind's title, then the configuration report.
    void logSettings();
    // Shuts down and deletes the controller, the event sender and the instrumentation channel, in that order,
    // joining their threads; the destructor does it too. An owner calls it before deleting the agent, so
    // that no agent thread still runs while the agent's classes are being destroyed.
    void shutdownChannels();
    // Controller and event sender exist, not terminated, the Collector's capture option on and capturing.
    bool isActive();
    void setCapturing(bool capturing);

    int32_t getKind() const { return m_kind; }
    bool isTerminated() const { return m_terminated.load(std::memory_order_acquire); }
    bool isCapturing() const { return m_capturing.load(std::memory_order_relaxed); }
    SDKConfiguration* getSDKConfiguration() const { return m_sdkConfiguration; }
    int64_t getCpuTimeReuseWindow() const { return m_cpuTimeReuseWindow; }
    // The sub-technology name of a kind ("unknown" outside 0 to 5).
    static const char* getSubTechnologyName(int32_t kind);

    // Test seam: the sleep between two registration attempts (microseconds).
    void setRegistrationRetryDelay(int64_t micros) { m_registrationRetryDelay = micros; }

    // True when the start-up is to give up its registration with the Collector; false here.
    virtual bool isStartAborted();

protected:
    void setSDKInstrumentorClient(SDKInstrumentorClient* client);

private:
    // Step 2 of init for the host agent: the settings file of the storage's conf folder.
    void applyHostSettings();
    // Steps 5 and 6 of init: the timer, the CPU time source and the CPU-time reuse window.
    void initTimer();
    // Steps 13 to 15 of init: controller, event sender with providers, event channel. Returns false when
    // the controller cannot start; eventStatus receives the event channel's connect status.
    bool startChannels(int& eventStatus);

    int32_t m_kind;
    SDKConfiguration* m_sdkConfiguration;
    std::atomic<SDKInstrumentorClient*> m_sdkInstrumentorClient;
    util::NonReentrantAtomicLock* m_transformationLock;
    std::atomic<int32_t> m_nextMethodId;
    util::ArrayList<SDKMethodInfo*>* m_methodList;
    int64_t m_cpuTimeReuseWindow;
    std::atomic<bool> m_terminated;
    std::atomic<bool> m_capturing;
    int64_t m_registrationRetryDelay;
};

}  // namespace sdk
}  // namespace technology
