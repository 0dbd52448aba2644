#include "technology/sdk/SDKInstrumentorClient.h"

#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Signal.h"

namespace technology {
namespace sdk {

namespace {

const char* const kTransformationNotRegistered =
    "Transformation not registered due to disconnected Instrumentation channel";
const char* const kArgumentsNotRegistered =
    "Arguments not registered due to disconnected Instrumentation channel";

}  // namespace

bool TransformationSource::copyTransformation(int32_t methodId, SDKMethodInfo& out) {
    std::vector<SDKMethodInfo> all;
    if (methodId < 1 || !copyTransformations(all) || static_cast<size_t>(methodId) > all.size()) {
        return false;
    }
    out = all[static_cast<size_t>(methodId - 1)];
    return true;
}

SDKInstrumentorClient::SDKInstrumentorClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                             TransformationSource* source)
    : agent::InstrumentorClient(agent, configuration), m_source(source) {}

SDKInstrumentorClient::~SDKInstrumentorClient() {
    // The monitor calls the virtual operations of this object: it stops before this part is gone.
    stopMonitor();
}

int SDKInstrumentorClient::finishHandshake(int32_t reason) {
    // Under the socket mutex, held by connect: the new connection has got no method yet.
    m_sent.clear();
    return agent::InstrumentorClient::finishHandshake(reason);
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
    try {
        // The list is copied under the socket mutex: a registration of another thread either went out before
        // (and is not sent again) or waits until the list went out.
        SocketLock lock(*this);
        std::vector<SDKMethodInfo> methods;
        if (!m_source->copyTransformations(methods)) {
            return result;
        }
        logMessage(util::Log::kInfo, "Instrumentation channel: Sending %u Transformations",
                   static_cast<unsigned>(methods.size()));
        size_t sent = 0;
        for (;;) {
            for (; sent < methods.size(); ++sent) {
                // Each method is an exchange of its own.
                lock.renew();
                sendMissing(static_cast<int32_t>(sent + 1), methods[sent], kSentAll);
            }
            // A registration that gave up waiting for the socket mutex meanwhile: its method goes out here.
            if (!m_missedRegistration.exchange(false)) {
                break;
            }
            methods.clear();
            m_source->copyTransformations(methods);
        }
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
        lock.renew();
        sendMissing(methodId, method, kSentAll);
        ++methodId;
    }
}

uint8_t& SDKInstrumentorClient::sentMark(int32_t methodId) {
    const size_t index = static_cast<size_t>(methodId - 1);
    if (index >= m_sent.size()) {
        m_sent.resize(index + 1, 0);
    }
    return m_sent[index];
}

void SDKInstrumentorClient::sendMissing(int32_t methodId, const SDKMethodInfo& method, uint8_t wanted) {
    if (methodId < 1) {
        return;
    }
    // The method itself always first: its types never reach a connection that does not know it.
    if ((sentMark(methodId) & kSentTransformation) == 0) {
        sendTransformation(methodId, method);
        sentMark(methodId) |= kSentTransformation;
    }
    if ((wanted & kSentArguments) != 0 && method.m_argumentsRegistered &&
        (sentMark(methodId) & kSentArguments) == 0) {
        sendIdList(methodId, method.m_argumentTypes);
        sentMark(methodId) |= kSentArguments;
    }
    if ((wanted & kSentReturnType) != 0 && method.m_returnTypeRegistered &&
        (sentMark(methodId) & kSentReturnType) == 0) {
        sendIdPair(methodId, method.m_returnType);
        sentMark(methodId) |= kSentReturnType;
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
    if (!isConnected()) {
        logMessage(util::Log::kFine, "%s", disconnectedText);
        return kNotConnected;
    }
    try {
        // The socket mutex and the exchange together take no longer than the exchange's deadline: a channel
        // busy beyond it is stuck in another exchange, which ends with the connection (the re-send after the
        // reconnect sends what is missing here).
        SocketLock lock(*this, exchangeDeadline());
        if (!lock.held()) {
            m_missedRegistration.store(true);
            logMessage(util::Log::kFine, "%s() not sent: the Instrumentation channel is busy", operation);
            return kStatusBusy;
        }
        if (!isConnected()) {
            logMessage(util::Log::kFine, "%s", disconnectedText);
            return kNotConnected;
        }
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

int32_t SDKInstrumentorClient::registerMethod(int32_t methodId, uint8_t wanted) {
    if (m_source == nullptr) {
        return kNotConnected;
    }
    const bool types = (wanted & (kSentArguments | kSentReturnType)) != 0;
    return sendRegistration(types ? kArgumentsNotRegistered : kTransformationNotRegistered,
                            types ? "registerArguments" : "registerTransformation", [&] {
                                SDKMethodInfo method;
                                if (m_source->copyTransformation(methodId, method)) {
                                    sendMissing(methodId, method, wanted);
                                }
                            });
}

int32_t SDKInstrumentorClient::registerTransformation(int32_t methodId, const SDKMethodInfo& method) {
    return sendRegistration(kTransformationNotRegistered, "registerTransformation", [&] {
        if (methodId >= 1 && (sentMark(methodId) & kSentTransformation) == 0) {
            sendTransformation(methodId, method);
            sentMark(methodId) |= kSentTransformation;
        }
    });
}

int32_t SDKInstrumentorClient::registerArguments(int32_t methodId, const util::ArrayList<int32_t>& types) {
    return sendRegistration(kArgumentsNotRegistered, "registerArguments", [&] {
        if (methodId >= 1 && (sentMark(methodId) & kSentArguments) == 0) {
            sendIdList(methodId, types);
            sentMark(methodId) |= kSentArguments;
        }
    });
}

int32_t SDKInstrumentorClient::registerReturnType(int32_t methodId, int32_t type) {
    return sendRegistration(kArgumentsNotRegistered, "registerArguments", [&] {
        if (methodId >= 1 && (sentMark(methodId) & kSentReturnType) == 0) {
            sendIdPair(methodId, type);
            sentMark(methodId) |= kSentReturnType;
        }
    });
}

}  // namespace sdk
}  // namespace technology
