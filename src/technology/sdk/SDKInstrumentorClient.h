#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/InstrumentorClient.h"
#include "technology/sdk/SDKMethodInfo.h"

namespace technology {
namespace sdk {

// What the SDK instrumentation channel needs of its agent: copies of the agent's method records.
class TransformationSource {
public:
    virtual ~TransformationSource() = default;
    // Copies every known method into out, in method-id order (index + 1 = id), taken under the agent's
    // transformation lock. False when the agent keeps no method list (the host agent).
    virtual bool copyTransformations(std::vector<SDKMethodInfo>& out) = 0;
    // A copy of one method's record (ids from 1); false when there is none. By default out of the whole list.
    virtual bool copyTransformation(int32_t methodId, SDKMethodInfo& out);
};

// The instrumentation channel of the native agents. On top of the base channel it registers kit methods
// with the Collector - the method (request 24), its argument capture types (29) and its return capture type
// (30) - and after every reconnect (reason 8) sends every method its agent knows again, in id order.
//
// Each connection gets every request of a method once: the channel keeps, per connection and under its socket
// mutex, which of the requests 24, 29 and 30 of each method went out, so a registration that meets the
// re-send after a reconnect sends nothing twice and a method's 29 and 30 never precede its 24.
//
// Threads: registerMethod runs on application threads, which hold no lock of the agent: it waits for the
// socket mutex and its exchange together no longer than the exchange's deadline (a Collector that holds an
// answer back holds up the one registering thread only, and not beyond that). Records are copied under the
// agent's transformation lock, which is taken inside the socket mutex and only for the copy. SIGPIPE is
// blocked on the calling thread while any of them writes.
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

    // What registerMethod sends besides the method itself (request 24, always first when the connection
    // did not get it yet): its argument types (29), its return type (30), when the record has them.
    static constexpr uint8_t kSentTransformation = 1;
    static constexpr uint8_t kSentArguments = 2;
    static constexpr uint8_t kSentReturnType = 4;
    static constexpr uint8_t kSentAll = kSentTransformation | kSentArguments | kSentReturnType;

    // Brings the Collector up to date about a method on the current connection, its record copied from the
    // source: request 24 unless it went out already, then 29 and 30 as wanted, when the record has the types
    // and they did not go out. kNotConnected (11) while the channel is down, kStatusBusy (70025) when the
    // socket mutex stayed busy until the deadline (the channel is stuck in another exchange; the re-send
    // after its reconnect covers the method), else 0 or the code of the connection error (kept as the last
    // error).
    int32_t registerMethod(int32_t methodId, uint8_t wanted = kSentTransformation);
    // Request 24 for a method; kNotConnected while the channel is down, else 0 or the code of the
    // connection error (kept as the last error).
    virtual int32_t registerTransformation(int32_t methodId, const SDKMethodInfo& method);
    // Request 29 with the argument capture types.
    virtual int32_t registerArguments(int32_t methodId, const util::ArrayList<int32_t>& types);
    // Request 30 with the return capture type.
    virtual int32_t registerReturnType(int32_t methodId, int32_t type);

    // Requests 24, 29 and 30 for every method of the list (ids from 1) that this connection did not get yet,
    // under the socket mutex.
    void resendTransformations(const std::vector<SDKMethodInfo>& methods);

    // A new connection has got none of the methods.
    int finishHandshake(int32_t reason) override;

    // When set, the registration connects (reason 2) are made in reconnect mode (reason 8) until one
    // succeeds, so that a new agent of a forked child sends the methods its registry already holds.
    void setRegisterAsReconnect(bool reconnect) { m_registerAsReconnect.store(reconnect); }

private:
    // Request 24 for one method, the API name as its one text.
    void sendTransformation(int32_t methodId, const SDKMethodInfo& method);
    // Under the socket mutex: what of wanted the record holds and the connection did not get, in the order
    // 24, 29, 30.
    void sendMissing(int32_t methodId, const SDKMethodInfo& method, uint8_t wanted);
    // Under the socket mutex: the mark of a method, made when needed.
    uint8_t& sentMark(int32_t methodId);
    // Runs one register request under the socket mutex with SIGPIPE blocked: kNotConnected (and the fine
    // line disconnectedText) while the channel is down, else 0 or the code of the connection error.
    template <typename Request>
    int32_t sendRegistration(const char* disconnectedText, const char* operation, Request request);

    TransformationSource* m_source;
    std::atomic<bool> m_registerAsReconnect{false};
    // Per method id - 1, under the socket mutex: the requests the current connection got.
    std::vector<uint8_t> m_sent;
    // A registration gave up waiting for the socket mutex: the re-send in progress looks at the list again.
    std::atomic<bool> m_missedRegistration{false};
};

}  // namespace sdk
}  // namespace technology
