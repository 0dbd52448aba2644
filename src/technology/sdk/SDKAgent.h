#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/CapturedArgument.h"
#include "agent/TraceTag.h"
#include "technology/sdk/SDKInstrumentorClient.h"
#include "technology/sdk/SDKMethodInfo.h"
#include "technology/sdk/SDKMethodRegistry.h"
#include "technology/shared/SharedAgent.h"
#include "util/ArrayList.h"

namespace agent {
class Attachment;
}
namespace util {
class NonReentrantAtomicLock;
}

namespace technology {
namespace sdk {

class SDKConfiguration;
class SDKTagData;

// The agent behind the native front-ends: the development kit (technology kind 1) and the host agent
// (kind 3). It owns its configuration, instrumentation channel, controller and event sender; init starts
// them in order, the destructor shuts them down in the order controller, event sender, instrumentation
// channel.
//
// Threads: init and the destructor run on the creating thread; terminate may run on the controller thread
// (command 109) or any other; the flags read across threads (terminated, capturing) are atomics. The
// transformation lock guards the method list for short sections only, never across an exchange with the
// Collector, so a kit call for a known method and the application's fork never wait for the network; it is
// held across a fork (taken in atForkPrepare, released in both parent and child). The channel sends a method
// to the Collector under its socket mutex, taking a copy of the record under the transformation lock.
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
    bool copyTransformation(int32_t methodId, SDKMethodInfo& out) override;

    // The start-up: configuration (settings file for the host agent, then the arguments), log, timer,
    // registration with the Collector, controller, event sender with its periodic providers. False when the
    // instrumentation monitor, the controller or its start failed; a failed registration alone is no failure
    // (the monitor keeps trying). The argument vector is read during the call only.
    bool init(int argc, char** argv, int32_t kind);
    // The first steps of init: the configuration, the log and the timer, without any thread or channel (for
    // an agent that only logs why it does not start).
    void configure(int argc, char** argv, int32_t kind);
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

    // ---- re-creation in a forked child

    // Start-up of this new agent (constructed without a log) from the agent of the parent process: the old
    // agent is terminated (unless it was), its configuration and method registry move to this agent (the
    // old one keeps them allocated but never uses them again), the instrumentation channel registers in
    // reconnect mode and sends every known method again, then controller and event channel start. False
    // when the monitor, the controller or the event channel failed.
    bool initFromOldAgent(SDKAgent* oldAgent);

    // ---- development kit operations (application threads; the kit's C layer catches every exception)
    //
    // Hot path: each works on the calling thread's tag and tag data; the transformation lock is held for the
    // method record lookup and the recording of a method's first argument and return types only, never across
    // their registration with the Collector, which the calling thread makes afterwards within its own
    // bounded exchange. Texts come counted (util::TextRef) and are copied before the call returns where they
    // are kept.

    // The id (1, 2, 3, ...) of a method, registering a new one with the Collector (the calling thread waits
    // for that one exchange only; a known method's id comes at once); -1 when inactive.
    int32_t getMethodId(const util::TextRef& methodName, const util::TextRef& sourceFile, int32_t lineNumber,
                        const util::TextRef& apiName, bool artificial);
    // The record of a method id, or null (no registry, or an id out of range). Under the transformation lock.
    SDKMethodInfo* getMethodInfo(int32_t methodId);
    int32_t getSerialNo(int32_t methodId, int32_t entryPoint);
    int32_t enter(int32_t methodId, int32_t serialNo, const util::ArrayList<agent::Attachment*>* attachments);
    void exit(int32_t methodId, int32_t serialNo, bool exception,
              const util::ArrayList<agent::Attachment*>* attachments);
    // value is the converted kit value; a text is copied into the thread's tag data.
    void capture(int32_t serialNo, const agent::CapturedArgument& value);
    void exceptionThrow(int32_t methodId, const util::TextRef& message, const util::TextRef& throwableClass);
    void customLog(int32_t methodId, const util::TextRef& loggerName, int32_t level,
                   const util::TextRef& message);
    // The application's text into the agent's log at its level (clamped to 0..7); no activity check.
    void logText(const char* text, int32_t level);
    // exit as a normal exit with a test node attachment (flag: third text given).
    void testNode(int32_t methodId, int32_t serialNo, const char* first, const char* second,
                  const char* third);

    // ---- trace tags, links and server paths
    int32_t getTag(uint8_t* buffer, int32_t size);
    int32_t getTagAsString(char* buffer, int32_t size);
    int32_t setTag(const uint8_t* tag);
    int32_t setTagFromString(const char* text);
    int32_t setCustomTag(const uint8_t* bytes, int32_t count);
    int32_t isTagValid(const uint8_t* tag);
    void linkClientTrellway(bool synchronous, const uint8_t* tag);
    void linkClientTrellwayFromString(bool synchronous, const char* text);
    void linkClientTrellwayByCustomTag(bool synchronous, const uint8_t* bytes, int32_t count);
    void startServerTrellway();
    void endServerTrellway();

    // The CPU time of the calling thread, reused when the tag data's last reading lies within the reuse
    // window; -1 without tag data.
    int64_t getThreadCpuTime(SDKTagData* data, int64_t now);
    // The Collector's capture-CPU-times option.
    bool captureCpuTimes();
    // The method registry (null for the host agent).
    SDKMethodRegistry* getMethodRegistry() const { return m_methodRegistry; }

protected:
    void setSDKInstrumentorClient(SDKInstrumentorClient* client);

private:
    // Step 2 of init for the host agent: the settings file of the storage's conf folder.
    void applyHostSettings();
    // Steps 5 and 6 of init: the timer, the CPU time source and the CPU-time reuse window.
    void initTimer();
    // Steps 13 to 15 of init: controller, event sender with providers, event channel. Returns false when
    // the controller cannot start; eventStatus receives the event channel's connect status. With
    // keepEventAttempt the event channel's connect gets at least the connect time-out even when the exchanges
    // before it used up the start-up's wait (a re-creation's result depends on it).
    bool startChannels(int& eventStatus, bool keepEventAttempt);
    // Debug line at info level when the flag is set.
    void kitDebug(bool flag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool isTrellwayDebug();
    bool isTaggingDebug();
    // "ziz.<name>: tag_id=%d, tag=%s" (or without a tag "ziz.<name>: tag=%s") under the tagging flag.
    void logTag(const char* name, const uint8_t* binaryTag, const agent::TraceTag* tag);
    void logCapturedArgument(int32_t serialNo, const agent::CapturedArgument& value);
    // The captured values' types into the record at the first entry (arguments) or exit (return type), under
    // the transformation lock; true when they are new and are to be sent (registerTypes).
    bool recordArgumentTypes(SDKMethodInfo& info, SDKTagData* data);
    bool recordReturnType(SDKMethodInfo& info, SDKTagData* data);
    // Sends a method's types to the Collector (the channel's registerMethod with them), counted in the call
    // statistics from start.
    void registerTypes(int32_t methodId, uint8_t types, int64_t start);

    int32_t m_kind;
    SDKConfiguration* m_sdkConfiguration;
    std::atomic<SDKInstrumentorClient*> m_sdkInstrumentorClient;
    util::NonReentrantAtomicLock* m_transformationLock;
    SDKMethodRegistry* m_methodRegistry;
    int64_t m_cpuTimeReuseWindow;
    std::atomic<bool> m_terminated;
    std::atomic<bool> m_capturing;
    int64_t m_registrationRetryDelay;
};

}  // namespace sdk
}  // namespace technology
