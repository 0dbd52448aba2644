#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {

// The VM's ResourceExhausted events (out of memory, out of Java heap, out of threads): each is counted per
// kind for the runtime suspension statistics, told to the Collector (request 28 subtype 1) at most once every
// 5 seconds, and answered with an extended memory dump when the Collector asks for one (never on Azul Zing).
//
// Events come on any thread, several at once: the counters and times are atomics, and the throttle lets one
// event of a burst through with a compare-and-swap on the time of the last one reported.
class JvmtiResourceExhaustion {
public:
    // Flag bits of the event.
    static constexpr jint kOutOfMemoryError = 1;
    static constexpr jint kJavaHeap = 2;
    static constexpr jint kThreads = 4;
    // Events closer together than this (nanoseconds) are only counted.
    static constexpr int64_t kThrottleNanos = 5000000000LL;

    // The extended memory dump with its three flags: run GC, send strings, send primitive fields.
    using DumpFunction = std::function<void(bool runGc, bool sendStrings, bool sendPrimitiveFields)>;
    // Wall-clock nanoseconds; the agent's time provider by default.
    using Clock = std::function<int64_t()>;

    JvmtiResourceExhaustion() = default;
    JvmtiResourceExhaustion(const JvmtiResourceExhaustion&) = delete;
    JvmtiResourceExhaustion& operator=(const JvmtiResourceExhaustion&) = delete;

    // One event (flags, description may be null) of the agent. Nothing leaves it but what createDump throws.
    void handle(JavaAgent& agent, jint flags, const char* description, const DumpFunction& createDump);

    // Replaces the clock (tests).
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Heap exhaustions (flags 1 or 2) reported to the Collector so far, as the next request tells it.
    int32_t getHeapExhaustionCount() const { return m_heapExhaustions.load(std::memory_order_relaxed); }

    // The process-wide counters per flag bit.
    static int32_t getOutOfMemoryErrors() { return s_outOfMemoryErrors.load(std::memory_order_relaxed); }
    static int32_t getJavaHeapExhaustions() { return s_javaHeapExhaustions.load(std::memory_order_relaxed); }
    static int32_t getThreadExhaustions() { return s_threadExhaustions.load(std::memory_order_relaxed); }

private:
    int64_t now(JavaAgent& agent) const;

    Clock m_clock;
    std::atomic<int64_t> m_lastExhaustion{-1};
    std::atomic<int64_t> m_lastHeapExhaustion{-1};
    std::atomic<int32_t> m_heapExhaustions{0};

    static std::atomic<int32_t> s_outOfMemoryErrors;
    static std::atomic<int32_t> s_javaHeapExhaustions;
    static std::atomic<int32_t> s_threadExhaustions;
};

}  // namespace jvmti
}  // namespace java
}  // namespace technology
