// Producer cost of one 45-byte event record on the event road (request a pool block, write the fields,
// commit) with 1, 2, 4 and 8 producer threads, while the pool's "eventSender" thread drains the records to a
// loopback reader. Beside it, in the same run, the floors: encoding the same record into a plain local
// buffer, and two hand-offs through util::NonReentrantAtomicLock per record (what a locked free ring and a
// locked filled ring would cost). The summary at the end prints the road's cost over the two-hand-off floor
// per thread count (the goal: at most 1.5 with one thread) and the share of requests that found no block.
//
// The peer, in the same run: an in-process user-space tracer (TracerPeer.h) whose tracepoint carries the
// same 45 bytes into a live session (per-thread rings drained by the session's reader thread to a loopback
// reader of its own). The summary prints its cost per event and the road's cost over it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackSink.h"
#include "TracerPeer.h"
#include "agent/BaseAgent.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventChannel.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/SocketConnection.h"

namespace {

using benchsupport::Sink;

constexpr int32_t kRecordType = 17;
constexpr int32_t kRecordSize = 45;

class BenchAgent : public agent::BaseAgent {
public:
    BenchAgent() : BaseAgent(kNativeAgent, nullptr) { getLog()->setConsoleLevel(util::Log::kNone); }
};

// The event channel of the road: a plain connection to the sink.
class SinkChannel : public agent::communication::EventChannel {
public:
    explicit SinkChannel(util::SocketConnection& connection) : m_connection(connection) {}
    bool isEventChannelConnected() override { return m_connection.isConnected(); }
    util::SocketConnection* getEventConnection() override { return &m_connection; }
    void lockSocket() override {}
    void unlockSocket() override {}
    void reconnectEventChannel() override {}
    void logOffEventChannel() override {}
    void abortEventChannel() override { m_connection.shutdown(); }

private:
    util::SocketConnection& m_connection;
};

// Agent, sink, connection, strategy and a pool of the default size, its thread draining to the sink.
struct Road {
    BenchAgent agent;
    Sink sink;
    util::SocketConnection connection{nullptr, "127.0.0.1", sink.port(), 0, 0, 65536};
    SinkChannel channel{connection};
    technology::shared::NonBlockingSendStrategy strategy{&channel};
    std::unique_ptr<technology::shared::FixedSizeBufferManager> pool;

    Road() {
        if (connection.connect(util::SocketConnection::kSocketPlain) != 0) {
            std::fprintf(stderr, "cannot connect to the sink\n");
            std::abort();
        }
        strategy.attachConnection();
        pool.reset(new technology::shared::FixedSizeBufferManager(
            &agent, &strategy, technology::shared::FixedSizeBufferManager::kDefaultSaturationPercent,
            technology::shared::FixedSizeBufferManager::kDefaultBufferSize,
            technology::shared::FixedSizeBufferManager::kDefaultBufferCount));
        pool->start();
    }
    ~Road() {
        pool->shutdown();
        pool.reset();
        connection.close();
    }
};

Road* g_road = nullptr;

Road& road() {
    static Road* made = [] {
        g_road = new Road();
        return g_road;
    }();
    return *made;
}

// The record: int32 head, four int64, two int32, one byte = 45 bytes.
inline void writeRecord(agent::communication::EventBuffer* head, int64_t i) {
    head->putInt(kRecordType);
    head->putLong(i);
    head->putLong(i * 3);
    head->putLong(0x0102030405060708LL);
    head->putLong(-i);
    head->putInt2(static_cast<int32_t>(i), 4711);
    head->put(1);
}

// Every iteration is a batch of kBatch records whose time alone is measured (manual time): before it the
// producer waits, untimed, until the sender thread has drained enough blocks, so that the figure is the cost
// of records written, not of requests refused while the sender catches up.
constexpr int kBatch = 1000;

template <typename Body>
void timedBatch(benchmark::State& state, Body body) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < kBatch; ++r) {
        body();
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
}

void BM_RoadRecord(benchmark::State& state) {
    technology::shared::FixedSizeBufferManager& pool = *road().pool;
    const uint32_t needed = static_cast<uint32_t>(4 * kBatch * state.threads());
    int64_t i = 0;
    int64_t refused = 0;
    for (auto _ : state) {
        while (pool.getFreeCount() < needed) {
            std::this_thread::yield();
        }
        timedBatch(state, [&] {
            agent::communication::EventBuffer* head = pool.requestBuffer(kRecordType);
            if (head == nullptr) {
                ++refused;
                return;
            }
            writeRecord(head, i++);
            pool.releaseBuffer(head);
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}

// Floor: the same fields into a plain local buffer.
void BM_FloorEncodeLocal(benchmark::State& state) {
    alignas(8) uint8_t buffer[64];
    auto put32 = [](uint8_t* p, uint32_t v) {
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    };
    auto put64 = [](uint8_t* p, uint64_t v) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    };
    int64_t i = 0;
    for (auto _ : state) {
        timedBatch(state, [&] {
            put32(buffer, (kRecordSize << 8) | kRecordType);
            put64(buffer + 4, static_cast<uint64_t>(i));
            put64(buffer + 12, static_cast<uint64_t>(i * 3));
            put64(buffer + 20, 0x0102030405060708ULL);
            put64(buffer + 28, static_cast<uint64_t>(-i));
            put32(buffer + 36, static_cast<uint32_t>(i));
            put32(buffer + 40, 4711);
            buffer[44] = 1;
            benchmark::DoNotOptimize(buffer);
            benchmark::ClobberMemory();
            ++i;
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Floor: two hand-offs per record through shared non-re-entrant atomic locks (take a block, put a record).
void BM_FloorTwoHandOffs(benchmark::State& state) {
    static util::AprPool* pool = [] {
        road();  // APR is up once the road exists
        return new util::AprPool(static_cast<apr_pool_t*>(nullptr), "EventRoadBench_pool");
    }();
    // Made once and never destroyed: APR ends with the road, before static destructors run.
    static util::NonReentrantAtomicLock& freeLock = *new util::NonReentrantAtomicLock(pool->get(), "QueueLock");
    static util::NonReentrantAtomicLock& filledLock = *new util::NonReentrantAtomicLock(pool->get(), "QueueLock");
    static uint32_t freeIndex = 0;
    static uint32_t filledIndex = 0;
    for (auto _ : state) {
        timedBatch(state, [&] {
            freeLock.lock();
            ++freeIndex;
            freeLock.unlock();
            filledLock.lock();
            ++filledIndex;
            filledLock.unlock();
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The peer's live session: its reader, the connection its consumer writes to, the tracer.
struct PeerSession {
    static constexpr size_t kRings = 8;
    static constexpr uint32_t kRingBytes = 1u << 21;
    Sink sink;
    int fd = -1;
    std::unique_ptr<benchsupport::TracerPeer> tracer;

    PeerSession() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(sink.port());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("peer session");
            std::abort();
        }
        tracer.reset(new benchsupport::TracerPeer(fd, kRings, kRingBytes));
    }
    ~PeerSession() {
        tracer.reset();
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
};

PeerSession* g_peer = nullptr;

PeerSession& peerSession() {
    static PeerSession* made = [] {
        g_peer = new PeerSession();
        return g_peer;
    }();
    return *made;
}

// The peer's tracepoint with the road record's 45 bytes, serialised field by field as a tracepoint does.
void BM_TracerPeer(benchmark::State& state) {
    benchsupport::TracerPeer& tracer = *peerSession().tracer;
    const size_t ring = static_cast<size_t>(state.thread_index());
    const uint64_t needed = 4ull * kBatch * (benchsupport::TracerPeer::kHeaderSize + kRecordSize);
    int64_t i = 0;
    int64_t refused = 0;
    for (auto _ : state) {
        while (tracer.room(ring) < needed) {
            std::this_thread::yield();
        }
        timedBatch(state, [&] {
            uint8_t payload[kRecordSize];
            const int32_t head = (kRecordSize << 8) | kRecordType;
            const int64_t fields[4] = {i, i * 3, 0x0102030405060708LL, -i};
            const int32_t pair[2] = {static_cast<int32_t>(i), 4711};
            std::memcpy(payload, &head, 4);
            std::memcpy(payload + 4, fields, sizeof fields);
            std::memcpy(payload + 36, pair, sizeof pair);
            payload[44] = 1;
            if (!tracer.trace(ring, kRecordType, payload, kRecordSize)) {
                ++refused;
            }
            ++i;
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_FloorEncodeLocal)->UseManualTime();
BENCHMARK(BM_FloorTwoHandOffs)->ThreadRange(1, 8)->UseManualTime();
BENCHMARK(BM_RoadRecord)->ThreadRange(1, 8)->UseManualTime();
BENCHMARK(BM_TracerPeer)->ThreadRange(1, 8)->UseManualTime();

// Keeps the nanoseconds per record of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            // Time per batch in the run's unit (ns by default) over the batch size.
            m_nanos[{name, run.threads}] = run.GetAdjustedRealTime() / kBatch;
            auto refused = run.counters.find("refused");
            if (name == "BM_RoadRecord" && refused != run.counters.end() && run.iterations > 0) {
                m_refused[run.threads] =
                    refused->second.value / (static_cast<double>(run.iterations) * kBatch);
            }
        }
    }

    void printSummary() const {
        std::printf("\nProducer cost per 45-byte record, against the floors of the same run:\n");
        const double encode = find("BM_FloorEncodeLocal", 1);
        std::printf("  encoding into a local buffer: %.1f ns\n", encode);
        std::printf("  %-8s %12s %18s %10s %14s %10s %12s\n", "threads", "road ns", "two hand-offs ns", "ratio",
                    "refused share", "peer ns", "road/peer");
        for (int threads : {1, 2, 4, 8}) {
            const double roadNanos = find("BM_RoadRecord", threads);
            const double floorNanos = find("BM_FloorTwoHandOffs", threads);
            if (roadNanos <= 0 || floorNanos <= 0) {
                continue;
            }
            auto refused = m_refused.find(threads);
            const double peerNanos = find("BM_TracerPeer", threads);
            std::printf("  %-8d %12.1f %18.1f %10.2f %13.1f%% %10.1f %12.2f\n", threads, roadNanos, floorNanos,
                        roadNanos / floorNanos, refused != m_refused.end() ? 100.0 * refused->second : 0.0,
                        peerNanos, peerNanos > 0 ? roadNanos / peerNanos : 0.0);
        }
    }

private:
    double find(const std::string& name, int threads) const {
        auto found = m_nanos.find({name, threads});
        return found != m_nanos.end() ? found->second : 0.0;
    }

    std::map<std::pair<std::string, int>, double> m_nanos;
    std::map<int, double> m_refused;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    delete g_peer;
    delete g_road;
    benchmark::Shutdown();
    return 0;
}
