// Cost of the sampling engine's work per operation: one ambient pass per thread (with a back-end of the
// benchmark that returns the same fixed stacks every time, as a thread does between calls), and a method map
// lookup of a known id. Each figure is printed beside its floor from the same run: for a pass, reading the
// thread's stack once and comparing it with a copy; for a lookup, one std::unordered_map lookup under a
// std::mutex (what "one hash lookup under the mutex" costs at its simplest).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "FloorTiming.h"
#include "agent/BaseAgent.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "technology/shared/thread/Slice.h"

using technology::shared::thread::MethodMap;
using technology::shared::thread::Sampling;
using technology::shared::thread::SamplingInterface;
using technology::shared::thread::Slice;
using technology::shared::thread::TransactionEntry;

namespace {

constexpr int32_t kStackDepth = 64;

class BenchAgent : public agent::BaseAgent {
public:
    BenchAgent() : BaseAgent(kNativeAgent, nullptr) {}
};

// Threads whose stacks never change: every pass compares them with the slice and sends nothing new.
class FixedStacks : public SamplingInterface {
public:
    FixedStacks(Sampling* sampling, int32_t threads) : SamplingInterface(sampling, kStackDepth) {
        for (int32_t t = 0; t < threads; ++t) {
            std::vector<int64_t> stack;
            for (int32_t d = 0; d < kStackDepth; ++d) {
                // Shared roots, distinct leaves, as in a pool of worker threads.
                stack.push_back(d < kStackDepth / 2 ? 1000 + d : 100000 + t * kStackDepth + d);
            }
            m_stacks.push_back(stack);
        }
    }

    intptr_t getCurrentThread(JNIEnv*) override { return 1; }
    void releaseThread(intptr_t, JNIEnv*) override {}
    void sampleAllThreads() override {
        for (size_t t = 0; t < m_stacks.size(); ++t) {
            const int32_t key = static_cast<int32_t>(t + 1);
            getSampling()->registerThread(key, key);
            Slice* slice = getSampling()->getThreadSlice(key);
            slice->update(m_stacks[t].data(), 0, kStackDepth, 2, getSampling()->getMethodMap());
            // What the event would do: the slice counts as sent, so the next pass compares.
            slice->setSent(true);
        }
    }
    void sampleTransactionThreads(int32_t, const TransactionEntry*) override {}
    bool sendThreadInfo(int32_t, intptr_t) override { return true; }
    bool getMethodInfo(int64_t, int32_t, JNIEnv*) override { return true; }

    const std::vector<std::vector<int64_t>>& stacks() const { return m_stacks; }

private:
    std::vector<std::vector<int64_t>> m_stacks;
};

BenchAgent& benchAgent() {
    static BenchAgent* agent = new BenchAgent();
    return *agent;
}

void BM_AmbientPassPerThread(benchmark::State& state) {
    const int32_t threads = static_cast<int32_t>(state.range(0));
    Sampling sampling(&benchAgent());
    FixedStacks backEnd(&sampling, threads);
    sampling.setSamplingInterface(&backEnd);
    backEnd.sampleAllThreads();  // first pass: slices made, indices handed out
    std::vector<std::vector<int64_t>> copies = backEnd.stacks();
    int64_t differences = 0;
    benchsupport::timeBesideFloor(
        state,
        [&] {
            for (size_t t = 0; t < copies.size(); ++t) {
                differences += std::memcmp(copies[t].data(), backEnd.stacks()[t].data(),
                                           sizeof(int64_t) * kStackDepth) != 0;
            }
            benchmark::DoNotOptimize(differences);
        },
        [&] { backEnd.sampleAllThreads(); });
    // Per thread, beside the per-iteration figures.
    state.counters["pass_per_thread_us"] = state.counters["pass_us"] / threads;
    state.SetItemsProcessed(state.iterations() * threads);
}
BENCHMARK(BM_AmbientPassPerThread)->Arg(16)->Arg(256);

void BM_MethodMapLookup(benchmark::State& state) {
    constexpr int32_t kIds = 4096;
    constexpr int32_t kBatch = 1024;
    MethodMap map(benchAgent().getPool(), nullptr);
    std::unordered_map<int64_t, int32_t> floorMap;
    std::mutex floorMutex;
    std::vector<int64_t> ids;
    for (int32_t i = 0; i < kIds; ++i) {
        const int64_t id = 0x7f0000000000LL + static_cast<int64_t>(i) * 48;
        ids.push_back(id);
        floorMap[id] = map.getIndex(id, nullptr);
    }
    size_t next = 0;
    int64_t sum = 0;
    benchsupport::timeBesideFloor(
        state,
        [&] {
            for (int32_t i = 0; i < kBatch; ++i) {
                std::lock_guard<std::mutex> lock(floorMutex);
                sum += floorMap.find(ids[(next + i * 7) % kIds])->second;
            }
            benchmark::DoNotOptimize(sum);
        },
        [&] {
            for (int32_t i = 0; i < kBatch; ++i) {
                sum += map.getIndex(ids[(next + i * 7) % kIds], nullptr);
            }
            benchmark::DoNotOptimize(sum);
            next += 13;
        });
    state.counters["lookup_ns"] = state.counters["pass_us"] * 1000.0 / kBatch;
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MethodMapLookup);

}  // namespace
