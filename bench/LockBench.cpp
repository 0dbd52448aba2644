// Acquire/release cost of the locks on the event path, uncontended and contended, beside std::mutex.
#include <apr_general.h>
#include <benchmark/benchmark.h>

#include <mutex>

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

}  // namespace

// Threads(1) is the uncontended case; more threads contend for the same lock.
#define QV_LOCK_BENCH(L)                                                                     \
    BENCHMARK_TEMPLATE(BM_LockUnlock, L)->Threads(1)->Threads(2)->Threads(4)->UseRealTime(); \
    BENCHMARK_TEMPLATE(BM_AutoLock, L)->Threads(1)

QV_LOCK_BENCH(util::NonReentrantAtomicLock);
QV_LOCK_BENCH(util::SpinLock);
QV_LOCK_BENCH(util::Mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
