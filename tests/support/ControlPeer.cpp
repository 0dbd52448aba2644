/*
 * Plays the sending side of a control channel from a queue of prepared steps: the bytes of a step
 * are written, its answer is read, and the outcome is stored as an exchange. Tests add steps and
 * read exchanges while serve runs, so both lists sit behind one mutex, which is released before
 * channel data is written or read. serve alternates take and record until the channel is asked to
 * close or a step that expects a close has run.
 */
#include "support/ControlPeer.h"

#include <chrono>
#include <utility>

namespace testsupport {

namespace {

// How often a waiting behaviour looks whether its channel was closed.
constexpr auto kIdleSlice = std::chrono::milliseconds(20);

}  // namespace

std::string controlFrame(int32_t code, int32_t value, const std::string& payload) {
    // The size word counts payload bytes: code 5, value 0 and payload "abc" give 12 header bytes
    // with size 3, then the 3 bytes.
    return WireWriter().int32(code).int32(value).int32(static_cast<int32_t>(payload.size())).raw(payload).bytes();
}

std::string controlFrameHeader(int32_t code, int32_t value, int32_t size) {
    return WireWriter().int32(code).int32(value).int32(size).bytes();
}

ControlStep ControlStep::command(int32_t code, int32_t value, const std::string& payload, size_t answerBytes) {
    ControlStep step;
    step.code = code;
    step.bytes = controlFrame(code, value, payload);
    step.answerBytes = answerBytes;
    return step;
}

ControlStep ControlStep::command(int32_t code, int32_t value, const std::string& payload,
                                 std::function<std::string(CollectorChannel&)> readAnswer) {
    ControlStep step;
    step.code = code;
    step.bytes = controlFrame(code, value, payload);
    step.readAnswer = std::move(readAnswer);
    return step;
}

ControlStep ControlStep::closing(int32_t code, const std::string& bytes) {
    ControlStep step;
    step.code = code;
    step.bytes = bytes;
    step.expectClose = true;
    return step;
}

void ControlBehaviour::queue(const ControlStep& step) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_steps.push_back(step);
    }
    // Notified after the guard is gone, so a woken take does not block on the mutex again.
    m_queued.notify_all();
}

void ControlBehaviour::queue(const std::vector<ControlStep>& steps) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_steps.insert(m_steps.end(), steps.begin(), steps.end());
    }
    m_queued.notify_all();
}

size_t ControlBehaviour::pending() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_steps.size();
}

std::vector<ControlExchange> ControlBehaviour::exchanges() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_exchanges;
}

size_t ControlBehaviour::exchangeCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_exchanges.size();
}

bool ControlBehaviour::waitForExchanges(const FakeCollector& collector, size_t n, int timeoutMs) {
    // The predicate locks m_mutex through exchangeCount, so the caller must not hold it.
    return collector.waitFor([this, n] { return exchangeCount() >= n; }, timeoutMs);
}

bool ControlBehaviour::take(CollectorChannel& channel, ControlStep& step) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Checked before the queue, so a closing channel leaves the waiting steps to its
        // successor.
        if (channel.closeRequested()) {
            return false;
        }
        if (!m_steps.empty()) {
            step = std::move(m_steps.front());
            m_steps.pop_front();
            return true;
        }
        // Closing a channel does not notify m_queued, hence the short timed wait and another look
        // at closeRequested.
        m_queued.wait_for(lock, kIdleSlice);
    }
}

void ControlBehaviour::record(CollectorChannel& channel, ControlExchange exchange) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_exchanges.push_back(std::move(exchange));
    }
    // Signalled once the exchange is stored and the mutex free, because the predicate of
    // waitForExchanges locks it to count.
    channel.collector().signal();
}

void ControlBehaviour::serve(CollectorChannel& channel) {
    ControlStep step;
    while (take(channel, step)) {
        ControlExchange exchange;
        exchange.channel = channel.index();
        exchange.code = step.code;
        channel.writeRaw(step.bytes);
        if (step.expectClose) {
            if (step.answerBytes > 0) {
                exchange.answer = channel.readRaw(step.answerBytes);
            }
            channel.readUntilClosed();
            exchange.closedByAgent = true;
            record(channel, std::move(exchange));
            return;
        }
        // A reader wins over answerBytes; with neither, the exchange is recorded at once with an
        // empty answer.
        if (step.readAnswer) {
            exchange.answer = step.readAnswer(channel);
        } else if (step.answerBytes > 0) {
            exchange.answer = channel.readRaw(step.answerBytes);
        }
        record(channel, std::move(exchange));
    }
}

}  // namespace testsupport
