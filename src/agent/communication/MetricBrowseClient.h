#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/Client.h"

namespace agent {
namespace communication {

// The metric browse channel (type 108): one connection per browse that carries the browse result, which
// the Java side of the agent prepares, one way to the Collector: sendStartBrowse, any number of sendBytes
// chunks, then sendEndBrowse or sendCancelBrowse, after which the agent deletes the channel. Nothing is read
// after the handshake; the socket runs with the no-delay option off.
//
// Every writer flushes and returns a status, never throwing: 0 written, 103 when the channel holds no
// connected socket, else the code of the connection error (kept as the last error and logged at fine level).
//
// Threads: written by the Java thread that runs the browse; creation and deletion are serialised by the
// agent's metric browse mutex. The writers take no lock.
class MetricBrowseClient : public Client {
public:
    static constexpr int kRecordStartBrowse = 1;
    static constexpr int kRecordEndBrowse = 2;
    static constexpr int kRecordCancelBrowse = 3;
    static constexpr int32_t kStatusNoConnection = 103;

    // Neither argument is owned; both outlive the channel.
    MetricBrowseClient(BaseAgent* agent, Configuration* configuration);

    // ---- virtual operations of agent::Client replaced here

    // The base's last handshake step, then "Metric browse channel connected successfully " at info.
    int finishHandshake(int32_t reason) override;
    ~MetricBrowseClient() override;
    // 108
    int32_t getClientType() override;
    // The base connect; once connected, the socket's no-delay option goes off (its status is ignored).
    int connect(int32_t reason) override;

    // ---- records, each flushed

    // Code 1: int32 value, int32 item count (both as the Java side passes them).
    int sendStartBrowse(int32_t value, int32_t itemCount);
    // Code 2.
    int sendEndBrowse();
    // Code 3: byte reason.
    int sendCancelBrowse(int reason);
    // The bytes as they are, no length. A length of 0 writes nothing; a negative length, or bytes missing
    // for a positive one, writes nothing and answers 22.
    int sendBytes(const void* bytes, int32_t length);

private:
    // Logs a failed record: "MetricBrowseClient::<writer>() --- EXCEPTION: rv:<code>, info:<text>".
    void logError(const char* writer, const util::ConnectionError& error) const;
};

}  // namespace communication
}  // namespace agent
