#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/InstrumentorClient.h"
#include "technology/sdk/SDKMethodInfo.h"

namespace technology {
namespace sdk {

// What the SDK instrumentation channel needs of its agent: a copy of the agent's method list.
class TransformationSource {
public:
    virtual ~TransformationSource() = default;
    // Copies every known method into out, in method-id order (index + 1 = id), taken under the agent's
    // transformation lock. False when the agent keeps no method list (the host agent).
    virtual bool copyTransformations(std::vector<SDKMethodInfo>& out) = 0;
};

// The instrumentation channel of the native agents. On top of the base channel it registers kit methods
// with the Collector - the method (request 24), its argument capture types (29) and its return capture type
// (30) - and after every reconnect (reason 8) sends every method its agent knows again, in id order.
//
// Threads: the register operations run on application threads that hold the agent's transformation lock;
// each takes the socket mutex for its request. The re-send after a reconnect copies the method list under
// the transformation lock first and writes the copy under the socket mutex afterwards, so the two locks are
// always taken in the same order (transformation lock, then socket mutex) and never nested the other way.
// SIGPIPE is blocked on the calling thread while any of them writes.
class SDKInstrumentorClient : public agent::InstrumentorClient {
public:
    // Result of a register operation on a channel that is not connected.
    static constexpr int32_t kNotConnected = 11;

    // None of the arguments is owned; source may be null (nothing to send again).
    SDKInstrumentorClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                          TransformationSource* source);
    ~SDKInstrumentorClient() override;

    // The base connect with SIGPIPE blocked; after a successful reconnect (reason 8) the agent's methods
    // are sent again ("Instrumentation channel: Sending %u Transformations"). A connection error during
    // that re-send becomes the last error and its code the result.
    int connect(int32_t reason) override;

    // Request 24 for a method; kNotConnected while the channel is down, else 0 or the code of the
    // connection error (kept as the last error).
    virtual int32_t registerTransformation(int32_t methodId, const SDKMethodInfo& method);
    // Request 29 with the argument capture types.
    virtual int32_t registerArguments(int32_t methodId, const util::ArrayList<int32_t>& types);
    // Request 30 with the return capture type.
    virtual int32_t registerReturnType(int32_t methodId, int32_t type);

    // Requests 24, 29 and 30 for every method of the list (ids from 1), under the socket mutex.
    void resendTransformations(const std::vector<SDKMethodInfo>& methods);

    // When set, the registration connects (reason 2) are made in reconnect mode (reason 8) until one
    // succeeds, so that a new agent of a forked child sends the methods its registry already holds.
    void setRegisterAsReconnect(bool reconnect) { m_registerAsReconnect.store(reconnect); }

private:
    // Request 24 for one method, the API name as its one text.
    void sendTransformation(int32_t methodId, const SDKMethodInfo& method);
    // Runs one register request under the socket mutex with SIGPIPE blocked: kNotConnected (and the fine
    // line disconnectedText) while the channel is down, else 0 or the code of the connection error.
    template <typename Request>
    int32_t sendRegistration(const char* disconnectedText, const char* operation, Request request);

    TransformationSource* m_source;
    std::atomic<bool> m_registerAsReconnect{false};
};

}  // namespace sdk
}  // namespace technology
