/*
 * Repeats the host's method registrations to the Collector after a reconnect. finishHandshake runs
 * the base handshake and, when that succeeds, passes the agent's registry to
 * resendTransformations, which copies the record pointers out under the registry's mutex and then
 * sends the requests from that copy.
 */
#include "agent/IADKInstrumentorClient.h"

#include <utility>
#include <vector>

#include "agent/MethodInfo.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Signal.h"

namespace agent {

IADKInstrumentorClient::IADKInstrumentorClient(Agent* agent, Configuration* configuration)
    : InstrumentorClient(agent, configuration), m_agent(agent) {}

IADKInstrumentorClient::~IADKInstrumentorClient() {
    // The monitor calls the virtual operations of this object: it stops before this part is gone.
    stopMonitor();
}

int IADKInstrumentorClient::finishHandshake(int32_t reason) {
    util::Signal::AutoBlockSigPipe blockSigPipe;
    const int status = InstrumentorClient::finishHandshake(reason);
    // The flag for the sub-agents is set only after the methods were sent; an exception on the way
    // leaves it as it was.
    if (status == kStatusOk && reason == kReasonReconnect) {
        resendTransformations(m_agent->getMethodIdMap());
        m_agent->setSubAgentRecoveryPending(true);
    }
    return status;
}

void IADKInstrumentorClient::resendTransformations(Agent::MethodIdMap* registry) {
    if (registry == nullptr) {
        return;
    }
    // The records live as long as the agent; their fields change only under the socket mutex, held here.
    std::vector<std::pair<int32_t, const MethodInfo*>> records;
    {
        // The lock ends with this block, so the network writes below happen after the registry is
        // released.
        util::AutoLock<util::Mutex> lock(registry->getMutex());
        records.reserve(registry->size());
        for (const auto& entry : *registry) {
            records.emplace_back(entry.getKey(), entry.getValue());
        }
    }
    logMessage(util::Log::kInfo, "Instrumentation channel: Sending %u Transformations",
               static_cast<unsigned>(records.size()));
    for (const auto& record : records) {
        const MethodInfo& method = *record.second;
        util::ArrayList<const util::TextRef*> arguments(
            static_cast<uint32_t>(method.m_argumentCount > 0 ? method.m_argumentCount : 0));
        // A positive count with a null array gives an empty argument list.
        for (int32_t i = 0; i < method.m_argumentCount && method.m_arguments != nullptr; ++i) {
            arguments.add(&method.m_arguments[i]);
        }
        // The transformation goes first, since the two requests after it refer to the same method
        // id.
        registerMethodTransformation(record.first, method.m_text1, method.m_text2, method.m_flags, arguments);
        if (method.m_argumentsRegistered) {
            sendIdList(record.first, method.m_captureList);
        }
        if (method.m_returnTypeRegistered) {
            sendIdPair(record.first, method.m_returnType);
        }
    }
}

}  // namespace agent
