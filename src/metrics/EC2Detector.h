#pragma once

#include <apr_errno.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "util/Runnable.h"
#include "util/String.h"

namespace util {

// Where and how the EC2 probe asks; the instance metadata service's values by default (a fixed link-local
// address on the instance network).
struct EC2Endpoint {
    static constexpr const char* kMetadataHost = "169.254.169.254";

    String host = String(kMetadataHost);
    uint16_t port = 80;
    // The "Host" header names the service itself.
    String hostHeader = String(kMetadataHost);
    int64_t socketTimeoutMicros = 100000;  // each send and receive
    int64_t connectTimeoutMicros = 50000;  // the connect
};

// Asks the cloud's instance metadata service for the instance id over plain HTTP, once, on a thread of its
// own (run): an answer with status 200 and a complete body of the announced length means the agent runs on
// an EC2 instance. The probe connects with short time-outs and reads at most kMaxAnswer bytes; it parses the
// answer by its length and never looks past what it received.
//
// Threads: run sets succeeded before finished, both published with release; isFinished, getResult and
// waitFinished may be called from any thread.
class EC2Detector : public Runnable {
public:
    static constexpr const char* kMetadataHost = EC2Endpoint::kMetadataHost;
    static constexpr const char* kRequestPath = "/latest/meta-data/instance-id";
    static constexpr int32_t kMaxAnswer = 1024;
    static constexpr int64_t kMaxContentLength = 64535;
    static constexpr int32_t kOutputBufferSize = 65536;

    using Endpoint = EC2Endpoint;

    explicit EC2Detector(const Endpoint& endpoint = Endpoint());
    ~EC2Detector() override;
    EC2Detector(const EC2Detector&) = delete;
    EC2Detector& operator=(const EC2Detector&) = delete;

    // The thread body: succeeded = (probe() == 0), then finished. Always 0.
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    // Connects, sends the request, reads the answer (until it is complete, the peer closes, kMaxAnswer bytes
    // arrived, a receive fails or the socket time-out has passed since the first read) and parses it: 0 for a
    // complete 200 answer, else an APR status.
    apr_status_t probe();

    // The status line (without its line end): "HTTP/1." and a status at offset 9 that is 200; 0 or
    // APR_EGENERAL.
    static apr_status_t parseStatusLine(const char* line, size_t length);
    // The bytes after the status line: "Content-Length: " with a value of at most kMaxContentLength, the
    // header end (CR LF CR LF) after it, and a body of that length inside the bytes: 0; APR_EINCOMPLETE
    // without a header end; else APR_EGENERAL.
    static apr_status_t parseBody(const char* bytes, size_t length);
    // The whole answer: the status line up to the first line feed (a CR right before it cut off), then the
    // body. APR_EGENERAL without a line feed.
    static apr_status_t parseAnswer(const char* bytes, size_t length);

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    bool isFinished() const { return m_finished.load(std::memory_order_acquire); }
    // Finished and succeeded.
    bool getResult() const { return isFinished() && m_succeeded.load(std::memory_order_acquire); }
    // Waits at most micros for the probe to finish; true when it has.
    bool waitFinished(int64_t micros);
    const Endpoint& getEndpoint() const { return m_endpoint; }

    // Process-wide: when set, the probe refuses every host that is not a loopback address (test programs
    // set it, so that no test ever reaches outside the machine).
    static void setLoopbackOnly(bool loopbackOnly);
    static bool isLoopbackOnly();
    // A literal loopback address (127.0.0.0/8, ::1) or "localhost".
    static bool isLoopbackHost(const char* host);

private:
    Endpoint m_endpoint;
    std::atomic<bool> m_connected;
    std::atomic<bool> m_succeeded;
    std::atomic<bool> m_finished;
    std::mutex m_waitLock;
    std::condition_variable m_finishedSignal;
};

}  // namespace util
