#include "technology/sdk/SDKInstrumentorClient.h"

#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Signal.h"

namespace technology {
namespace sdk {

namespace {

const char* const kArgumentsNotRegistered =
    "Arguments not registered due to disconnected Instrumentation channel";

}  // namespace

SDKInstrumentorClient::SDKInstrumentorClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                             TransformationSource* source)
    : agent::InstrumentorClient(agent, configuration), m_source(source) {}

SDKInstrumentorClient::~SDKInstrumentorClient() {
    // The monitor calls the virtual operations of this object: it stops before this part is gone.
    stopMonitor();
}

int SDKInstrumentorClient::connect(int32_t reason) {
    util::Signal::AutoBlockSigPipe blockSigPipe;
    if (reason == kReasonRegister && m_registerAsReconnect.load()) {
        reason = kReasonReconnect;
    }
    const int result = agent::InstrumentorClient::connect(reason);
    if (result == kStatusOk && reason == kReasonReconnect) {
        m_registerAsReconnect.store(false);
    }
    if (result != kStatusOk || reason != kReasonReconnect || m_source == nullptr) {
        return result;
    }
    std::vector<SDKMethodInfo> methods;
    if (!m_source->copyTransformations(methods)) {
        return result;
    }
    logMessage(util::Log::kInfo, "Instrumentation channel: Sending %u Transformations",
               static_cast<unsigned>(methods.size()));
    try {
        resendTransformations(methods);
    } catch (const util::ConnectionError& e) {
        setLastError(e);
        return e.getCode();
    }
    return result;
}

void SDKInstrumentorClient::resendTransformations(const std::vector<SDKMethodInfo>& methods) {
    SocketLock lock(*this);
    int32_t methodId = 1;
    for (const SDKMethodInfo& method : methods) {
        sendTransformation(methodId, method);
        if (method.m_argumentsRegistered) {
            sendIdList(methodId, method.m_argumentTypes);
        }
        if (method.m_returnTypeRegistered) {
            sendIdPair(methodId, method.m_returnType);
        }
        ++methodId;
    }
}

void SDKInstrumentorClient::sendTransformation(int32_t methodId, const SDKMethodInfo& method) {
    util::ArrayList<const util::TextRef*> apiNames(1);
    apiNames.add(&method.m_apiName);
    registerMethodTransformation(methodId, method.m_methodName, method.m_sourceFile, method.m_lineNumber,
                                 apiNames);
}

template <typename Request>
int32_t SDKInstrumentorClient::sendRegistration(const char* disconnectedText, const char* operation,
                                                Request request) {
    if (!isConnectedLocked()) {
        logMessage(util::Log::kFine, "%s", disconnectedText);
        return kNotConnected;
    }
    try {
        SocketLock lock(*this);
        util::Signal::AutoBlockSigPipe blockSigPipe;
        request();
        return 0;
    } catch (const util::ConnectionError& e) {
        logMessage(util::Log::kFine, "%s() --- EXCEPTION: rv:%d, info:<%s>", operation, e.getCode(),
                   e.what());
        setLastError(e);
        return e.getCode();
    }
}

int32_t SDKInstrumentorClient::registerTransformation(int32_t methodId, const SDKMethodInfo& method) {
    return sendRegistration("Transformation not registered due to disconnected Instrumentation channel",
                            "registerTransformation", [&] { sendTransformation(methodId, method); });
}

int32_t SDKInstrumentorClient::registerArguments(int32_t methodId, const util::ArrayList<int32_t>& types) {
    return sendRegistration(kArgumentsNotRegistered, "registerArguments",
                            [&] { sendIdList(methodId, types); });
}

int32_t SDKInstrumentorClient::registerReturnType(int32_t methodId, int32_t type) {
    return sendRegistration(kArgumentsNotRegistered, "registerArguments",
                            [&] { sendIdPair(methodId, type); });
}

}  // namespace sdk
}  // namespace technology
