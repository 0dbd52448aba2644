// Cost of the event natives as the Java side pays it: a Java loop (testing/EventNativeDriver) calls through
// JNI, in a JVM of this process (without -Xcheck:jni), into the Java agent whose event sender drains its
// buffer pool to a loopback reader. Per event, at 1 and 8 Java threads:
//   empty      a static native that does nothing (the floor: the JNI transition alone);
//   checked    requestBuffer, four putInt and releaseBuffer: the agent's natives, each checking its handle;
//   unchecked  the same five calls through natives of this benchmark that take the block's address as the
//              handle and check nothing (what the natives did before they checked handles);
//   entry      addMethodEntryEventNative, a ready-made event.
// Every figure is the best of interleaved rounds, measured in the same run, and printed with its ratio to the
// floor. Checked and unchecked records alternate in chunks on the same threads, so that both meet the same
// machine; the goal line compares their best CPU times (at most 10% more) and gives the median of the rounds'
// ratios beside it (noise on a shared machine only ever adds time).
//
// Every measurement starts with the pool drained and writes fewer records than it has blocks, so that no
// request is refused and every pass writes its whole record.

#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SinkJavaAgent.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/java/EventNatives.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaNatives.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace {

using agent::communication::EventBuffer;
using technology::java::JavaAgent;
using technology::shared::FixedSizeBufferManager;

constexpr const char* kDriver = "com/vantorell/diagnostics/agent/testing/EventNativeDriver";
constexpr int kRecordType = 17;
constexpr int kRounds = 30;
// Records one measurement writes in all (below the pool's 100000 blocks).
constexpr int kRecordsPerMeasurement = 80000;

// The Java agent with an event sender whose pool sends to the sink.
using BenchAgent = benchsupport::SinkJavaAgent;

FixedSizeBufferManager* g_pool = nullptr;

// ---- the benchmark's own natives

void JNICALL emptyNative(JNIEnv*, jclass, jlong, jint) {}

// requestBuffer as before handles: the same steps, the block's address as the handle.
jlong JNICALL uncheckedRequest(JNIEnv*, jclass, jint type) {
    try {
        JavaAgent* agent = JavaAgent::getInstance();
        if (agent == nullptr || agent->isShuttingDown()) {
            return 0;
        }
        agent::communication::EventSender* sender = agent->getEventSender();
        FixedSizeBufferManager* pool = sender != nullptr ? sender->getBufferManager() : nullptr;
        EventBuffer* head = pool != nullptr ? pool->requestBuffer(type) : nullptr;
        if (head == nullptr) {
            return 0;
        }
        if (head->position() != 0) {
            head->resetBlock();
        }
        head->putInt(type);
        return static_cast<jlong>(reinterpret_cast<intptr_t>(head));
    } catch (...) {
        return 0;
    }
}

void JNICALL uncheckedPutInt(JNIEnv* env, jclass, jlong buffer, jint value) {
    try {
        reinterpret_cast<EventBuffer*>(static_cast<intptr_t>(buffer))->putInt(value);
    } catch (...) {
        technology::java::JniExceptionHelper::throwBufferOverflowException(JavaAgent::getInstance(), env);
    }
}

void JNICALL uncheckedRelease(JNIEnv*, jclass, jlong buffer) {
    try {
        g_pool->releaseBuffer(reinterpret_cast<EventBuffer*>(static_cast<intptr_t>(buffer)));
    } catch (...) {
    }
}

void check(JNIEnv* env, bool ok, const char* what) {
    if (!ok || env->ExceptionCheck()) {
        env->ExceptionDescribe();
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

void registerNatives(JNIEnv* env) {
    const struct {
        technology::java::NativeClass nativeClass;
        const char* path;
    } classes[] = {
        {technology::java::NativeClass::kEventSenderNative,
         "com/vantorell/diagnostics/agent/EventSenderNative"},
        {technology::java::NativeClass::kEventBuffer, "com/vantorell/diagnostics/agent/EventBuffer"},
        {technology::java::NativeClass::kBufferManager, "com/vantorell/diagnostics/agent/BufferManager"},
    };
    for (const auto& c : classes) {
        const technology::java::NativeMethodTable table = technology::java::getNativeMethods(c.nativeClass);
        std::vector<std::string> texts;
        std::vector<JNINativeMethod> methods;
        texts.reserve(static_cast<size_t>(table.m_count) * 2);
        for (int32_t i = 0; i < table.m_count; ++i) {
            texts.emplace_back(table.m_methods[i].m_name);
            texts.emplace_back(table.m_methods[i].m_signature);
        }
        for (int32_t i = 0; i < table.m_count; ++i) {
            methods.push_back(JNINativeMethod{&texts[static_cast<size_t>(i) * 2][0],
                                              &texts[static_cast<size_t>(i) * 2 + 1][0],
                                              table.m_methods[i].m_function});
        }
        jclass type = env->FindClass(c.path);
        check(env, type != nullptr, c.path);
        check(env, env->RegisterNatives(type, methods.data(), table.m_count) == 0, c.path);
        env->DeleteLocalRef(type);
    }
    char names[4][24] = {"emptyNative", "uncheckedRequest", "uncheckedPutInt", "uncheckedRelease"};
    char signatures[4][8] = {"(JI)V", "(I)J", "(JI)V", "(J)V"};
    const JNINativeMethod own[] = {
        {names[0], signatures[0], reinterpret_cast<void*>(&emptyNative)},
        {names[1], signatures[1], reinterpret_cast<void*>(&uncheckedRequest)},
        {names[2], signatures[2], reinterpret_cast<void*>(&uncheckedPutInt)},
        {names[3], signatures[3], reinterpret_cast<void*>(&uncheckedRelease)},
    };
    jclass driver = env->FindClass(kDriver);
    check(env, driver != nullptr, kDriver);
    check(env, env->RegisterNatives(driver, own, 4) == 0, "the benchmark's natives");
    env->DeleteLocalRef(driver);
}

enum Loop { kEmpty = 0, kChecked = 1, kUnchecked = 2, kEntry = 3, kLoops = 4 };
const char* const kLoopNames[kLoops] = {"empty", "checked", "unchecked", "entry"};

// Wall and CPU nanoseconds per pass.
struct Figure {
    double wall = 1e18;
    double cpu = 1e18;
    void keepBest(const Figure& other) {
        wall = std::min(wall, other.wall);
        cpu = std::min(cpu, other.cpu);
    }
};

// The Java driver's loops on a drained pool: every request of a measurement finds a block.
class Loops {
public:
    Loops(JNIEnv* env, BenchAgent& agent) : m_env(env), m_agent(agent) {
        m_driver = env->FindClass(kDriver);
        check(env, m_driver != nullptr, kDriver);
        m_single = env->GetStaticMethodID(m_driver, "loopOnThreads", "(IIII)[J");
        m_paired = env->GetStaticMethodID(m_driver, "pairedLoopsOnThreads", "(IIIIII)[J");
        check(env, m_single != nullptr && m_paired != nullptr, "the driver's loops");
    }
    ~Loops() { m_env->DeleteLocalRef(m_driver); }

    // One loop alone, kRecordsPerMeasurement passes shared by the threads.
    Figure single(int threads, Loop loop) {
        drain();
        const jint passes = kRecordsPerMeasurement / threads;
        jlong nanos[2];
        call(m_env->CallStaticObjectMethod(m_driver, m_single, static_cast<jint>(threads),
                                           static_cast<jint>(loop), passes, static_cast<jint>(kRecordType)),
             nanos, 2, kLoopNames[loop]);
        const double records = static_cast<double>(passes) * threads;
        return Figure{nanos[0] / records, nanos[1] / records};
    }
    // Two loops in alternating chunks (kChunkPasses passes each), kRecordsPerMeasurement passes in all.
    std::pair<Figure, Figure> paired(int threads, Loop a, Loop b) {
        drain();
        const jint chunks = kRecordsPerMeasurement / threads / kChunkPasses;
        jlong nanos[4];
        call(m_env->CallStaticObjectMethod(m_driver, m_paired, static_cast<jint>(threads),
                                           static_cast<jint>(a), static_cast<jint>(b), chunks,
                                           static_cast<jint>(kChunkPasses), static_cast<jint>(kRecordType)),
             nanos, 4, "paired loops");
        const double records = static_cast<double>(chunks / 2) * kChunkPasses * threads;
        return {Figure{nanos[0] / records, nanos[1] / records},
                Figure{nanos[2] / records, nanos[3] / records}};
    }

private:
    static constexpr int kChunkPasses = 1000;

    void drain() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_agent.pool().getFreeCount() < m_agent.pool().getBufferCount() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void call(jobject result, jlong* out, jsize n, const char* what) {
        check(m_env, result != nullptr, what);
        m_env->GetLongArrayRegion(static_cast<jlongArray>(result), 0, n, out);
        m_env->DeleteLocalRef(result);
    }

    JNIEnv* m_env;
    BenchAgent& m_agent;
    jclass m_driver;
    jmethodID m_single;
    jmethodID m_paired;
};

std::string cell(double value, double floor) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f (%.2f)", value, floor > 0 ? value / floor : 0.0);
    return text;
}

}  // namespace

int main() {
    JavaVM* vm = nullptr;
    JNIEnv* env = benchsupport::createBenchJvm({"-Xmx256m", "-XX:+UseSerialGC"}, &vm);
    char storage[] = "/tmp/qvnativebenchXXXXXX";
    if (mkdtemp(storage) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const int threadCounts[2] = {1, 8};
    Figure best[2][kLoops];
    std::vector<double> ratios[2];
    uint64_t refused = 0;
    {
        BenchAgent agent(vm, storage);
        g_pool = &agent.pool();
        registerNatives(env);
        Loops loops(env, agent);
        // Warm-up: every loop compiled before anything counts.
        for (int i = 0; i < 3; ++i) {
            for (int loop = 0; loop < kLoops; ++loop) {
                loops.single(1, static_cast<Loop>(loop));
            }
            loops.paired(1, kChecked, kUnchecked);
        }
        for (int round = 0; round < kRounds; ++round) {
            for (int t = 0; t < 2; ++t) {
                best[t][kEmpty].keepBest(loops.single(threadCounts[t], kEmpty));
                best[t][kEntry].keepBest(loops.single(threadCounts[t], kEntry));
                const std::pair<Figure, Figure> records = loops.paired(threadCounts[t], kUnchecked, kChecked);
                best[t][kChecked].keepBest(records.second);
                best[t][kUnchecked].keepBest(records.first);
                ratios[t].push_back(records.second.cpu / records.first.cpu);
            }
        }
        refused = agent.pool().getCounts().m_refusedEmpty;
        g_pool = nullptr;
    }
    std::printf(
        "NativeEventBench: nanoseconds per event, best of %d interleaved rounds of %d records each "
        "(requests refused: %llu)\n",
        kRounds, kRecordsPerMeasurement, static_cast<unsigned long long>(refused));
    std::printf(
        "checked and unchecked records alternate in chunks of the same threads; the ratio to the empty "
        "native of the same run in brackets\n\n");
    for (int kind = 0; kind < 2; ++kind) {
        std::printf("%-5s %-8s %10s %16s %16s %16s\n", kind == 0 ? "cpu" : "wall", "threads", "empty",
                    "checked", "unchecked", "entry");
        for (int t = 0; t < 2; ++t) {
            auto value = [&](Loop loop) { return kind == 0 ? best[t][loop].cpu : best[t][loop].wall; };
            std::printf("%-5s %-8d %10.1f %16s %16s %16s\n", "", threadCounts[t], value(kEmpty),
                        cell(value(kChecked), value(kEmpty)).c_str(),
                        cell(value(kUnchecked), value(kEmpty)).c_str(),
                        cell(value(kEntry), value(kEmpty)).c_str());
        }
    }
    for (int t = 0; t < 2; ++t) {
        std::vector<double>& r = ratios[t];
        std::sort(r.begin(), r.end());
        const double bestRatio = best[t][kChecked].cpu / best[t][kUnchecked].cpu;
        std::printf(
            "\ngoal at %d thread%s: handle checks cost at most 10%% over unchecked access: checked/unchecked "
            "CPU time %.3f %s (best figures; median of the rounds' ratios %.3f)",
            threadCounts[t], threadCounts[t] == 1 ? "" : "s", bestRatio, bestRatio <= 1.10 ? "met" : "missed",
            r[r.size() / 2]);
    }
    std::printf("\n");
    vm->DestroyJavaVM();
    std::error_code error;
    std::filesystem::remove_all(storage, error);
    return 0;
}
