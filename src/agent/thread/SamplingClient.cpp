/*
 * Turns sampling results into binary records on a client channel. Each send method states the
 * record's size up front and passes a lambda that writes the fields to writeRecord, which hands
 * both to ChannelWriter and logs a connection error under the method's name. Fields carry no tags,
 * so their order and widths are the format, and a size must change together with its lambda.
 * Headers and thread entries are left unflushed; the tree nodes and the end record that follow
 * push them out.
 */
#include "agent/thread/SamplingClient.h"

#include <exception>
#include <utility>

#include "agent/ChannelWriter.h"
#include "util/Log.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"

namespace agent {
namespace thread {

namespace {

// Keeps a null text's field in the record as an empty text, so the fields after it stay in their
// places.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

SamplingClient::SamplingClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration) {}

SamplingClient::~SamplingClient() {
    try {
        // Must be in force before the flush: writing to a socket whose peer has closed can raise
        // SIGPIPE, whose default action ends the process.
        util::Signal::AutoBlockSigPipe noSigPipe;
        flush();
    } catch (const std::exception& e) {
        // The exception stops here because one that leaves a destructor calls std::terminate.
        logMessage(util::Log::kSevere, "Error while sending sampling data ... info:<%s>", e.what());
    }
}

int32_t SamplingClient::getClientType() {
    return kSpotFinder;
}

int SamplingClient::finishHandshake(int32_t reason) {
    const int result = Client::finishHandshake(reason);
    // A failed base step is passed on unchanged, and the success message is not logged.
    if (result != kStatusOk) {
        return result;
    }
    logMessage(util::Log::kInfo, "Sampling channel connected successfully ");
    return kStatusOk;
}

template <typename Write>
int SamplingClient::writeRecord(const char* writer, size_t recordBytes, bool flush, Write&& write) {
    return ChannelWriter::write(
        *this, recordBytes, flush, std::forward<Write>(write),
        [this, writer](const util::ConnectionError& e) {
            logMessage(util::Log::kFine, "ConnectionError at SamplingClient::%s(): %s", writer, e.what());
        });
}

int SamplingClient::sendNamedKey(int32_t key, const char* first, const char* second) {
    // Fixed part: 1 byte of record code + 4 of key = 5; the text frames come on top.
    const size_t bytes = 5 + ChannelWriter::textFrameBytes(first) + ChannelWriter::textFrameBytes(second);
    return writeRecord("sendNamedKey", bytes, false, [&](util::SocketConnection& c) {
        c.writeByte(kRecordNamedKey);
        c.writeInt(key);
        c.writeUtf8String(orEmpty(first));
        c.writeUtf8String(orEmpty(second));
    });
}

int SamplingClient::sendNamedId(int64_t id, const char* first, const char* second, const char* third,
                                int16_t value) {
    // 1 code byte + 8 for the id + 2 for the trailing value = 11, plus three text frames.
    const size_t bytes = 11 + ChannelWriter::textFrameBytes(first) + ChannelWriter::textFrameBytes(second) +
                         ChannelWriter::textFrameBytes(third);
    return writeRecord("sendNamedId", bytes, false, [&](util::SocketConnection& c) {
        c.writeByte(kRecordNamedId);
        c.writeLong(id);
        c.writeUtf8String(orEmpty(first));
        c.writeUtf8String(orEmpty(second));
        c.writeUtf8String(orEmpty(third));
        c.writeShort(value);
    });
}

int SamplingClient::sendIntervalHeader(int32_t threadCount, int64_t startTicks, int64_t endTicks) {
    // 1 + 1 + 4 + 8 + 8 = 22 bytes, the zero byte after the code included.
    return writeRecord("sendIntervalHeader", 22, false, [&](util::SocketConnection& c) {
        c.writeByte(kRecordIntervalHeader);
        c.writeByte(0);
        c.writeInt(threadCount);
        c.writeLong(startTicks);
        c.writeLong(endTicks);
    });
}

int SamplingClient::sendThreadEntry(int32_t threadKey, int64_t previousValue, int64_t currentValue,
                                    int32_t thread) {
    // 4 + 8 + 8 + 4 = 24 bytes. With no code byte, a reader can recognise this record only by its
    // position after the interval header.
    return writeRecord("sendThreadEntry", 24, false, [&](util::SocketConnection& c) {
        c.writeInt(threadKey);
        c.writeLong(previousValue);
        c.writeLong(currentValue);
        c.writeInt(thread);
    });
}

int SamplingClient::sendTreeNode(int64_t frameId, int32_t firstCounter, int32_t secondCounter,
                                 int32_t childCount) {
    // 8 + 4 + 4 + 4 = 20 bytes. The child count alone conveys the tree's shape: after a node with
    // count 2 come its two subtrees, and a count of 0 marks a leaf.
    return writeRecord("sendTreeNode", 20, true, [&](util::SocketConnection& c) {
        c.writeLong(frameId);
        c.writeInt(firstCounter);
        c.writeInt(secondCounter);
        c.writeInt(childCount);
    });
}

int SamplingClient::sendEnd() {
    return writeRecord("sendEnd", 1, true, [&](util::SocketConnection& c) { c.writeByte(kRecordEnd); });
}

}  // namespace thread
}  // namespace agent
