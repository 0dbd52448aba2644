// Cost of the JVMTI thread support in a JVM of this process (testing/ThreadBenchLoad), every figure beside
// its peer from the same run:
//   sampling overhead  operations per second of 64 busy threads with sampling off (the floor), and with the
//                      back-end's ambient pass every 1 s (the engine's default interval) and every 10 ms (its
//                      fastest); off and on alternate in rounds (the order turning), best of each;
//   sampling pass      one pass of the JVMTI back-end over every thread (capture, conversion into method
//                      indices, slices, CPU times) beside a raw GetAllStackTraces of the same depth by a
//                      JVMTI environment of the benchmark's own (capture and release only);
//   thread dump        a dump of 500 idle threads and the busy ones (suspend, read threads, stacks and
//                      monitors, resume, write the records; the channel has no socket, so the network is
//                      not counted) beside the VM's own Thread.print run in the VM, which is what jcmd
//                      Thread.print runs (the attach and jcmd's own process left out); also the time the
//                      threads stand still, and a suspension alone (the helpers' start, the suspension and
//                      the resumption) with its resumption.
// Durations are the best of several runs (noise on a shared machine only ever adds time).
//
// QV_BENCH_STANDSTILL_DUMPS=N runs instead N suspending dumps, one a second (or QV_BENCH_DUMP_SECONDS apart),
// of the busy (QV_BENCH_BUSY, 64 by default) and the idle threads (QV_BENCH_IDLE, 500 by default; waiting on
// one monitor, or parked with QV_BENCH_PARKED=1), and prints
// the longest time the threads stood still in one of them (from the first thread's stop to their resumption,
// as the suspender tells it; the longest gap of a thread of the program that wakes up every millisecond; and
// the longest whole collection of a dump, its preparation too) beside the longest Thread.print of the same
// seconds (and the ticker's longest gap in them), how many threads the smallest dump held, and how many dumps
// the watchdog gave up: what the dump's bound holds on a loaded machine (run it with CPU hogs on two cores,
// for example).
//
// The agent's event sender is the plain one, which writes no sampling events: event writing is left out of every
// figure (the event road has its own benchmark). QV_BENCH_LOG=1 shows the agent's log on the console.

#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "SinkJavaAgent.h"
#include "agent/thread/Thread.h"
#include "agent/thread/ThreadDumpClient.h"
#include "support/JvmOnLoadJvmti.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using technology::java::jvmti::thread::JvmtiSamplingImpl;
using technology::java::jvmti::thread::JvmtiThread;
using technology::java::jvmti::thread::JvmtiThreadSuspender;
using technology::shared::thread::Sampling;

constexpr const char* kLoadClass = "com/vantorell/diagnostics/agent/testing/ThreadBenchLoad";
constexpr int kBusyThreads = 64;
constexpr int kIdleThreads = 500;
constexpr int32_t kMaxFrames = 2048;  // maxsamplingstackdepth's default
constexpr int32_t kDefaultInterval = 1000000;
constexpr int32_t kFastInterval = 10000;
constexpr int kRounds = 4;
constexpr auto kWindow = std::chrono::seconds(2);
constexpr int kPasses = 50;
constexpr int kDumps = 10;

void check(JNIEnv* env, bool ok, const char* what) {
    if (!ok || env->ExceptionCheck()) {
        env->ExceptionDescribe();
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The best of runs of what, in milliseconds.
double bestOf(int runs, const std::function<void()>& what) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        what();
        best = std::min(best, millisSince(start));
    }
    return best;
}

class Load {
public:
    explicit Load(JNIEnv* env) : m_env(env) {
        m_class = env->FindClass(kLoadClass);
        check(env, m_class != nullptr, "FindClass ThreadBenchLoad");
        jmethodID create = env->GetMethodID(m_class, "<init>", "()V");
        m_load = env->NewGlobalRef(env->NewObject(m_class, create));
        check(env, m_load != nullptr, "new ThreadBenchLoad");
        m_startBusy = env->GetMethodID(m_class, "startBusy", "(I)V");
        m_startIdle = env->GetMethodID(m_class, "startIdle", "(I)V");
        m_operations = env->GetMethodID(m_class, "operations", "()J");
        m_stop = env->GetMethodID(m_class, "stop", "()V");
        m_threadPrint = env->GetStaticMethodID(m_class, "threadPrint", "()Ljava/lang/String;");
        m_startTicker = env->GetMethodID(m_class, "startTicker", "()V");
        m_startParked = env->GetMethodID(m_class, "startParked", "(I)V");
        m_takeLongestGap = env->GetMethodID(m_class, "takeLongestGap", "()J");
        check(env, m_startBusy && m_startIdle && m_operations && m_stop && m_threadPrint && m_startTicker &&
                       m_takeLongestGap && m_startParked,
              "ThreadBenchLoad methods");
    }
    void startBusy(int count) { call(m_startBusy, count, "startBusy"); }
    void startIdle(int count) { call(m_startIdle, count, "startIdle"); }
    void startParked(int count) { call(m_startParked, count, "startParked"); }
    void startTicker() {
        m_env->CallVoidMethod(m_load, m_startTicker);
        check(m_env, true, "startTicker");
    }
    // The ticker's longest gap since the last call, in milliseconds.
    int64_t takeLongestGap() { return m_env->CallLongMethod(m_load, m_takeLongestGap); }
    int64_t operations() { return m_env->CallLongMethod(m_load, m_operations); }
    void stop() {
        m_env->CallVoidMethod(m_load, m_stop);
        check(m_env, true, "stop");
    }
    // The length of the VM's Thread.print text.
    size_t threadPrint() {
        jstring text = static_cast<jstring>(m_env->CallStaticObjectMethod(m_class, m_threadPrint));
        check(m_env, text != nullptr, "threadPrint");
        const size_t length = static_cast<size_t>(m_env->GetStringLength(text));
        m_env->DeleteLocalRef(text);
        return length;
    }
    // Operations per second over one window.
    double rate() {
        const int64_t before = operations();
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const int64_t after = operations();
        return static_cast<double>(after - before) * 1000.0 / millisSince(start);
    }

private:
    void call(jmethodID method, int count, const char* what) {
        m_env->CallVoidMethod(m_load, method, count);
        check(m_env, true, what);
    }

    JNIEnv* m_env;
    jclass m_class;
    jobject m_load;
    jmethodID m_startBusy, m_startIdle, m_operations, m_stop, m_threadPrint, m_startTicker, m_takeLongestGap,
        m_startParked;
};

// One raw capture of every thread, as a JVMTI agent of its own would take it.
void rawCapture(jvmtiEnv* jvmti, JNIEnv* env) {
    jvmtiStackInfo* stacks = nullptr;
    jint count = 0;
    if (jvmti->GetAllStackTraces(kMaxFrames, &stacks, &count) != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "GetAllStackTraces failed\n");
        std::exit(1);
    }
    for (jint i = 0; i < count; ++i) {
        env->DeleteLocalRef(stacks[i].thread);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(stacks));
}

// The benchmark's agent on the VM's JVMTI environment; QV_BENCH_LOG=1 shows its log, QV_BENCH_LOG_FILE=path
// writes it at fine level into that file (the log's first file of that name, "<stem>.0<extension>").
void prepare(benchsupport::SinkJavaAgent& agent, jvmtiEnv* jvmti) {
    agent.setJvmtiEnv(jvmti);
    if (std::getenv("QV_BENCH_LOG") != nullptr) {
        agent.getLog()->setConsoleLevel(util::Log::kFine);
    }
    const char* file = std::getenv("QV_BENCH_LOG_FILE");
    if (file != nullptr) {
        agent.getLog()->setFile(false, util::String(file), -1, false, false);
        agent.getLog()->setFileLevel(util::Log::kFine);
        agent.getLog()->setEnabled(true);
        agent.getLog()->log(util::Log::kInfo, "The bench's log file");
    }
}

// How many lines of the log file hold text.
int linesWith(const char* path, const char* text) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    int count = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        count += std::strstr(line, text) != nullptr ? 1 : 0;
    }
    std::fclose(file);
    return count;
}

}  // namespace

int main() {
    JavaVM* vm = nullptr;
    JNIEnv* env = benchsupport::createBenchJvm({testsupport::kOnLoadJvmtiOption, "-Xmx256m"}, &vm);
    jvmtiEnv* agentJvmti = testsupport::onLoadJvmti();
    jvmtiEnv* ownJvmti = nullptr;
    if (agentJvmti == nullptr || vm->GetEnv(reinterpret_cast<void**>(&ownJvmti), JVMTI_VERSION_1_2) != JNI_OK) {
        std::fprintf(stderr, "no JVMTI environment\n");
        return 1;
    }
    char storage[] = "/tmp/qvthreadbenchXXXXXX";
    if (mkdtemp(storage) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    const char* standstillDumps = std::getenv("QV_BENCH_STANDSTILL_DUMPS");
    if (standstillDumps != nullptr && std::atoi(standstillDumps) > 0) {
        const int dumps = std::atoi(standstillDumps);
        // QV_BENCH_BUSY, QV_BENCH_IDLE: the busy and the idle threads; QV_BENCH_DUMP_SECONDS: between dumps.
        const auto setting = [](const char* name, int fallback) {
            const char* text = std::getenv(name);
            return text != nullptr && std::atoi(text) >= 0 ? std::atoi(text) : fallback;
        };
        const int busy = setting("QV_BENCH_BUSY", kBusyThreads);
        const int idle = setting("QV_BENCH_IDLE", kIdleThreads);
        const int apart = std::max(1, setting("QV_BENCH_DUMP_SECONDS", 1));
        // QV_BENCH_PARKED=1: the idle threads park (LockSupport.park) rather than wait on one monitor.
        const bool parked = setting("QV_BENCH_PARKED", 0) == 1;
        double longestStill = 0, longestCollect = 0, longestPrint = 0;
        int64_t longestGap = 0, longestPrintGap = 0;
        int givenUp = 0;
        int32_t dumped = 0;
        int32_t fewest = INT32_MAX;
        int suspendedLines = 0, resumedLines = 0, droppedNotes = 0;
        {
            benchsupport::SinkJavaAgent agent(vm, storage);
            prepare(agent, agentJvmti);
            Load load(env);
            load.startBusy(busy);
            if (parked) {
                load.startParked(idle);
            } else {
                load.startIdle(idle);
            }
            load.startTicker();
            JvmtiThread threads(&agent, agentJvmti);
            agent.setThread(&threads);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            load.takeLongestGap();
            for (int i = 0; i < dumps; ++i) {
                const Clock::time_point next = Clock::now() + std::chrono::seconds(apart);
                agent::thread::ThreadDumpClient client(&agent, agent.getConfiguration());
                Clock::time_point collected;
                const Clock::time_point start = Clock::now();
                load.takeLongestGap();
                agent::thread::Thread::createThreadDump(&agent, env, &client, &threads, false, [&] {
                    collected = Clock::now();
                    dumped = std::max(dumped, threads.getThreadCount());
                    fewest = std::min(fewest, threads.getThreadCount());
                });
                longestGap = std::max(longestGap, load.takeLongestGap());
                longestStill = std::max(longestStill, static_cast<double>(threads.lastStandstillMillis()));
                longestCollect = std::max(
                    longestCollect, std::chrono::duration<double, std::milli>(collected - start).count());
                givenUp += threads.wasGivenUp() ? 1 : 0;
                longestPrint = std::max(longestPrint, bestOf(1, [&] { load.threadPrint(); }));
                longestPrintGap = std::max(longestPrintGap, load.takeLongestGap());
                std::this_thread::sleep_until(next);
            }
            agent.setThread(nullptr);
            load.stop();
            if (std::getenv("QV_BENCH_LOG_FILE") != nullptr) {
                agent.getLog()->flush();
                const std::string file = agent.getLog()->getFileName().c_str();
                suspendedLines = linesWith(file.c_str(), "threads are suspended");
                resumedLines = linesWith(file.c_str(), "All threads resumed");
                droppedNotes = linesWith(file.c_str(), "held back while threads stood still were dropped");
            }
        }
        std::printf("JvmtiThreadBench: %d suspending dumps of up to %d threads (at least %d; %d busy), %d s apart\n",
                    dumps, dumped, fewest == INT32_MAX ? 0 : fewest, busy, apart);
        std::printf("  longest Thread.print (peer)          %10.1f ms\n", longestPrint);
        std::printf("  longest standstill of a dump         %10.1f ms (%.2f)\n", longestStill,
                    longestStill / longestPrint);
        std::printf("  longest collection, preparation too  %10.1f ms (%.2f)\n", longestCollect,
                    longestCollect / longestPrint);
        std::printf("  ticker's longest gap: dumps          %10lld ms, Thread.print %lld ms\n",
                    static_cast<long long>(longestGap), static_cast<long long>(longestPrintGap));
        std::printf("  dumps given up by the watchdog       %10d\n", givenUp);
        if (std::getenv("QV_BENCH_LOG_FILE") != nullptr) {
            std::printf("  log file at fine: %d \"threads are suspended\", %d \"All threads resumed\", %d notes of "
                        "dropped lines\n",
                        suspendedLines, resumedLines, droppedNotes);
        }
        vm->DestroyJavaVM();
        std::error_code error;
        std::filesystem::remove_all(storage, error);
        return 0;
    }

    double floorRate = 0, defaultRate = 0, fastRate = 0;
    double passMs = 0, rawMs = 0, dumpMs = 0, collectMs = 0, printMs = 0, suspendMs = 0, resumeMs = 0;
    int32_t dumpedThreads = 0;
    int64_t ambientPasses = 0;
    double ambientMs = 0;
    size_t printed = 0;
    {
        benchsupport::SinkJavaAgent agent(vm, storage);
        prepare(agent, agentJvmti);
        Load load(env);
        load.startBusy(kBusyThreads);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the busy loops get compiled

        Sampling engine(&agent);
        JvmtiSamplingImpl backEnd(&engine, kMaxFrames, &agent, agentJvmti);
        engine.setSamplingInterface(&backEnd);
        agent.setSampling(&engine);

        // One pass beside one raw capture, alternating; the first pass announces the threads and methods.
        backEnd.sampleAllThreads();
        passMs = 1e300;
        rawMs = 1e300;
        for (int i = 0; i < kPasses; ++i) {
            passMs = std::min(passMs, bestOf(1, [&] { backEnd.sampleAllThreads(); }));
            rawMs = std::min(rawMs, bestOf(1, [&] { rawCapture(ownJvmti, env); }));
        }

        // Off, then on at the default and at the fastest interval, in rounds. The passes are run by a thread of
        // the benchmark attached as the sampling thread (the engine's own thread waits for a connected event
        // channel, which there is none of here): what the application threads feel of sampling is the
        // capture, and the pass is the engine's work on the sampling thread.
        std::atomic<int32_t> interval{0};
        std::atomic<bool> driving{true};
        std::thread driver([&] {
            backEnd.attachSamplingThread();
            while (driving.load()) {
                const int32_t micros = interval.load();
                std::this_thread::sleep_for(std::chrono::microseconds(micros > 0 ? micros : 10000));
                if (micros > 0 && interval.load() == micros) {
                    const Clock::time_point start = Clock::now();
                    backEnd.sampleAllThreads();
                    ambientMs += millisSince(start);
                    ++ambientPasses;
                }
            }
            backEnd.detachSamplingThread();
        });
        // The order turns from round to round, so that a trend of the machine weighs on each alike.
        double* rates[3] = {&floorRate, &defaultRate, &fastRate};
        const int32_t intervals[3] = {0, kDefaultInterval, kFastInterval};
        for (int round = 0; round < kRounds; ++round) {
            for (int step = 0; step < 3; ++step) {
                const int which = (round + step) % 3;
                interval.store(intervals[which]);
                *rates[which] = std::max(*rates[which], load.rate());
            }
        }
        driving.store(false);
        driver.join();
        ambientMs = ambientPasses > 0 ? ambientMs / static_cast<double>(ambientPasses) : 0;
        agent.setSampling(nullptr);

        // Thread dumps of the idle threads with the busy ones running.
        load.startIdle(kIdleThreads);
        JvmtiThread threads(&agent, agentJvmti);
        agent.setThread(&threads);
        for (int i = 0; i < kDumps; ++i) {
            agent::thread::ThreadDumpClient client(&agent, agent.getConfiguration());
            Clock::time_point collected;
            const Clock::time_point start = Clock::now();
            agent::thread::Thread::createThreadDump(&agent, env, &client, &threads, false, [&] {
                collected = Clock::now();
                dumpedThreads = std::max(dumpedThreads, threads.getThreadCount());
            });
            const double whole = millisSince(start);
            if (i == 0 || whole < dumpMs) {
                dumpMs = whole;
                collectMs = std::chrono::duration<double, std::milli>(collected - start).count();
            }
            printMs = i == 0 ? 1e300 : printMs;
            printMs = std::min(printMs, bestOf(1, [&] { printed = load.threadPrint(); }));
            suspendMs = i == 0 ? 1e300 : suspendMs;
            resumeMs = i == 0 ? 1e300 : resumeMs;
            {
                JvmtiThreadSuspender suspender(&agent, agentJvmti, true);
                const Clock::time_point start = Clock::now();
                suspender.suspendAll(&JvmtiThreadSuspender::jitFilter);
                const Clock::time_point suspended = Clock::now();
                suspender.resumeAll();
                suspendMs = std::min(suspendMs, millisSince(start));
                resumeMs = std::min(resumeMs, millisSince(suspended));
            }
        }
        agent.setThread(nullptr);
        load.stop();
    }
    std::printf("JvmtiThreadBench: %d busy threads, JVMTI back-end of the sampling engine, thread dumps\n\n",
                kBusyThreads);
    std::printf("operations per second, best of %d windows of %lld s each (ratio to sampling off)\n", kRounds,
                static_cast<long long>(kWindow.count()));
    std::printf("  sampling off (floor)          %14.0f\n", floorRate);
    std::printf("  ambient sampling every 1 s    %14.0f (%.3f)\n", defaultRate, defaultRate / floorRate);
    std::printf("  ambient sampling every 10 ms  %14.0f (%.3f)\n", fastRate, fastRate / floorRate);
    std::printf("  (%lld passes of %.3f ms on average)\n\n", static_cast<long long>(ambientPasses), ambientMs);
    std::printf("one pass over every thread, best of %d, milliseconds (ratio to the raw capture)\n", kPasses);
    std::printf("  raw GetAllStackTraces (floor) %14.3f\n", rawMs);
    std::printf("  sampling pass                 %14.3f (%.2f)\n\n", passMs, passMs / rawMs);
    std::printf("thread dump of %d threads, best of %d, milliseconds (ratio to Thread.print)\n", dumpedThreads,
                kDumps);
    std::printf("  Thread.print in the VM (peer) %14.3f (%zu characters)\n", printMs, printed);
    std::printf("  thread dump                   %14.3f (%.2f)\n", dumpMs, dumpMs / printMs);
    std::printf("  of it with the threads stopped %13.3f (%.2f)\n", collectMs, collectMs / printMs);
    std::printf("  suspending and resuming alone  %13.3f (%.2f)\n", suspendMs, suspendMs / printMs);
    std::printf("  of it resuming                 %13.3f (%.2f)\n", resumeMs, resumeMs / printMs);
    vm->DestroyJavaVM();
    std::error_code error;
    std::filesystem::remove_all(storage, error);
    return 0;
}
