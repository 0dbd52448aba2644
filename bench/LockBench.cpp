// Acquire/release cost of the locks on the event path, uncontended, and the cost of handing a contended lock
// from one thread to another (2 to 8 threads), beside std::mutex in the same run.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/SpinLock.h"

namespace {

// APR started once for the whole run; the pool holds the locks' APR objects.
apr_pool_t* benchPool() {
    static util::AprPool* pool = [] {
        apr_initialize();
        return new util::AprPool(static_cast<apr_pool_t*>(nullptr), "LockBench_pool");
    }();
    return pool->get();
}

template <typename L>
L& sharedLock();

template <>
util::NonReentrantAtomicLock& sharedLock<util::NonReentrantAtomicLock>() {
    static util::NonReentrantAtomicLock lock(benchPool(), "BenchAtomicLock");
    return lock;
}

template <>
util::SpinLock& sharedLock<util::SpinLock>() {
    static util::SpinLock lock;
    return lock;
}

template <>
util::Mutex& sharedLock<util::Mutex>() {
    static util::Mutex lock(benchPool(), "BenchMutex");
    return lock;
}

template <>
std::mutex& sharedLock<std::mutex>() {
    static std::mutex lock;
    return lock;
}

// A short section like the ones on the event path: one shared counter.
long g_counter = 0;

template <typename L>
void BM_LockUnlock(benchmark::State& state) {
    L& lock = sharedLock<L>();
    for (auto _ : state) {
        lock.lock();
        ++g_counter;
        lock.unlock();
    }
    benchmark::DoNotOptimize(g_counter);
}

template <typename L>
void BM_AutoLock(benchmark::State& state) {
    L& lock = sharedLock<L>();
    for (auto _ : state) {
        util::AutoLock<L> guard(&lock);
        ++g_counter;
    }
    benchmark::DoNotOptimize(g_counter);
}

// Threads pass a turn around in strict rotation: each one takes the lock until it finds its own turn, passes
// the turn to the next thread and lets go, so every pass is a hand-off of the lock to another thread (the
// others keep contending meanwhile, yielding between their attempts). Returns the seconds of rounds passes per thread, the start of the
// threads left out.
template <typename L>
double rotate(L& lock, int threads, int rounds) {
    int turn = 0;  // guarded by lock
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> team;
    for (int me = 0; me < threads; ++me) {
        team.emplace_back([&, me] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            for (int round = 0; round < rounds; ++round) {
                for (;;) {
                    lock.lock();
                    if (turn == me) {
                        turn = (me + 1) % threads;
                        lock.unlock();
                        break;
                    }
                    lock.unlock();
                    // not this thread's turn: let the one whose turn it is run (the machine may have fewer
                    // cores than threads)
                    std::this_thread::yield();
                }
            }
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : team) {
        thread.join();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Hand-offs of L and of std::mutex in turn, in the same run: ns per hand-off of both and their ratio
// over_std_mutex (below 1: L hands off faster than std::mutex).
template <typename L>
void BM_HandOff(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    constexpr int kRounds = 200;
    L& lock = sharedLock<L>();
    std::mutex& peer = sharedLock<std::mutex>();
    double lockSeconds = 0;
    double peerSeconds = 0;
    for (auto _ : state) {
        const double seconds = rotate(lock, threads, kRounds);
        lockSeconds += seconds;
        peerSeconds += rotate(peer, threads, kRounds);
        state.SetIterationTime(seconds);
    }
    const double handOffs = static_cast<double>(state.iterations()) * kRounds * threads;
    state.counters["handoff_ns"] = lockSeconds * 1e9 / handOffs;
    state.counters["std_mutex_handoff_ns"] = peerSeconds * 1e9 / handOffs;
    state.counters["over_std_mutex"] = peerSeconds > 0 ? lockSeconds / peerSeconds : 0;
}

}  // namespace

// The uncontended cost of one thread, then hand-offs between 2, 4 and 8 threads.
#define QV_LOCK_BENCH(L)                              \
    BENCHMARK_TEMPLATE(BM_LockUnlock, L)->Threads(1); \
    BENCHMARK_TEMPLATE(BM_AutoLock, L)->Threads(1);   \
    BENCHMARK_TEMPLATE(BM_HandOff, L)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->MinTime(0.5)

QV_LOCK_BENCH(util::NonReentrantAtomicLock);
QV_LOCK_BENCH(util::SpinLock);
QV_LOCK_BENCH(util::Mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex)->Threads(1);
BENCHMARK_TEMPLATE(BM_HandOff, std::mutex)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->MinTime(0.5);
