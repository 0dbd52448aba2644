// Streaming 45-byte records through util::Connection to a loopback reader, beside a raw send() of the same
// bytes in the same run. The figure to keep is the ratio of the two throughputs (framed / raw).

#include <apr_general.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "LoopbackSink.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"

namespace {

using benchsupport::Sink;

constexpr int32_t kRecordSize = 45;
constexpr int32_t kBufferSize = 65536;
constexpr int kRecordsPerChunk = kBufferSize / kRecordSize;  // 1456 records, 65520 bytes
constexpr size_t kChunkBytes = static_cast<size_t>(kRecordsPerChunk) * kRecordSize;

bool aprReady() {
    static const bool ready = apr_initialize() == APR_SUCCESS;
    return ready;
}

// One event-like record: int32 (length << 8 | type), four int64, two int32, one byte = 45 bytes.
inline void writeRecord(util::Connection& conn, int64_t i) {
    conn.writeInt((kRecordSize << 8) | 17);
    conn.writeLong(i);
    conn.writeLong(i * 3);
    conn.writeLong(0x0102030405060708LL);
    conn.writeLong(-i);
    conn.writeInt(static_cast<int32_t>(i));
    conn.writeInt(4711);
    conn.writeByte(1);
}

// The bytes writeRecord produces for a chunk, encoded once for the raw variant.
std::string encodeChunk() {
    std::string out;
    auto put = [&out](uint64_t v, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    for (int64_t i = 0; i < kRecordsPerChunk; ++i) {
        put(static_cast<uint32_t>((kRecordSize << 8) | 17), 4);
        put(static_cast<uint64_t>(i), 8);
        put(static_cast<uint64_t>(i * 3), 8);
        put(0x0102030405060708ULL, 8);
        put(static_cast<uint64_t>(-i), 8);
        put(static_cast<uint32_t>(i), 4);
        put(4711, 4);
        put(1, 1);
    }
    return out;
}

std::unique_ptr<util::SocketConnection> connectFramed(const Sink& sink) {
    auto conn =
        std::make_unique<util::SocketConnection>(nullptr, "127.0.0.1", sink.port(), 0, 0, kBufferSize);
    conn->connect(util::SocketConnection::kSocketPlain);
    return conn;
}

int connectRaw(const Sink& sink) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(sink.port());
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::abort();
    }
    return fd;
}

void sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            std::perror("send");
            std::abort();
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
}

// How the records reach the connection.
enum Variant {
    kFields = 0,   // each record written field by field (writeInt, writeLong, ...), as requests are
    kRecords = 1,  // each record encoded elsewhere and handed over with writeBytes
    kStaged = 2,   // records staged elsewhere and handed over in 512 KiB blocks, as the event sender does
};

const char* variantName(int variant) {
    switch (variant) {
        case kFields:
            return "fields";
        case kRecords:
            return "records";
        default:
            return "staged";
    }
}

// Streams one chunk of records (kChunkBytes) through the connection.
void framedChunk(util::Connection& conn, int variant, const std::string& chunk, int64_t& counter) {
    switch (variant) {
        case kFields:
            for (int r = 0; r < kRecordsPerChunk; ++r) {
                writeRecord(conn, counter++);
            }
            break;
        case kRecords:
            for (int r = 0; r < kRecordsPerChunk; ++r) {
                conn.writeBytes(chunk.data() + static_cast<size_t>(r) * kRecordSize, kRecordSize);
            }
            break;
        default:
            conn.writeBytes(chunk.data(), static_cast<int32_t>(chunk.size()));
            break;
    }
}

// The raw counterpart: the same bytes with send(), in the pieces the connection would send them.
void rawChunk(int fd, int variant, const std::string& chunk) {
    (void)variant, sendAll(fd, chunk.data(), chunk.size());
}

// A staging block of 512 KiB: eight chunks.
std::string stagedBlock(const std::string& chunk) {
    std::string block;
    for (int i = 0; i < 8; ++i) {
        block += chunk;
    }
    return block;
}

void BM_Framed(benchmark::State& state) {
    if (!aprReady()) {
        state.SkipWithError("apr_initialize failed");
        return;
    }
    int variant = static_cast<int>(state.range(0));
    state.SetLabel(variantName(variant));
    util::Signal::AutoBlockSigPipe guard;
    Sink sink;
    std::string chunk = variant == kStaged ? stagedBlock(encodeChunk()) : encodeChunk();
    {
        auto conn = connectFramed(sink);
        int64_t counter = 0;
        for (auto _ : state) {
            framedChunk(*conn, variant, chunk, counter);
        }
        conn->flush();
        conn->close();
    }
    int64_t bytes =
        variant == kStaged ? static_cast<int64_t>(chunk.size()) : static_cast<int64_t>(kChunkBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * bytes / kRecordSize);
}
BENCHMARK(BM_Framed)->Arg(kFields)->Arg(kRecords)->Arg(kStaged)->UseRealTime();

void BM_RawSend(benchmark::State& state) {
    Sink sink;
    std::string chunk = encodeChunk();
    int fd = connectRaw(sink);
    for (auto _ : state) {
        sendAll(fd, chunk.data(), chunk.size());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunkBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecordsPerChunk);
}
BENCHMARK(BM_RawSend)->UseRealTime();

// Framed and raw in turn, in slices of the same bytes, in the same run; reports both throughputs and
// framed_over_raw, the ratio to keep (1.0 = the framing costs nothing).
void BM_FramedVersusRaw(benchmark::State& state) {
    if (!aprReady()) {
        state.SkipWithError("apr_initialize failed");
        return;
    }
    using Clock = std::chrono::steady_clock;
    int variant = static_cast<int>(state.range(0));
    state.SetLabel(variantName(variant));
    const int chunksPerSlice = variant == kStaged ? 8 : 64;
    util::Signal::AutoBlockSigPipe guard;
    Sink framedSink;
    Sink rawSink;
    std::string chunk = variant == kStaged ? stagedBlock(encodeChunk()) : encodeChunk();
    double framedSeconds = 0;
    double rawSeconds = 0;
    {
        auto conn = connectFramed(framedSink);
        int fd = connectRaw(rawSink);
        int64_t counter = 0;
        for (auto _ : state) {
            auto t0 = Clock::now();
            for (int c = 0; c < chunksPerSlice; ++c) {
                framedChunk(*conn, variant, chunk, counter);
            }
            auto t1 = Clock::now();
            for (int c = 0; c < chunksPerSlice; ++c) {
                rawChunk(fd, variant, chunk);
            }
            auto t2 = Clock::now();
            framedSeconds += std::chrono::duration<double>(t1 - t0).count();
            rawSeconds += std::chrono::duration<double>(t2 - t1).count();
        }
        conn->flush();
        conn->close();
        ::close(fd);
    }
    double bytes = static_cast<double>(state.iterations()) * chunksPerSlice *
                   static_cast<double>(variant == kStaged ? chunk.size() : kChunkBytes);
    state.counters["framed_MBps"] = framedSeconds > 0 ? bytes / framedSeconds / 1e6 : 0;
    state.counters["raw_MBps"] = rawSeconds > 0 ? bytes / rawSeconds / 1e6 : 0;
    state.counters["framed_over_raw"] = framedSeconds > 0 ? rawSeconds / framedSeconds : 0;
}
BENCHMARK(BM_FramedVersusRaw)->Arg(kFields)->Arg(kRecords)->Arg(kStaged)->UseRealTime()->MinTime(2.0);

}  // namespace
