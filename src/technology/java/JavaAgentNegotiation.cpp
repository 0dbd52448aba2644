// What the JVMTI and JVMPI front-ends of the Java agent share when they agree with the Collector on what they
// may use of their virtual machine: the offer of a potential set and the Collector's answer (request 12),
// the report of the set in effect (request 13), and the one-way instrumentation switch.

#include <memory>

#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "technology/java/JavaAgent.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AutoLock.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace technology {
namespace java {

util::Bitset JavaAgent::exchangePotentialSet(int32_t kind, const util::Bitset& potential, const char* sending,
                                             const char* receiving) {
    agent::InstrumentorClient* client = getInstrumentorClient();
    if (client == nullptr) {
        throw util::ConnectionError("no instrumentation channel");
    }
    util::Log* log = getLog();
    std::unique_ptr<util::Bitset> answer;
    {
        agent::Client::SocketLock lock(*client);
        log->log(util::Log::kFine, sending);
        client->sendPotentialSet(kind, potential, true);
        log->log(util::Log::kFine, receiving);
        answer = client->readAllowedSet();
    }
    util::Bitset allowed(potential.size());
    for (int bit = 0; answer != nullptr && bit < allowed.size(); ++bit) {
        if (answer->isSet(bit)) {
            allowed.set(bit);
        }
    }
    return allowed;
}

void JavaAgent::reportActiveSet(int32_t kind, const util::Bitset& set) {
    getRecoveryInformation()->setSet(kind, new util::Bitset(set));
    agent::InstrumentorClient* client = getInstrumentorClient();
    if (client == nullptr || getInstrumentationState() == kInstrumentationNoCollector) {
        return;
    }
    client->sendActiveSet(kind, set);
}

void JavaAgent::switchInstrumentationOnce(int32_t state) {
    const int32_t current = getInstrumentationState();
    if (current != kInstrumentationEnabled && current != kInstrumentationUnknown) {
        getLog()->logFormatted(util::Log::kWarning,
                               "Instrumentation already disabled (state %d), ignoring request to change it",
                               static_cast<int>(current));
        return;
    }
    JavaAgent::setInstrumentationState(state);
    shared::RecoveryInformation* recovery = getRecoveryInformation();
    util::AutoLock<util::Mutex> lock(recovery->getMutex());
    recovery->clearInstrumentationCaches();
}

}  // namespace java
}  // namespace technology
