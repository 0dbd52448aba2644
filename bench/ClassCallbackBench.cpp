// Cost of the JVMTI agent's class callbacks in a JVM of this process: the class-load hook, ClassLoad and
// ClassPrepare as the agent has them, beside a do-nothing set of the same callbacks (the peer), on the same
// thread. A round takes a batch of classes (the class file of org.roadtest.Road0000 under other names) and
// defines each one twice through JNI DefineClass, into two new class loaders, once with the agent's
// callbacks and once with the peer's (the order turning from class to class), and links it, which makes the
// VM call all three callbacks; the agent is registered with the fake Collector over loopback. Two cases:
//   excluded  the agent's exclusion rules match every class: the hook's refusal (parse, rules) and ClassLoad
//             for a loader the agent never tagged;
//   offered   every class goes to the Collector, which answers "unchanged" at once: the hook's whole road
//             (preloading, the exchange, the record) and ClassLoad tagging the class.
// Per class: the whole definition with the agent's callbacks and with the peer's (the best round of each:
// noise on a shared machine only ever adds time), the median of the rounds' ratios, and the time spent
// inside each of the agent's callbacks (best round; inside the peer's: the clock reads alone), which
// resolves the callbacks' own cost where the whole definition varies by more. QV_BENCH_LOG=1 shows the
// agent's log.

#include <benchmark/benchmark.h>
#include <jni.h>
#include <jvmti.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SinkJavaAgent.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "util/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using technology::java::jvmti::JvmtiAgent;

constexpr const char* kTemplate = "Road0000";
constexpr int kBatch = 400;
constexpr int kRounds = 25;
constexpr int kExcluded = 0;
constexpr int kOffered = 1;
// Names of eight characters, as the template's: excluded classes start with X, offered ones with R.
constexpr const char* kExclusionRule = "starts:org/roadtest/X";

// ---- the callbacks the VM calls: the agent's or the peer's, timed on the benchmark's thread

std::atomic<bool> g_agentCallbacks{false};
thread_local bool t_benchThread = false;
// Nanoseconds inside the hook, ClassLoad and ClassPrepare on the benchmark's thread since the last reset.
int64_t g_inside[3] = {0, 0, 0};

int64_t nanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The peer: callbacks that do nothing, called through pointers the compiler cannot see through.
void JNICALL ignoreClassFile(jvmtiEnv*, JNIEnv*, jclass, jobject, const char*, jobject, jint,
                             const unsigned char*, jint*, unsigned char**) {}
void JNICALL ignoreClass(jvmtiEnv*, JNIEnv*, jthread, jclass) {}
decltype(&ignoreClassFile) volatile g_peerHook = &ignoreClassFile;
decltype(&ignoreClass) volatile g_peerClass = &ignoreClass;

void JNICALL timedHook(jvmtiEnv* jvmti, JNIEnv* env, jclass redefined, jobject loader, const char* name,
                       jobject domain, jint length, const unsigned char* bytes, jint* newLength,
                       unsigned char** newBytes) {
    const int64_t start = t_benchThread ? nanosNow() : 0;
    if (g_agentCallbacks.load(std::memory_order_relaxed)) {
        technology::java::jvmti::ClassFileLoadHook(jvmti, env, redefined, loader, name, domain, length, bytes,
                                                   newLength, newBytes);
    } else {
        g_peerHook(jvmti, env, redefined, loader, name, domain, length, bytes, newLength, newBytes);
    }
    if (t_benchThread) {
        g_inside[0] += nanosNow() - start;
    }
}

// ClassLoad (slot 1) and ClassPrepare (slot 2): the agent's callback or the peer's.
template <int slot, void(JNICALL* agentCallback)(jvmtiEnv*, JNIEnv*, jthread, jclass)>
void JNICALL timedClass(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass clazz) {
    const int64_t start = t_benchThread ? nanosNow() : 0;
    if (g_agentCallbacks.load(std::memory_order_relaxed)) {
        agentCallback(jvmti, env, thread, clazz);
    } else {
        g_peerClass(jvmti, env, thread, clazz);
    }
    if (t_benchThread) {
        g_inside[slot] += nanosNow() - start;
    }
}

// ---- the set-up, made once

void fail(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The template's bytes with every "Road0000" replaced by name (eight characters).
std::string forged(const std::string& bytes, const std::string& name) {
    std::string out = bytes;
    for (size_t at = out.find(kTemplate); at != std::string::npos;
         at = out.find(kTemplate, at + name.size())) {
        out.replace(at, name.size(), name);
    }
    return out;
}

struct Scene {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jvmtiEnv* jvmti = nullptr;
    std::string storage;
    std::unique_ptr<testsupport::FakeCollector> collector;
    std::unique_ptr<JvmtiAgent> agent;
    jclass loaderClass = nullptr;
    jmethodID newLoader = nullptr;
    jclass urlClass = nullptr;
    jclass systemClass = nullptr;
    jmethodID gc = nullptr;
    // Internal names and class files of one batch, by case.
    std::vector<std::string> names[2];
    std::vector<std::string> files[2];
};

Scene* g_scene = nullptr;

void setUp(Scene& scene) {
    scene.env = benchsupport::createBenchJvm({"-Xmx256m", "-XX:+UseSerialGC"}, &scene.vm);
    t_benchThread = true;
    if (scene.vm->GetEnv(reinterpret_cast<void**>(&scene.jvmti), JVMTI_VERSION_1_2) != JNI_OK) {
        fail("GetEnv JVMTI");
    }
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_tag_objects = 1;
    if (scene.jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
        fail("AddCapabilities");
    }
    char storage[] = "/tmp/qvclasscallbackXXXXXX";
    if (mkdtemp(storage) == nullptr) {
        fail("mkdtemp");
    }
    scene.storage = storage;
    // Nothing to trust: the channels are plain.
    const std::string trust = scene.storage + "/empty-trust.pem";
    std::ofstream(trust).close();
    setenv("SSL_CERT_FILE", trust.c_str(), 1);

    scene.collector.reset(new testsupport::FakeCollector());
    testsupport::FakeCollector& collector = *scene.collector;
    collector.setBehaviour(
        testsupport::kLoadBalancingChannelType,
        std::make_shared<testsupport::LoadBalancingBehaviour>(std::vector<testsupport::LoadBalancingAnswer>{
            testsupport::LoadBalancingAnswer::list({"127.0.0.1:" + std::to_string(collector.port())})}));
    testsupport::instrumentationOf(collector).setKeepRequests(false);

    scene.agent.reset(new JvmtiAgent());
    JvmtiAgent& agent = *scene.agent;
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    agent.attachEnvironment(scene.vm, scene.jvmti);
    const std::string options =
        "server=127.0.0.1:" + std::to_string(collector.port()) + ",storage=" + scene.storage +
        ",wait=60,loglevelcon=none,loglevelfile=none,hirestimer=os,exclude=" + kExclusionRule;
    if (agent.init(JvmtiAgent::kInterfaceJvmti, scene.vm, options.c_str()) != 0) {
        fail("the agent's init");
    }
    if (std::getenv("QV_BENCH_LOG") != nullptr) {
        agent.getLog()->setConsoleLevel(util::Log::kFine);
    }
    agent.setCollectorConnected(agent.connectToCollector());
    if (!agent.isCollectorConnected()) {
        fail("the registration with the fake Collector");
    }
    agent.setInstrumentationState(JvmtiAgent::kInstrumentationEnabled);

    JNIEnv* env = scene.env;
    scene.urlClass = static_cast<jclass>(env->NewGlobalRef(env->FindClass("java/net/URL")));
    scene.loaderClass = static_cast<jclass>(env->NewGlobalRef(env->FindClass("java/net/URLClassLoader")));
    scene.systemClass = static_cast<jclass>(env->NewGlobalRef(env->FindClass("java/lang/System")));
    if (scene.urlClass == nullptr || scene.loaderClass == nullptr || scene.systemClass == nullptr) {
        fail("FindClass");
    }
    scene.newLoader = env->GetMethodID(scene.loaderClass, "<init>", "([Ljava/net/URL;)V");
    scene.gc = env->GetStaticMethodID(scene.systemClass, "gc", "()V");

    const std::string templateBytes =
        readFile(std::string(QV_TEST_JAVA_CLASSES) + "/org/roadtest/Road0000.class");
    if (templateBytes.find(kTemplate) == std::string::npos) {
        fail("reading org/roadtest/Road0000.class");
    }
    for (int which : {kExcluded, kOffered}) {
        for (int i = 0; i < kBatch; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%c%07d", which == kExcluded ? 'X' : 'R', i);
            scene.names[which].push_back(std::string("org/roadtest/") + name);
            scene.files[which].push_back(forged(templateBytes, name));
        }
    }

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = &timedHook;
    callbacks.ClassLoad = &timedClass<1, &technology::java::jvmti::ClassLoad>;
    callbacks.ClassPrepare = &timedClass<2, &technology::java::jvmti::ClassPrepare>;
    if (scene.jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) != JVMTI_ERROR_NONE) {
        fail("SetEventCallbacks");
    }
    for (jvmtiEvent event :
         {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_CLASS_LOAD, JVMTI_EVENT_CLASS_PREPARE}) {
        if (scene.jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr) != JVMTI_ERROR_NONE) {
            fail("SetEventNotificationMode");
        }
    }
}

void tearDown(Scene& scene) {
    for (jvmtiEvent event :
         {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_CLASS_LOAD, JVMTI_EVENT_CLASS_PREPARE}) {
        scene.jvmti->SetEventNotificationMode(JVMTI_DISABLE, event, nullptr);
    }
    scene.agent.reset();
    scene.collector.reset();
    scene.vm->DestroyJavaVM();
    std::error_code error;
    std::filesystem::remove_all(scene.storage, error);
}

// What one round measured, in nanoseconds: the definitions with the agent's callbacks and with the peer's,
// and the time inside each callback of either.
struct Round {
    int64_t agent = 0;
    int64_t peer = 0;
    int64_t agentInside[3] = {0, 0, 0};
    int64_t peerInside[3] = {0, 0, 0};
};

// One round: the batch of the case's classes defined and linked twice, in two new loaders, class by class
// once with the agent's callbacks and once with the peer's (the order turning from class to class), so that
// whatever else the machine does weighs on both alike.
Round defineRound(Scene& scene, int which) {
    JNIEnv* env = scene.env;
    if (env->PushLocalFrame(16) != 0) {
        fail("PushLocalFrame");
    }
    jobjectArray urls = env->NewObjectArray(0, scene.urlClass, nullptr);
    jobject loaders[2] = {env->NewObject(scene.loaderClass, scene.newLoader, urls),
                          env->NewObject(scene.loaderClass, scene.newLoader, urls)};
    if (loaders[0] == nullptr || loaders[1] == nullptr) {
        fail("new URLClassLoader");
    }
    Round round;
    for (int i = 0; i < kBatch; ++i) {
        const std::string& name = scene.names[which][static_cast<size_t>(i)];
        const std::string& file = scene.files[which][static_cast<size_t>(i)];
        for (int step = 0; step < 2; ++step) {
            const bool agent = (i + step) % 2 == 0;
            g_agentCallbacks.store(agent, std::memory_order_relaxed);
            std::fill(std::begin(g_inside), std::end(g_inside), 0);
            const int64_t start = nanosNow();
            jclass defined = env->DefineClass(name.c_str(), loaders[agent ? 1 : 0],
                                              reinterpret_cast<const jbyte*>(file.data()),
                                              static_cast<jsize>(file.size()));
            // Linked (and initialised) by the method look-up: the VM prepares the class.
            if (defined == nullptr || env->GetMethodID(defined, "get", "()Ljava/lang/Object;") == nullptr) {
                env->ExceptionDescribe();
                fail("DefineClass");
            }
            const int64_t elapsed = nanosNow() - start;
            env->DeleteLocalRef(defined);
            (agent ? round.agent : round.peer) += elapsed;
            int64_t* inside = agent ? round.agentInside : round.peerInside;
            for (int k = 0; k < 3; ++k) {
                inside[k] += g_inside[k];
            }
        }
    }
    g_agentCallbacks.store(false, std::memory_order_relaxed);
    env->PopLocalFrame(nullptr);
    // The dropped loaders and their classes go outside the timed definitions.
    env->CallStaticVoidMethod(scene.systemClass, scene.gc);
    return round;
}

// The figures of a case, in microseconds per class: the best round of each (noise on a shared machine only
// ever adds time), and the rounds' ratios.
struct Figures {
    double agent = 1e300;
    double peer = 1e300;
    double inside[3] = {1e300, 1e300, 1e300};
    double peerInside = 1e300;
    std::vector<double> ratios;
    double medianRatio() const {
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};
std::map<int, Figures> g_figures;

void BM_ClassCallbacks(benchmark::State& state) {
    Scene& scene = *g_scene;
    const int which = static_cast<int>(state.range(0));
    Figures& figures = g_figures[which];
    // Once, untimed: the VM's first definitions of these names, the agent's first classes of the case.
    defineRound(scene, which);
    for (auto _ : state) {
        const Round round = defineRound(scene, which);
        state.SetIterationTime(static_cast<double>(round.agent) / 1e9);
        const double perClass = 1000.0 * kBatch;
        figures.agent = std::min(figures.agent, round.agent / perClass);
        figures.peer = std::min(figures.peer, round.peer / perClass);
        for (int k = 0; k < 3; ++k) {
            figures.inside[k] = std::min(figures.inside[k], round.agentInside[k] / perClass);
        }
        figures.peerInside = std::min(
            figures.peerInside, (round.peerInside[0] + round.peerInside[1] + round.peerInside[2]) / perClass);
        figures.ratios.push_back(static_cast<double>(round.agent) / static_cast<double>(round.peer));
    }
    state.counters["agent_us"] = figures.agent;
    state.counters["peer_us"] = figures.peer;
    state.counters["ratio"] = figures.medianRatio();
    state.counters["hook_us"] = figures.inside[0];
    state.counters["classload_us"] = figures.inside[1];
    state.counters["classprepare_us"] = figures.inside[2];
}
BENCHMARK(BM_ClassCallbacks)
    ->Arg(kExcluded)
    ->Arg(kOffered)
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void printSummary() {
    std::printf(
        "\nClassCallbackBench: %d classes per round, each defined and linked twice (the agent's callbacks, "
        "the peer's), %d rounds, microseconds per class (best round)\n",
        kBatch, kRounds);
    const char* titles[2] = {"excluded (the rules match every class)",
                             "offered (the Collector answers at once)"};
    for (int which : {kExcluded, kOffered}) {
        auto found = g_figures.find(which);
        if (found == g_figures.end()) {
            continue;
        }
        const Figures& f = found->second;
        std::printf("  %s\n", titles[which]);
        std::printf("    with a do-nothing hook, ClassLoad and ClassPrepare (peer) %8.2f\n", f.peer);
        std::printf(
            "    with the agent's callbacks                              %8.2f (ratio to the peer: "
            "%.2f, median of the rounds)\n",
            f.agent, f.medianRatio());
        std::printf(
            "    inside the agent's hook / ClassLoad / ClassPrepare       %8.2f / %.2f / %.2f "
            "(inside the peer's three: %.2f)\n",
            f.inside[0], f.inside[1], f.inside[2], f.peerInside);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Scene scene;
    setUp(scene);
    g_scene = &scene;
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    g_scene = nullptr;
    tearDown(scene);
    benchmark::Shutdown();
    return 0;
}
