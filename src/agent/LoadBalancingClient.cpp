/*
 * Asks one Collector after another for the list of Collector groups until an exchange completes.
 * requestConfiguration runs each attempt under the socket lock: connect, send the request, check
 * the status, then let readCollectorList read, store and acknowledge the groups. An error thrown
 * at any of these steps lands in the handlers of the same attempt, which close the connection and
 * record the last error. Except when memory runs out, the configuration then moves to its next
 * endpoint and the loop goes on. The agent holds a pointer to this channel only while the request
 * runs.
 */
#include "agent/LoadBalancingClient.h"

#include <unistd.h>

#include <new>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "util/Log.h"
#include "util/SocketConnection.h"
#include "util/Version.h"

namespace agent {

LoadBalancingClient::LoadBalancingClient(BaseAgent* agent) : Client(agent, agent->getConfiguration()) {}

LoadBalancingClient::~LoadBalancingClient() = default;

int LoadBalancingClient::requestConfiguration(bool report) {
    Configuration* configuration = getConfiguration();
    const int attempts = configuration->getCollectorCount();
    if (attempts == 0) {
        return kStatusNoEndPoint;
    }
    // A stop of the agent cancels the request.
    struct StartupChannel {
        BaseAgent* agent;
        ~StartupChannel() { agent->setStartupChannel(nullptr); }
    } startup{getAgent()};
    // The guard above already exists here, so its destructor takes this pointer back from the
    // agent on every way out, exceptions included.
    getAgent()->setStartupChannel(this);
    util::SocketConnection& connection = getConnection();
    int result = kStatusOk;
    for (int attempt = 0; attempt < attempts && !getAgent()->isStopRequested(); ++attempt) {
        // Kept for the messages below, which have to name the endpoint this attempt used.
        const EndPoint collector = configuration->getCollector();
        // Each attempt is one exchange: it ends by its deadline, whatever the Collector does.
        SocketLock lock(*this);
        forgetConnectFailure();
        try {
            result = connectToCollector();
            setHandshakeTimeout(getSocketTimeout());
            connection.writeInt(kRequest);
            connection.writeInt(util::getVersionMajor());
            connection.writeInt(util::getVersionMinor());
            connection.writeInt(util::getVersionRevision());
            connection.writeInt(util::getVersionBuild());
            // Start time and process id are mixed into one number: start time 1000 and process id
            // 24 give 1008.
            connection.writeLong(getAgent()->getStartTime() ^ static_cast<int64_t>(getpid()));
            connection.flush();
            const int32_t status = connection.readInt();
            handleHandshakeResponse(status);
            // Only a 200 answer is followed by a list, so nothing more is read for another status.
            if (status == kResponseOk) {
                logMessage(util::Log::kInfo, "Reading LoadBalancing configuration from %s:%u",
                           collector.m_host.c_str(), static_cast<unsigned>(collector.m_port));
                readCollectorList(report);
            }
            connection.close();
            lock.release();
            return result;
        } catch (const util::ConnectionError& e) {
            connection.close();
            lock.release();
            // The error's own text: a code of the agent's own (a declining answer, a protocol error) has no
            // platform text that fits.
            const util::String text = describeFailure(e);
            logMessage(util::Log::kInfo, "Could not retrieve LoadBalancing configuration from %s:%u (%d): %s",
                       collector.m_host.c_str(), static_cast<unsigned>(collector.m_port), e.getCode(),
                       text.c_str());
            setLastError(util::ConnectionError(
                e.getCode(), "Exception while retrieving LoadBalancing configuration: (%d): %s", e.getCode(),
                text.c_str()));
            result = e.getCode();
        } catch (const std::bad_alloc&) {
            // std::bad_alloc derives from std::exception, so this handler has to stand before the
            // general one. It returns at once instead of trying the next endpoint.
            connection.close();
            lock.release();
            logMessage(util::Log::kSevere, "Request LoadBalancing configuration: Out of memory.");
            setLastError(util::ConnectionError("Out of memory.", kStatusNoMemory));
            return kStatusNoMemory;
        } catch (const std::exception& e) {
            connection.close();
            lock.release();
            logMessage(util::Log::kInfo, "Could not retrieve LoadBalancing configuration from %s:%u: %s",
                       collector.m_host.c_str(), static_cast<unsigned>(collector.m_port), e.what());
            setLastError(util::ConnectionError(e.what(), kStatusInternalError));
            result = kStatusInternalError;
        }
        // Reached only after a failed attempt, the last one included. If there is no endpoint to
        // move to, the loop ends and result still carries the code of the failure above.
        try {
            configuration->nextCollector(true);
        } catch (const std::exception& e) {
            logMessage(util::Log::kWarning, "No next Server/Collector: %s", e.what());
            break;
        }
    }
    return result;
}

void LoadBalancingClient::readCollectorList(bool report) {
    util::SocketConnection& connection = getConnection();
    const int16_t count = connection.readShort();
    // Checked before any text is read, so a wrong count can't start a long run of reads: 1000
    // passes, 1001 doesn't, and a short with its top bit set arrives as a negative number.
    if (count < 0 || count > kMaxCollectorGroups) {
        raiseProtocolError("Invalid number of Server/Collector groups received. Incompatible protocol?");
    }
    Configuration* configuration = getConfiguration();
    util::ArrayList<util::String> texts;
    for (int16_t i = 0; i < count; ++i) {
        util::String text;
        readShortText(text);
        texts.add(text);
    }
    // A list refused for what it names keeps the stored one; its frames were sound, so it is acknowledged.
    CollectorGroups groups;
    if (configuration->parseCollectorList(texts, groups)) {
        try {
            // A failure to store is only logged, and the Collector still gets its acknowledgement.
            configuration->storeSevers(groups, true, report);
        } catch (const std::exception& e) {
            logMessage(util::Log::kWarning, "Exception setting collector peer list: %s", e.what());
        }
    }
    // An accepted list has been handed over by now. If this write fails, the attempt counts as
    // failed, but the list isn't taken back.
    connection.writeInt(kResponseOk);
    connection.flush();
}

}  // namespace agent
