#pragma once

// Frame-level reads and writes on a test peer's connection, with the independent codec of WireCodec.h: the
// Collector's side of the wire, for loopback peers and the fake Collector.

#include "support/LoopbackServer.h"
#include "support/WireCodec.h"

#include <cstdint>
#include <string>

namespace testsupport {

class FrameStream {
public:
    explicit FrameStream(PeerSocket& peer, int timeoutMs = 10000) : m_peer(peer), m_timeoutMs(timeoutMs) {}

    // Reads, each waiting at most the stream's time-out.
    uint8_t readInt8() { return WireReader(m_peer.readExact(1, m_timeoutMs)).int8(); }
    int16_t readInt16() { return WireReader(m_peer.readExact(2, m_timeoutMs)).int16(); }
    int32_t readInt32() { return WireReader(m_peer.readExact(4, m_timeoutMs)).int32(); }
    int64_t readInt64() { return WireReader(m_peer.readExact(8, m_timeoutMs)).int64(); }
    std::string readRaw(size_t n) { return m_peer.readExact(n, m_timeoutMs); }
    // An agent text frame: CCSID, int32 length (-1 null), the bytes.
    WireText readText();
    // A blob (length, parity, bytes); WireError on a bad parity or a negative length.
    std::string readBlob();
    // A bit set as the agent writes it.
    WireBitset readBitset();

    // Writes go out at once.
    void write(const WireWriter& frames) { m_peer.writeAll(frames.bytes()); }
    void writeInt32(int32_t value) { write(WireWriter().int32(value)); }
    void writeShortText(const std::string& text) { write(WireWriter().shortText(text)); }

    PeerSocket& peer() { return m_peer; }

private:
    PeerSocket& m_peer;
    int m_timeoutMs;
};

inline WireText FrameStream::readText() {
    std::string head = m_peer.readExact(6, m_timeoutMs);
    WireReader header(head);
    WireText text;
    text.ccsid = header.int16();
    int32_t length = header.int32();
    if (length == -1) {
        text.isNull = true;
        return text;
    }
    if (length < 0) {
        throw WireError("negative text length " + std::to_string(length));
    }
    text.bytes = readRaw(static_cast<size_t>(length));
    return text;
}

inline std::string FrameStream::readBlob() {
    std::string head = m_peer.readExact(8, m_timeoutMs);
    WireReader header(head);
    uint32_t n = header.uint32();
    uint32_t parity = header.uint32();
    if ((n ^ kBlobParityMask) != parity) {
        throw WireError("blob parity mismatch");
    }
    if (static_cast<int32_t>(n) < 0) {
        throw WireError("negative blob length");
    }
    return readRaw(n);
}

inline WireBitset FrameStream::readBitset() {
    std::string head = m_peer.readExact(4, m_timeoutMs);
    int32_t bits = WireReader(head).int32();
    if (bits < 0) {
        throw WireError("negative bit count");
    }
    std::string body = readRaw(static_cast<size_t>((static_cast<int64_t>(bits) + 7) / 8));
    return WireReader(head + body).bitset();
}

}  // namespace testsupport
