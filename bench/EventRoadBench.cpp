// Producer cost of one 45-byte event record on the event road (request a pool block, write the fields,
// commit) with 1 to 8 producer threads and with 32 (more producers than this machine's processors), while the
// pool's "eventSender" thread drains the records to a loopback reader. Beside it, in the same run, the
// floors: encoding the same record into a plain local buffer; that encoding plus one uncontended hand-off per
// record (the record handed over through a util::NonReentrantAtomicLock that no other thread takes: one
// locked instruction to take it, one store to give it back); and two hand-offs through shared
// util::NonReentrantAtomicLocks per record (what a locked free ring and a locked filled ring would cost).
//
// The peer, in the same run: an LTTng-UST tracepoint (LttngPeerProvider.h) carrying the same 45 bytes as
// the fields of one event into a live user-space session that the benchmark starts for itself, with its own
// session daemon and a private home folder (LttngSession.h). Where the build has no liblttng-ust or the
// daemon cannot run, the benchmark says so and leaves the peer out.
//
// The summary at the end prints per thread count the road's CPU time per record beside the peer's and the
// floors', the share of requests that found no block and how many events the tracer discarded for want of
// room, and then the four goals as ratios of this run: the road at most half the peer's CPU per record at
// every thread count from 1 to 8; the road with 8 threads at most twice its single-thread figure; the road
// with one thread at most 1.5 times the encoding-plus-one-hand-off floor; and the 32-thread row beside the
// peer's and the single-thread figure.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LoopbackSink.h"
#include "SinkChannel.h"
#include "LttngSession.h"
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
using benchsupport::SinkChannel;

constexpr int32_t kRecordType = 17;
constexpr int32_t kRecordSize = 45;

class BenchAgent : public agent::BaseAgent {
public:
    BenchAgent() : BaseAgent(kNativeAgent, nullptr) { getLog()->setConsoleLevel(util::Log::kNone); }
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

// CPU time of the calling thread, in seconds.
inline double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times the batches of one benchmark thread: the wall time of each (the iteration's manual time) and the
// thread's CPU time over all of them, reported per record as "cpu_ns" (on a shared machine the wall time also
// holds the time the thread waited for a processor).
class BatchTimer {
public:
    explicit BatchTimer(benchmark::State& state) : m_state(state) {}

    // One batch: batch() does kBatch records.
    template <typename Batch>
    void time(Batch batch) {
        const double cpu0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        batch();
        const auto t1 = std::chrono::steady_clock::now();
        m_cpuSeconds += threadCpuSeconds() - cpu0;
        m_state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }

    // After the benchmark loop.
    void finish() {
        const double records = static_cast<double>(m_state.iterations()) * kBatch;
        m_state.SetItemsProcessed(m_state.iterations() * kBatch);
        m_state.counters["cpu_ns"] = benchmark::Counter(records > 0 ? m_cpuSeconds * 1e9 / records : 0.0,
                                                        benchmark::Counter::kAvgThreads);
    }

private:
    benchmark::State& m_state;
    double m_cpuSeconds = 0;
};

template <typename Body>
void timedBatch(BatchTimer& timer, Body body) {
    timer.time([&] {
        for (int r = 0; r < kBatch; ++r) {
            body();
        }
    });
}

void BM_RoadRecord(benchmark::State& state) {
    technology::shared::FixedSizeBufferManager& pool = *road().pool;
    // Room for four batches of every thread, but never more than half the pool (32 threads).
    const uint32_t wanted = static_cast<uint32_t>(4 * kBatch * state.threads());
    const uint32_t needed = wanted < pool.getBufferCount() / 2 ? wanted : pool.getBufferCount() / 2;
    int64_t i = 0;
    int64_t refused = 0;
    BatchTimer timer(state);
    for (auto _ : state) {
        while (pool.getFreeCount() < needed) {
            std::this_thread::yield();
        }
        timedBatch(timer, [&] {
            agent::communication::EventBuffer* head = pool.requestBuffer(kRecordType);
            if (head == nullptr) {
                ++refused;
                return;
            }
            writeRecord(head, i++);
            pool.releaseBuffer(head);
        });
    }
    timer.finish();
    state.counters["refused"] =
        benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}

// The record's fields into a plain buffer at fixed offsets.
inline void encodeLocal(uint8_t* buffer, int64_t i) {
    auto put32 = [](uint8_t* p, uint32_t v) {
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    };
    auto put64 = [](uint8_t* p, uint64_t v) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    };
    put32(buffer, (kRecordSize << 8) | kRecordType);
    put64(buffer + 4, static_cast<uint64_t>(i));
    put64(buffer + 12, static_cast<uint64_t>(i * 3));
    put64(buffer + 20, 0x0102030405060708ULL);
    put64(buffer + 28, static_cast<uint64_t>(-i));
    put32(buffer + 36, static_cast<uint32_t>(i));
    put32(buffer + 40, 4711);
    buffer[44] = 1;
}

util::AprPool& floorPool() {
    static util::AprPool* pool = [] {
        road();  // APR is up once the road exists
        return new util::AprPool(static_cast<apr_pool_t*>(nullptr), "EventRoadBench_pool");
    }();
    return *pool;
}

// A hand-off of the one-hand-off floor: a util::NonReentrantAtomicLock of one thread's own, which no other
// thread takes (one locked instruction to take it, one store to give it back), on a line of its own.
struct alignas(64) HandOff {
    explicit HandOff(apr_pool_t* pool) : lock(pool, "QueueLock") {}
    util::NonReentrantAtomicLock lock;
    uint32_t published = 0;
};

// The floors' batches: the same fields into a plain local buffer, then, with a hand-off, the buffer's position
// published under its lock.
void encodeLocally(benchmark::State& state, HandOff* handOff) {
    alignas(8) uint8_t buffer[64];
    int64_t i = 0;
    BatchTimer timer(state);
    for (auto _ : state) {
        timedBatch(timer, [&] {
            encodeLocal(buffer, i);
            benchmark::DoNotOptimize(buffer);
            if (handOff != nullptr) {
                handOff->lock.lock();
                ++handOff->published;
                handOff->lock.unlock();
            } else {
                benchmark::ClobberMemory();
            }
            ++i;
        });
    }
    timer.finish();
}

// Floor: the same fields into a plain local buffer.
void BM_FloorEncodeLocal(benchmark::State& state) {
    encodeLocally(state, nullptr);
}

// Floor: the same, each record then handed over once.
void BM_FloorEncodeOneHandOff(benchmark::State& state) {
    static std::mutex made;
    std::unique_ptr<HandOff> handOff;
    {
        std::lock_guard<std::mutex> guard(made);
        handOff.reset(new HandOff(floorPool().get()));
    }
    encodeLocally(state, handOff.get());
    benchmark::DoNotOptimize(handOff->published);
    std::lock_guard<std::mutex> guard(made);
    handOff.reset();
}

// Floor: two hand-offs per record through shared non-re-entrant atomic locks (take a block, put a record).
void BM_FloorTwoHandOffs(benchmark::State& state) {
    // Made once and never destroyed: APR ends with the road, before static destructors run.
    static util::NonReentrantAtomicLock& freeLock =
        *new util::NonReentrantAtomicLock(floorPool().get(), "QueueLock");
    static util::NonReentrantAtomicLock& filledLock =
        *new util::NonReentrantAtomicLock(floorPool().get(), "QueueLock");
    static uint32_t freeIndex = 0;
    static uint32_t filledIndex = 0;
    BatchTimer timer(state);
    for (auto _ : state) {
        timedBatch(timer, [&] {
            freeLock.lock();
            ++freeIndex;
            freeLock.unlock();
            filledLock.lock();
            ++filledIndex;
            filledLock.unlock();
        });
    }
    timer.finish();
}

// The peer's tracepoint, kBatch times per iteration, each thread with its own counter.
std::atomic<int64_t> g_peerEvents{0};

void BM_LttngPeer(benchmark::State& state, QvLttngPeerTraceFunction trace) {
    int64_t i = 0;
    BatchTimer timer(state);
    for (auto _ : state) {
        timer.time([&] { trace(i, kBatch); });
        i += kBatch;
    }
    g_peerEvents.fetch_add(i, std::memory_order_relaxed);
    timer.finish();
}

// The thread counts of every row: 1 to 8, and 32 (more producers than processors).
constexpr int kOversubscribed = 32;
const std::vector<int> kThreadCounts = {1, 2, 3, 4, 5, 6, 7, 8, kOversubscribed};

template <typename Registered>
Registered* everyThreadCount(Registered* benchmark) {
    for (int threads : kThreadCounts) {
        benchmark->Threads(threads);
    }
    return benchmark;
}

BENCHMARK(BM_FloorEncodeLocal)->UseManualTime();
BENCHMARK(BM_FloorEncodeOneHandOff)->UseManualTime();
BENCHMARK(BM_FloorTwoHandOffs)->ThreadRange(1, 8)->UseManualTime();
const auto* const kRoadRows =
    everyThreadCount(benchmark::RegisterBenchmark("BM_RoadRecord", BM_RoadRecord)) -> UseManualTime();

// Before the peer's first run: one thread on each processor this process may use traces enough events to
// have touched the tracer's buffers of that processor once, so that no run pays for their first use.
void warmUpPeer(QvLttngPeerTraceFunction trace) {
    constexpr int32_t kWarmUpEvents = 300000;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) {
            continue;
        }
        threads.emplace_back([trace, cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            trace(0, kWarmUpEvents);
        });
        g_peerEvents.fetch_add(kWarmUpEvents, std::memory_order_relaxed);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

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
            auto cpu = run.counters.find("cpu_ns");
            if (cpu != run.counters.end()) {
                m_cpuNanos[{name, run.threads}] = cpu->second.value;
            }
            auto refused = run.counters.find("refused");
            if (name == "BM_RoadRecord" && refused != run.counters.end() && run.iterations > 0) {
                m_refused[run.threads] =
                    refused->second.value / (static_cast<double>(run.iterations) * kBatch);
            }
        }
    }

    // peerSkipped: why the peer was left out (empty when it ran); discarded: events the peer's tracer
    // discarded (-1 when unknown), stopReport: what the tracer said about them at its stop.
    void printSummary(const std::string& peerSkipped, int64_t discarded,
                      const std::string& stopReport) const {
        std::printf(
            "\nProducer cost per 45-byte record, against the floors and the peer of the same run: CPU ns "
            "(what\n"
            "one record cost its thread) and, in brackets, wall ns (a batch's time over the records all "
            "threads\n"
            "wrote meanwhile; on a shared machine it also holds the time a thread waited for a "
            "processor):\n");
        const double encodeCpu = find(m_cpuNanos, "BM_FloorEncodeLocal", 1);
        const double oneHandOffCpu = find(m_cpuNanos, "BM_FloorEncodeOneHandOff", 1);
        std::printf("  encoding into a local buffer: %s\n",
                    figure(encodeCpu, find(m_nanos, "BM_FloorEncodeLocal", 1)).c_str());
        std::printf("  encoding plus one uncontended hand-off: %s\n",
                    figure(oneHandOffCpu, find(m_nanos, "BM_FloorEncodeOneHandOff", 1)).c_str());
        std::printf("  %-8s %18s %18s %14s %18s %10s\n", "threads", "road ns", "two hand-offs ns",
                    "refused share", "LTTng peer ns", "road/peer");
        for (int threads : kThreadCounts) {
            const double roadCpu = find(m_cpuNanos, "BM_RoadRecord", threads);
            if (roadCpu <= 0) {
                continue;
            }
            auto refused = m_refused.find(threads);
            const double floorCpu = find(m_cpuNanos, "BM_FloorTwoHandOffs", threads);
            const double peerCpu = find(m_cpuNanos, "BM_LttngPeer", threads);
            std::printf(
                "  %-8d %18s %18s %13.1f%% %18s %10s\n", threads,
                figure(roadCpu, find(m_nanos, "BM_RoadRecord", threads)).c_str(),
                floorCpu > 0 ? figure(floorCpu, find(m_nanos, "BM_FloorTwoHandOffs", threads)).c_str() : "-",
                refused != m_refused.end() ? 100.0 * refused->second : 0.0,
                peerCpu > 0 ? figure(peerCpu, find(m_nanos, "BM_LttngPeer", threads)).c_str() : "-",
                peerCpu > 0 ? ratio(roadCpu / peerCpu).c_str() : "-");
        }
        if (!peerSkipped.empty()) {
            std::printf("  LTTng peer skipped: %s\n", peerSkipped.c_str());
        } else if (discarded < 0 || discarded > g_peerEvents.load()) {
            std::printf("  LTTng peer: discarded events unknown; the tracer's stop said: %s\n",
                        stopReport.c_str());
        } else {
            const int64_t events = g_peerEvents.load();
            std::printf(
                "  LTTng peer: %lld of %lld events (%.1f%%) discarded by the tracer for want of room\n",
                static_cast<long long>(discarded), static_cast<long long>(events),
                events > 0 ? 100.0 * static_cast<double>(discarded) / static_cast<double>(events) : 0.0);
        }

        // The goals, as CPU ratios of this run.
        std::printf("\nGoals (CPU per record, ratios of this run):\n");
        double worstPeer = 0;
        int worstThreads = 0;
        for (int threads = 1; threads <= 8; ++threads) {
            const double roadCpu = find(m_cpuNanos, "BM_RoadRecord", threads);
            const double peerCpu = find(m_cpuNanos, "BM_LttngPeer", threads);
            if (roadCpu > 0 && peerCpu > 0 && roadCpu / peerCpu > worstPeer) {
                worstPeer = roadCpu / peerCpu;
                worstThreads = threads;
            }
        }
        if (worstThreads > 0) {
            goal("road/peer, the highest of 1 to 8 threads", worstPeer, 0.5, worstThreads);
        } else {
            std::printf("  road/peer: no peer in this run\n");
        }
        const double single = find(m_cpuNanos, "BM_RoadRecord", 1);
        const double eight = find(m_cpuNanos, "BM_RoadRecord", 8);
        if (single > 0 && eight > 0) {
            goal("road with 8 threads / road with 1 thread", eight / single, 2.0, 0);
        }
        if (single > 0 && oneHandOffCpu > 0) {
            goal("road with 1 thread / (encoding + one uncontended hand-off)", single / oneHandOffCpu, 1.5,
                 0);
        }
        const double many = find(m_cpuNanos, "BM_RoadRecord", kOversubscribed);
        const double manyPeer = find(m_cpuNanos, "BM_LttngPeer", kOversubscribed);
        if (many > 0 && single > 0) {
            std::printf("  %d threads: road %.1f ns, %.2f times the single-thread figure%s\n",
                        kOversubscribed, many, many / single,
                        manyPeer > 0 ? (", " + ratio(many / manyPeer) + " of the peer's").c_str() : "");
        }
    }

private:
    using Figures = std::map<std::pair<std::string, int>, double>;

    static double find(const Figures& figures, const std::string& name, int threads) {
        auto found = figures.find({name, threads});
        return found != figures.end() ? found->second : 0.0;
    }

    static std::string figure(double cpu, double wall) {
        char text[48];
        std::snprintf(text, sizeof text, "%.1f (%.1f)", cpu, wall);
        return text;
    }

    static void goal(const char* what, double value, double limit, int threads) {
        char at[32] = "";
        if (threads > 0) {
            std::snprintf(at, sizeof at, " (at %d)", threads);
        }
        std::printf("  %-58s %6.2f%s   goal at most %.1f: %s\n", what, value, at, limit,
                    value <= limit ? "met" : "NOT met");
    }

    static std::string ratio(double value) {
        char text[24];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

    Figures m_nanos;
    Figures m_cpuNanos;
    std::map<int, double> m_refused;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The peer's session first, while this process has no other thread.
#ifdef QV_LTTNG_PEER_LIBRARY
    benchsupport::LttngSession peer(QV_LTTNG_PEER_LIBRARY);
#else
    benchsupport::LttngSession peer("");
#endif
    if (peer.start()) {
        warmUpPeer(peer.trace());
        everyThreadCount(benchmark::RegisterBenchmark("BM_LttngPeer", BM_LttngPeer, peer.trace()))
            ->UseManualTime();
    } else {
        std::printf("LTTng peer skipped: %s\n", peer.skipReason().c_str());
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const int64_t discarded = peer.stop();
    reporter.printSummary(peer.skipReason(), discarded, peer.stopReport());
    peer.finish();
    delete g_road;
    benchmark::Shutdown();
    return 0;
}
