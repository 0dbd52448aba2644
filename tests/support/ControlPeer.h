#pragma once

// The Collector's side of the control channel (type 103) for the fake Collector: it sends the commands a test
// queued, one after another, and reads each answer, all with the independent codec of WireCodec.h.
//
// A command frame is int32 code, int32 value, int32 payload size and the payload. A step may instead write
// any bytes (garbage, a header whose size lies, half a frame). Each step says how its answer is read: a
// number of bytes (0 for commands without an answer), a reader of its own, or "until the agent closes" for
// steps after which the agent is expected to drop the connection. Every answered step is recorded as an
// exchange; tests wait for exchanges with waitForExchanges, never with sleeps.
//
// The behaviour is shared by every control channel of the collector: after the agent reconnects, the new
// channel goes on with the steps still queued.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeCollector.h"
#include "support/WireCodec.h"

namespace testsupport {

constexpr int32_t kControlChannelType = 103;

// One command frame.
std::string controlFrame(int32_t code, int32_t value, const std::string& payload = std::string());
// Only the three header words, with any size (for frames whose size does not match their payload).
std::string controlFrameHeader(int32_t code, int32_t value, int32_t size);

// One step of the Collector on the control channel.
struct ControlStep {
    // The command's code in the record (-1 for bytes that are no command).
    int32_t code = -1;
    std::string bytes;
    // The answer: answerBytes bytes, or what readAnswer returns when it is set.
    size_t answerBytes = 0;
    std::function<std::string(CollectorChannel&)> readAnswer;
    // After writing (and reading answerBytes bytes of answer), read until the agent closes the channel; the
    // channel's behaviour ends there.
    bool expectClose = false;

    static ControlStep command(int32_t code, int32_t value, const std::string& payload, size_t answerBytes);
    // A command whose answer a reader reads.
    static ControlStep command(int32_t code, int32_t value, const std::string& payload,
                               std::function<std::string(CollectorChannel&)> readAnswer);
    // Bytes after which the agent must close the channel.
    static ControlStep closing(int32_t code, const std::string& bytes);
};

// One step as it went.
struct ControlExchange {
    size_t channel = 0;  // index of the collector channel
    int32_t code = -1;
    std::string answer;
    bool closedByAgent = false;
};

class ControlBehaviour : public ChannelBehaviour {
public:
    void queue(const ControlStep& step);
    void queue(const std::vector<ControlStep>& steps);
    // Steps not taken yet.
    size_t pending() const;
    std::vector<ControlExchange> exchanges() const;
    size_t exchangeCount() const;
    // Waits until n exchanges are recorded.
    bool waitForExchanges(const FakeCollector& collector, size_t n, int timeoutMs = FakeCollector::kDefaultWaitMs);

    void serve(CollectorChannel& channel) override;

private:
    // The next step, or false when the channel was closed while waiting.
    bool take(CollectorChannel& channel, ControlStep& step);
    void record(CollectorChannel& channel, ControlExchange exchange);

    mutable std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<ControlStep> m_steps;
    std::vector<ControlExchange> m_exchanges;
};

}  // namespace testsupport
