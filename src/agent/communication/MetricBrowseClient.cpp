/*
 * Sends one metric browse to the Collector as small records, each built in a lambda that
 * ChannelWriter::write runs against the socket. The caller supplies the order: connect and
 * handshake, a start record, the data chunks, then an end or cancel record. Nothing here checks
 * that order. Each sender passes the record's exact byte count along with the lambda, and hands
 * the resulting status back to its caller.
 */
#include "agent/communication/MetricBrowseClient.h"

#include "agent/ChannelWriter.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace agent {
namespace communication {

MetricBrowseClient::MetricBrowseClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration) {}

MetricBrowseClient::~MetricBrowseClient() = default;

int32_t MetricBrowseClient::getClientType() {
    return kMetricBrowser;
}

// The base connect runs first, and its status goes through coalesceOnceConnected, which switches
// the no-delay option off once there is a connection.
int MetricBrowseClient::connect(int32_t reason) {
    return ChannelWriter::coalesceOnceConnected(*this, Client::connect(reason));
}

int MetricBrowseClient::finishHandshake(int32_t reason) {
    if (isHandshakeDebug()) {
        logMessage(util::Log::kDebug, "MetricBrowseClient::finishHandshake");
    }
    // A failed base handshake is returned unchanged, so the success line appears only for a usable
    // channel.
    const int result = Client::finishHandshake(reason);
    if (result != kStatusOk) {
        return result;
    }
    logMessage(util::Log::kInfo, "Metric browse channel connected successfully ");
    return kStatusOk;
}

void MetricBrowseClient::logError(const char* writer, const util::ConnectionError& error) const {
    logMessage(util::Log::kFine, "MetricBrowseClient::%s() --- EXCEPTION: rv:%d, info:<%s>", writer,
               error.getCode(), error.what());
}

int MetricBrowseClient::sendStartBrowse(int32_t value, int32_t itemCount) {
    // The size must match what the lambda writes: 1 code byte + 4 + 4 = 9. Adding a field means
    // changing both.
    const int status = ChannelWriter::write(
        *this, 9, true,
        [&](util::SocketConnection& c) {
            c.writeByte(kRecordStartBrowse);
            c.writeInt(value);
            c.writeInt(itemCount);
        },
        [this](const util::ConnectionError& e) { logError("Flush", e); });
    if (status == kStatusOk) {
        logMessage(util::Log::kInfo, "START_EVENT: Metric browse started successfully");
    }
    return status;
}

int MetricBrowseClient::sendEndBrowse() {
    const int status = ChannelWriter::write(
        *this, 1, true, [](util::SocketConnection& c) { c.writeByte(kRecordEndBrowse); },
        [this](const util::ConnectionError& e) { logError("Flush", e); });
    if (status == kStatusOk) {
        logMessage(util::Log::kInfo, "END_EVENT: Metric browse ended successfully");
    }
    return status;
}

int MetricBrowseClient::sendCancelBrowse(int reason) {
    // Two bytes: the record code and the reason, which is written as a single byte.
    const int status = ChannelWriter::write(
        *this, 2, true,
        [&](util::SocketConnection& c) {
            c.writeByte(kRecordCancelBrowse);
            c.writeByte(reason);
        },
        [this](const util::ConnectionError& e) { logError("sendCancelBrowse", e); });
    if (status == kStatusOk) {
        logMessage(util::Log::kInfo, "ABORT_EVENT: Metric browse aborted");
    }
    return status;
}

int MetricBrowseClient::sendBytes(const void* bytes, int32_t length) {
    // Tested before the pointer, so an empty chunk with null bytes counts as success.
    if (length == 0) {
        return kStatusOk;
    }
    // A negative length has to stop here, because the cast to size_t below would turn -1 into a
    // huge size.
    if (length < 0 || bytes == nullptr) {
        logMessage(util::Log::kWarning, "MetricBrowseClient::sendBytes(): refusing %d bytes at %p", length,
                   bytes);
        return kStatusProtocolError;
    }
    return ChannelWriter::write(
        *this, static_cast<size_t>(length), true,
        [&](util::SocketConnection& c) { c.writeBytes(bytes, length); },
        [this](const util::ConnectionError& e) {
            logMessage(util::Log::kFine, "ConnectionError at MetricBrowseClient::sendBytes(): %s", e.what());
        });
}

}  // namespace communication
}  // namespace agent
