#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>

#include "util/AprPool.h"
#include "util/Bin.h"

namespace util {

class Bitset;
class ConnectionErrorMapping;
class Log;
class String;
class TextRef;

// The framed byte stream every Collector channel speaks. Writes put big-endian integers, texts, blobs and
// bit sets into an output buffer that leaves in one piece on `flush` (or when it is full); reads take
// exactly their bytes. The transport (one send, one exact receive, the connected test, close) comes from
// the subclass.
//
// Frames (all integers big-endian two's complement):
//   byte      1 byte
//   int16     2 bytes; int32 4 bytes; int64 8 bytes, high word first
//   text      int16 CCSID, int32 length (-1 for a null text), the bytes        (written by the agent)
//   short     int16 length, the bytes                                            (read by the agent)
//   blob      int32 n, int32 n XOR 0xAAAAAAAA, n bytes
//   bit set   int32 bit count n, then (n + 7) / 8 bytes, bit i in byte i / 8 under 1 << (i % 8)
//
// Failures raise ConnectionError; a failed read or send closes the connection first, because the stream is
// out of step after it. The class takes no lock: the output buffer belongs to whoever holds the channel's
// socket mutex (the owner). A close, which may come from another thread while the owner writes or sends,
// never touches the buffer: it marks the buffered output dropped, and the owner drops it at its next use of
// the buffer.
class Connection {
public:
    static constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    static constexpr int16_t kCcsidAscii = 367;
    static constexpr int16_t kCcsidUtf8 = 1209;
    // NUL-terminated texts are cut to this many bytes.
    static constexpr int32_t kMaxCTextLength = 0x7fff;
    static constexpr uint32_t kBlobParityMask = 0xAAAAAAAAu;
    static constexpr uint32_t kBlobPiece = 64 * 1024;
    // Largest blob and bit set a peer may announce; larger ones are protocol errors, never allocations.
    static constexpr int32_t kMaxBlobLength = 256 * 1024 * 1024;
    static constexpr int32_t kMaxBitsetBits = 1 << 20;

    // Status codes of the framing.
    static constexpr int32_t kStatusTryAgain = 11;       // the platform's EAGAIN: no error
    static constexpr int32_t kStatusNoMemory = 12;       // ENOMEM; also a short-text buffer that is too small
    static constexpr int32_t kStatusProtocolError = 22;  // malformed frame from the peer
    static constexpr int32_t kStatusNotConnected = 88;   // no socket

    // log may be null (nothing is logged); bufferSize is the output buffer's size (at least 8 bytes).
    Connection(Log* log, int32_t bufferSize);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- transport, supplied by the subclass
    // One datagram-style send / receive; length is in/out. Returns a status.
    virtual int sendTo(const char* buffer, int32_t* length) = 0;
    virtual int receiveFrom(char* buffer, int32_t* length) = 0;
    virtual bool isConnected() = 0;
    // One bounded send: on entry the length to send, on return the length sent. Returns a status.
    virtual int sendExactOnce(const char* data, int32_t* length) = 0;
    // Reads exactly length bytes; on failure closes the connection unless keepOpen, and raises
    // ConnectionError.
    virtual void receiveExact(char* buffer, int32_t length, bool keepOpen) = 0;
    // Drops the buffered output (see above); subclasses close their socket first.
    virtual void close();

    // ---- buffered writes (virtual ones first, in their slot order)
    virtual void writeInt(int32_t value) { putBigEndian(static_cast<uint32_t>(value)); }
    virtual void writeShort(int16_t value) { putBigEndian(static_cast<uint16_t>(value)); }
    // A NUL-terminated text in the connection's charset; null gives the null frame.
    virtual void writeString(const char* text);
    virtual void writeBytes(const void* bytes, int32_t length);
    virtual void writeLong(int64_t value) { putBigEndian(static_cast<uint64_t>(value)); }
    // The low 8 bits of value.
    virtual void writeByte(int value) { putByte(static_cast<uint8_t>(value & 0xff)); }

    void putByte(uint8_t value) {
        takeDroppedOutput();
        if (m_outLength >= m_bufferSize) {
            flush();
        }
        m_outData[m_outLength++] = value;
    }
    // A bin's bytes, no length.
    void writeBinBytes(const Bin& bin);
    // Text frame with the given CCSID; null bytes (or a negative length) give the null frame.
    void writeString(const void* bytes, int32_t length, int16_t ccsid);
    // A counted text, whole, with its own CCSID.
    void writeString(const TextRef& text);
    void writeAsciiString(const char* text);
    void writeUtf8String(const char* text);
    // Blob frame; a null bin gives 00000000 AAAAAAAA.
    void writeBin(const Bin* bin);
    // Bit set frame: the bit count, then (count + 7) / 8 storage bytes.
    void writeBitset(const Bitset& set);

    // ---- output buffer
    void flush();
    // Flushes when the buffer is full.
    void flushIfFull();
    // Discards the buffered output.
    void resetOutputBuffer();
    int32_t getBufferedLength() const {
        return m_outputDropped.load(std::memory_order_relaxed) ? 0 : static_cast<int32_t>(m_outLength);
    }
    int32_t getBufferSize() const { return static_cast<int32_t>(m_bufferSize); }

    // ---- reads; each takes exactly its bytes and raises ConnectionError (after closing) on failure
    int readByte();
    bool readBoolean() { return readByte() != 0; }
    int16_t readShort();
    int32_t readInt();
    int64_t readLong();
    // Short text into a string; a length of 0 or below reads nothing more and leaves the string unchanged.
    void readString(String& out);
    // Short text into a buffer (no terminator added); returns its length. A length above size (a negative
    // one included) raises error 12 after closing.
    int readString(char* buffer, unsigned size);
    // Blob into *bin, created (and then owned by the caller) when null; returns the length (0 when the peer
    // sent an empty blob). A parity mismatch, a negative length, a length above kMaxBlobLength or no memory
    // closes the connection and raises ConnectionError. The body is read in pieces of at most kBlobPiece
    // bytes; beforePiece (when given) runs before each of them, for a caller that bounds each piece on its
    // own (a large blob on a slow link).
    int readBin(Bin*& bin, const std::function<void()>& beforePiece = nullptr);
    // A new bit set (owned by the caller) of (count + 7) / 8 * 8 bits. A negative count or one above
    // kMaxBitsetBits, or no memory, closes the connection and raises ConnectionError.
    Bitset* readBitset();

    // ---- sending and errors
    // Sends the whole range (buffered output first, unless the range is the buffer itself). Not connected:
    // error 88; a transport failure raises its status; both after closing.
    void sendExact(const void* bytes, int32_t length);
    // Raises ConnectionError with "<text>, <code>, <explanation>", after closing when closeFirst. Code 11
    // (try again) is no error: it returns at once and closes nothing.
    void throwError(int32_t code, const char* text, bool closeFirst);

    void setCharset(int16_t charset) { m_charset = charset; }
    int16_t getCharset() const { return m_charset; }
    Log* getLog() const { return m_log; }

protected:
    // Writes to the log when it exists and admits the level.
    void logMessage(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    bool isLoggable(int32_t level) const;

private:
    static uint16_t toBigEndian(uint16_t v) { return kLittleEndian ? __builtin_bswap16(v) : v; }
    static uint32_t toBigEndian(uint32_t v) { return kLittleEndian ? __builtin_bswap32(v) : v; }
    static uint64_t toBigEndian(uint64_t v) { return kLittleEndian ? __builtin_bswap64(v) : v; }
    // Applies a drop that a close asked for; only the owner calls it.
    void takeDroppedOutput() {
        if (m_outputDropped.load(std::memory_order_relaxed) &&
            m_outputDropped.exchange(false, std::memory_order_relaxed)) {
            m_outLength = 0;
            m_output->clear();
        }
    }
    template <typename T>
    void putBigEndian(T value) {
        takeDroppedOutput();
        if (m_bufferSize - m_outLength < sizeof(T)) {
            flush();
        }
        T wire = toBigEndian(value);
        std::memcpy(m_outData + m_outLength, &wire, sizeof(T));
        m_outLength += static_cast<uint32_t>(sizeof(T));
    }
    static int32_t cTextLength(const char* text) {
        return text == nullptr ? 0 : static_cast<int32_t>(strnlen(text, kMaxCTextLength));
    }
    void readBlobBytes(Bin& bin, int32_t n, const std::function<void()>& beforePiece);

    Log* m_log;
    AprPool m_pool;
    // The storage of the buffered output: bufferSize bytes, never grown (what does not fit is flushed or
    // sent directly). m_outData and m_outLength mirror its data and fill so that small writes stay inline.
    Bin* m_output;
    uint8_t* m_outData;
    uint32_t m_outLength;
    uint32_t m_bufferSize;
    // Set by close, taken by the owner's next use of the buffer.
    std::atomic<bool> m_outputDropped;
    int16_t m_charset;
    ConnectionErrorMapping* m_errorMapping;
};

}  // namespace util
