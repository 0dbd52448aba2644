/*
 * Packs integers, texts, blobs and bit sets as frames into one output buffer, and parses incoming
 * frames from exact-length reads. Writes gather in m_outData up to m_outLength; flush passes them
 * to sendExact, which repeats the subclass's sendExactOnce until the range is gone. Reads go
 * directly to the subclass's receiveExact and never flush, so a request has to be flushed before
 * its reply is awaited. Errors detected here go through throwError, which closes first when asked
 * and raises ConnectionError. A close only sets a flag, and the owner's next write or flush then
 * empties the buffer.
 */
#include "util/Connection.h"

#include <apr_errno.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/ErrorMapping.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace util {

namespace {

// The smallest output buffer: the widest fixed-size frame fits.
constexpr int32_t kMinBufferSize = 8;
// A blob is received in pieces that grow with what actually arrived, so that a peer announcing a large
// blob and sending little cannot make the agent allocate the announced size up front.
constexpr uint32_t kBlobFirstPiece = 64 * 1024;
constexpr uint32_t kBlobGrowthStep = 1024;

constexpr const char* kBlobNoMemory = "Connection::readBin(): Could not allocate memory for receiving blob.";
constexpr const char* kBitsetNoMemory =
    "Connection::readBitset(): Could not allocate memory for receiving bit set.";

}  // namespace

// The lower bound on the size matters to putBigEndian: after a flush it copies up to 8 bytes
// without testing the space again.
Connection::Connection(Log* log, int32_t bufferSize)
    : m_log(log),
      m_pool(nullptr, "Connection_mpMemoryPool"),
      m_output(nullptr),
      m_outData(nullptr),
      m_outLength(0),
      m_bufferSize(static_cast<uint32_t>(bufferSize < kMinBufferSize ? kMinBufferSize : bufferSize)),
      m_outputDropped(false),
      m_charset(kCcsidAscii),
      m_errorMapping(nullptr) {
    // The unique_ptr frees the Bin if creating the error mapping throws, because the destructor
    // does not run for a half-built Connection.
    std::unique_ptr<Bin> output(new Bin(m_bufferSize, m_bufferSize));
    m_errorMapping = new ConnectionErrorMapping();
    m_output = output.release();
    // This pointer is taken once, so the storage of m_output must not be reallocated afterwards.
    m_outData = m_output->getData();
}

Connection::~Connection() {
    delete m_output;
    delete m_errorMapping;
}

bool Connection::isLoggable(int32_t level) const {
    return m_log != nullptr && m_log->isLoggable(level);
}

void Connection::logMessage(int32_t level, const char* format, ...) const {
    if (!isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(level, format, args);
    va_end(args);
}

// Leaves m_outLength alone because the owner may be writing at this moment. The flag hands over no
// other data, so relaxed order is enough.
void Connection::close() {
    logMessage(Log::kFinest, "Connection::close()");
    m_outputDropped.store(true, std::memory_order_relaxed);
}

// ---- writes

void Connection::writeString(const char* text) {
    // The text is only labelled with m_charset, not converted. A null text has length 0 here and
    // becomes the null frame through the pointer test in the three-argument overload.
    writeString(text, cTextLength(text), m_charset);
}

void Connection::writeAsciiString(const char* text) {
    writeString(text, cTextLength(text), kCcsidAscii);
}

void Connection::writeUtf8String(const char* text) {
    writeString(text, cTextLength(text), kCcsidUtf8);
}

void Connection::writeString(const TextRef& text) {
    writeString(text.getBytes(), text.getLength(), text.getCcsid());
}

// The CCSID goes out even for a null text, so a reader can take six bytes in either case. "ab" in
// CCSID 1209 gives 04 B9 00 00 00 02 61 62; null gives 04 B9 FF FF FF FF.
void Connection::writeString(const void* bytes, int32_t length, int16_t ccsid) {
    writeShort(ccsid);
    if (bytes == nullptr || length < 0) {
        writeInt(-1);
        return;
    }
    writeInt(length);
    writeBytes(bytes, length);
}

void Connection::writeBytes(const void* bytes, int32_t length) {
    if (length <= 0) {
        return;
    }
    // A pending drop has to be applied before the free space is computed, since it sets
    // m_outLength back to 0.
    takeDroppedOutput();
    uint32_t n = static_cast<uint32_t>(length);
    // The subtraction cannot wrap because m_outLength never exceeds m_bufferSize. With a 100-byte
    // buffer holding 90, a 20-byte write flushes and is then copied to offset 0, while a 150-byte
    // write flushes and goes out directly, still in stream order.
    if (m_bufferSize - m_outLength < n) {
        flush();
        if (m_bufferSize < n) {
            // Does not fit even into the empty buffer: straight to the transport, without a copy.
            sendExact(bytes, length);
            return;
        }
    }
    std::memcpy(m_outData + m_outLength, bytes, n);
    m_outLength += n;
}

void Connection::writeBinBytes(const Bin& bin) {
    writeBytes(bin.getData(), static_cast<int32_t>(bin.getLength()));
}

// The second word lets the reader detect a stream that is out of step: length 5 is followed by
// AAAAAAAF. A null bin and an empty one give the same frame, so the peer cannot tell them apart.
void Connection::writeBin(const Bin* bin) {
    if (bin == nullptr) {
        writeInt(0);
        writeInt(static_cast<int32_t>(kBlobParityMask));
        return;
    }
    uint32_t n = bin->getLength();
    writeInt(static_cast<int32_t>(n));
    writeInt(static_cast<int32_t>(n ^ kBlobParityMask));
    writeBinBytes(*bin);
}

// Sends the exact bit count although whole bytes follow: 10 bits give the count 10 and 2 bytes.
void Connection::writeBitset(const Bitset& set) {
    int32_t bits = set.size();
    writeInt(bits);
    // The same byte count the reader takes: (bits + 7) / 8.
    int32_t bytes = static_cast<int32_t>((static_cast<int64_t>(bits) + 7) / 8);
    writeBytes(set.getData(), bytes);
}

// ---- output buffer

void Connection::flush() {
    takeDroppedOutput();
    if (m_outLength == 0) {
        return;
    }
    // Passing m_outData itself tells sendExact not to flush again, which would recurse. The fill
    // is reset only after success; on failure the close inside throwError marks the rest as
    // dropped.
    sendExact(m_outData, static_cast<int32_t>(m_outLength));
    m_outLength = 0;
}

// Writes flush only when the next value does not fit, so a buffer filled to its last byte would
// otherwise wait for another write.
void Connection::flushIfFull() {
    takeDroppedOutput();
    if (m_outLength >= m_bufferSize) {
        flush();
    }
}

void Connection::resetOutputBuffer() {
    m_outputDropped.store(false, std::memory_order_relaxed);
    m_outLength = 0;
    m_output->clear();
}

// ---- sending and errors

void Connection::sendExact(const void* bytes, int32_t length) {
    if (!isConnected()) {
        throwError(kStatusNotConnected, "sendExact() ... not connected", true);
        return;
    }
    const char* p = static_cast<const char*>(bytes);
    // Buffered bytes were written earlier and must leave first. This comes before the length test,
    // so even an empty range flushes the buffer.
    if (p != reinterpret_cast<const char*>(m_outData)) {
        flush();
    }
    if (length <= 0) {
        return;
    }
    int32_t remaining = length;
    while (remaining > 0) {
        int32_t sent = remaining;
        int status = sendExactOnce(p, &sent);
        // Progress is counted before the status is examined, so a retry does not repeat bytes. If
        // 400 of 1000 bytes leave with status 11, throwError returns and the loop continues with
        // the remaining 600.
        if (sent > 0 && sent <= remaining) {
            p += sent;
            remaining -= sent;
        }
        if (status != 0) {
            if (isLoggable(Log::kFine)) {
                char text[256];
                apr_strerror(status, text, sizeof text);
                logMessage(Log::kFine, "util::Connection::sendExact() ... apr_socket_send()->%d/%s", status,
                           text);
            }
            // Raises unless the status is "try again"; then the loop sends the rest.
            throwError(status, "sendExact() ... apr_socket_send()", true);
        }
    }
}

// Since code 11 returns normally, callers must be able to continue after this call. For other
// codes the connection's own mapping supplies the explanation, and APR's text is used only when
// the mapping has none.
void Connection::throwError(int32_t code, const char* text, bool closeFirst) {
    if (code == kStatusTryAgain) {
        return;
    }
    if (closeFirst) {
        close();
    }
    const char* explanation = m_errorMapping->getMessage(code);
    char platformText[8192];
    if (explanation == nullptr) {
        explanation = apr_strerror(code, platformText, sizeof platformText);
    }
    char message[ConnectionError::kTextSize];
    std::snprintf(message, sizeof message, "%s, %d, %s", text != nullptr ? text : "", code, explanation);
    throw ConnectionError(message, code);
}

// ---- reads

int Connection::readByte() {
    // The unsigned type keeps the result within 0 to 255, so byte FF is returned as 255 and not as
    // -1.
    uint8_t b = 0;
    receiveExact(reinterpret_cast<char*>(&b), 1, false);
    return b;
}

// The bytes are joined as unsigned and only then reinterpreted: FF FE becomes 0xFFFE, which is -2.
int16_t Connection::readShort() {
    uint8_t b[2] = {0, 0};
    receiveExact(reinterpret_cast<char*>(b), 2, false);
    return static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
}

int32_t Connection::readInt() {
    uint8_t b[4] = {0, 0, 0, 0};
    receiveExact(reinterpret_cast<char*>(b), 4, false);
    // Each byte is widened to unsigned before the shift, because a first byte of 0x80 or more
    // would reach the sign bit of an int.
    return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                                (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]));
}

int64_t Connection::readLong() {
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    receiveExact(reinterpret_cast<char*>(b), 8, false);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | b[i];
    }
    return static_cast<int64_t>(v);
}

void Connection::readString(String& out) {
    int16_t length = readShort();
    if (length <= 0) {
        return;
    }
    // The string must have room for length bytes before the read, as receiveExact writes straight
    // into its buffer.
    out.fill(' ', length);
    receiveExact(out.getBuffer(), length, false);
}

int Connection::readString(char* buffer, unsigned size) {
    int length = readShort();
    // A negative length fails whatever the size, also for sizes at or above 0xFFFF8000.
    if (length < 0 || static_cast<unsigned>(length) > size) {
        // The text's bytes are still unread at this point, so the stream cannot be used further
        // and is closed.
        throwError(kStatusNoMemory, "The passed buffer is too small to receive the string", true);
        return -1;
    }
    receiveExact(buffer, length, false);
    return length;
}

// Storage grows by doubling what has arrived, capped at the total. A 200 KiB blob has targets of
// 64, 128 and 200 KiB and is read in pieces of 64, 64, 64 and 8 KiB.
void Connection::readBlobBytes(Bin& bin, int32_t n, const std::function<void()>& beforePiece) {
    uint32_t total = static_cast<uint32_t>(n);
    uint32_t received = 0;
    while (received < total) {
        uint32_t target = received < kBlobFirstPiece / 2 ? kBlobFirstPiece : received * 2;
        if (target > total) {
            target = total;
        }
        if (bin.getCapacity() < target) {
            bin.setLength(target);  // grows the storage to exactly target bytes
        }
        while (received < target) {
            const uint32_t piece = target - received < kBlobPiece ? target - received : kBlobPiece;
            if (beforePiece) {
                beforePiece();
            }
            // The data pointer is fetched anew for each piece, because growing the bin may move
            // its storage.
            receiveExact(reinterpret_cast<char*>(bin.getData()) + received, static_cast<int32_t>(piece), false);
            received += piece;
        }
    }
    // A reused bin with enough capacity skipped setLength above, so its length is settled only
    // here.
    bin.resizeExact(total);
}

int Connection::readBin(Bin*& bin, const std::function<void()>& beforePiece) {
    int32_t n = readInt();
    uint32_t parity = static_cast<uint32_t>(readInt());
    if ((static_cast<uint32_t>(n) ^ kBlobParityMask) != parity) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "readBin: protocol error due to parity mismatch (length:%d parity:%d)", n,
                      static_cast<int32_t>(parity));
        logMessage(Log::kWarning, "%s", text);
        throwError(kStatusProtocolError, text, true);
        return -1;
    }
    // An empty blob leaves bin as it was: null stays null and an existing bin keeps its old
    // content, so callers must go by the returned length.
    if (n == 0) {
        return 0;
    }
    if (n < 0 || n > kMaxBlobLength) {
        char text[128];
        std::snprintf(text, sizeof text, "readBin: protocol error due to invalid length %d", n);
        logMessage(Log::kWarning, "%s", text);
        throwError(kStatusProtocolError, text, true);
        return -1;
    }
    try {
        if (bin == nullptr) {
            // The new bin is handed to the caller only once complete; if a receive raises, it is
            // freed and bin stays null. An existing bin may be left partly overwritten instead.
            std::unique_ptr<Bin> created(new Bin(
                kBlobFirstPiece < static_cast<uint32_t>(n) ? kBlobFirstPiece : static_cast<uint32_t>(n),
                kBlobGrowthStep));
            readBlobBytes(*created, n, beforePiece);
            bin = created.release();
        } else {
            readBlobBytes(*bin, n, beforePiece);
        }
    } catch (const std::bad_alloc&) {
        logMessage(Log::kSevere, "%s", kBlobNoMemory);
        throwError(kStatusNoMemory, kBlobNoMemory, true);
        return 0;
    }
    return n;
}

// The result is rounded up to whole bytes: a count of 10 reads 2 bytes into a set of 16 bits, so
// the announced count is not kept.
Bitset* Connection::readBitset() {
    int32_t bits = readInt();
    if (bits < 0 || bits > kMaxBitsetBits) {
        char text[128];
        std::snprintf(text, sizeof text, "readBitset: protocol error due to invalid bit count %d", bits);
        logMessage(Log::kWarning, "%s", text);
        throwError(kStatusProtocolError, text, true);
        return nullptr;
    }
    int32_t bytes = static_cast<int32_t>((static_cast<int64_t>(bits) + 7) / 8);
    // Ownership stays here until the bytes have arrived, so a failing receive does not leak the
    // set.
    std::unique_ptr<Bitset> set;
    try {
        set.reset(new Bitset(bytes * 8));
    } catch (const std::bad_alloc&) {
        logMessage(Log::kSevere, "%s", kBitsetNoMemory);
        throwError(kStatusNoMemory, kBitsetNoMemory, true);
        return nullptr;
    }
    if (bytes > 0) {
        receiveExact(reinterpret_cast<char*>(set->getData()), bytes, false);
    }
    return set.release();
}

}  // namespace util
