#pragma once

#include <apr_network_io.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "agent/Client.h"
#include "util/ConnectionError.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"

namespace agent {

// Writes one record on a one-way channel (heap dump, thread dump, metric browse): channels that stream
// records to the Collector and read nothing back after the handshake. The record goes into the connection's
// output buffer and, when asked, out with a flush; whatever fails comes back as a status, never as an
// exception:
//   0      the record is written (buffered or sent)
//   103    the channel holds no connected socket: nothing is written
//   104    the Collector hung up: the record would reach the transport (a flush, or a full buffer) but is not
//          written, and the connection is closed
//   other  the code of the util::ConnectionError the write raised (20014 for any other exception); the error
//          is kept as the channel's last error and handed to the caller's failure handler for its log line.
// A failed send leaves the connection closed, so every later record of the channel answers 103 at once.
//
// While the record may reach the transport (it flushes, or the output buffer cannot take it whole) SIGPIPE
// is blocked on the calling thread: a Collector that went away ends the record with an error instead of the
// host process. The common case, a small record that fits in the buffer, costs no system call.
//
// The channel's records are written by one thread at a time (the one running the dump or the browse); the
// writer takes no lock.
class ChannelWriter {
public:
    static constexpr int32_t kStatusNoConnection = 103;
    // A record that would reach the transport after the Collector closed its end of the channel.
    static constexpr int32_t kStatusPeerClosed = 104;
    // Size on the wire of a text frame of n bytes.
    static constexpr size_t kTextFrameHeader = 6;

    // write(util::SocketConnection&) puts the record; failed(const util::ConnectionError&) logs a failure.
    // recordBytes: the record's size on the wire (an upper bound will do).
    template <typename Write, typename Failed>
    static int write(Client& client, size_t recordBytes, bool flush, Write&& write, Failed&& failed) {
        if (!client.isConnected()) {
            return kStatusNoConnection;
        }
        util::SocketConnection& connection = client.getConnection();
        std::optional<util::Signal::AutoBlockSigPipe> noSigPipe;
        if (flush || !fits(connection, recordBytes)) {
            // The record may reach the transport: a Collector that hung up would have its bytes taken by the
            // kernel all the same, and lost.
            if (connection.hasPeerClosed()) {
                const util::ConnectionError error("the Collector closed the channel", kStatusPeerClosed);
                client.setLastError(error);
                failed(error);
                connection.close();
                return error.getCode();
            }
            noSigPipe.emplace();
        }
        try {
            std::forward<Write>(write)(connection);
            if (flush) {
                connection.flush();
            }
        } catch (const util::ConnectionError& e) {
            client.setLastError(e);
            failed(e);
            return e.getCode();
        } catch (const std::exception& e) {
            const util::ConnectionError error(e.what(), Client::kStatusInternalError);
            client.setLastError(error);
            failed(error);
            return error.getCode();
        }
        return Client::kStatusOk;
    }

    // Passes a connect result through; once connected, the socket's no-delay option goes off so that the
    // transport coalesces the many small records (the option's own status is ignored).
    static int coalesceOnceConnected(Client& client, int connectResult) {
        if (connectResult == Client::kStatusOk) {
            client.getConnection().setSocketOption(APR_TCP_NODELAY, 0);
        }
        return connectResult;
    }

    // The output buffer takes n more bytes without sending.
    static bool fits(const util::Connection& connection, size_t n) {
        return static_cast<size_t>(connection.getBufferSize() - connection.getBufferedLength()) >= n;
    }

    // Size on the wire of a NUL-terminated text as util::Connection::writeUtf8String writes it.
    static size_t textFrameBytes(const char* text) {
        return kTextFrameHeader +
               (text == nullptr ? 0 : strnlen(text, static_cast<size_t>(util::Connection::kMaxCTextLength)));
    }
};

}  // namespace agent
