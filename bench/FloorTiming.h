#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace benchsupport {

// Runs floor() and then pass() in every iteration of the benchmark loop, times both, and reports per
// iteration pass_us, floor_us and ratio (pass over floor). Returns the time of one pass in microseconds.
template <typename Floor, typename Pass>
double timeBesideFloor(benchmark::State& state, Floor floor, Pass pass) {
    using Clock = std::chrono::steady_clock;
    Clock::duration passTime{0};
    Clock::duration floorTime{0};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        floor();
        const Clock::time_point middle = Clock::now();
        pass();
        const Clock::time_point end = Clock::now();
        floorTime += middle - start;
        passTime += end - middle;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double passMicros = std::chrono::duration<double, std::micro>(passTime).count() / iterations;
    const double floorMicros = std::chrono::duration<double, std::micro>(floorTime).count() / iterations;
    state.counters["pass_us"] = passMicros;
    state.counters["floor_us"] = floorMicros;
    state.counters["ratio"] = floorMicros > 0 ? passMicros / floorMicros : 0;
    return passMicros;
}

}  // namespace benchsupport
