// The sampling engine with its JVMTI back-end inside a real VM, sending to the fake Collector: the stacks the
// Collector rebuilds are where the threads really are (ThreadMXBean's word), the threads whose stacks may be
// cut off are never sent, and a transaction's stack is captured on the thread that runs it.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../../agent/ChannelTestSupport.h"
#include "../../JavaAgentJvmTestSupport.h"
#include "ThreadSceneSupport.h"
#include "agent/Client.h"
#include "support/EventStream.h"
#include "support/JvmFixture.h"
#include "support/JvmOnLoadJvmti.h"
#include "support/SamplingEvents.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"

namespace {

using technology::java::JavaAgent;

testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});

constexpr int32_t kMaxFrames = 64;
constexpr int32_t kTransactionTag = 77;

// A frame of ThreadMXBean's report ("a.b.C.m:12") as the Collector names it ("La/b/C;.m").
std::string collectorName(const std::string& frame) {
    const std::string method = frame.substr(0, frame.rfind(':'));
    const size_t dot = method.rfind('.');
    std::string type = method.substr(0, dot);
    std::replace(type.begin(), type.end(), '.', '/');
    return "L" + type + ";" + method.substr(dot);
}

class JvmtiSamplingJvmTest : public scenetest::SceneAgentTest {
protected:
    void SetUp() override {
        scenetest::SceneAgentTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        start();
        installSampling(kMaxFrames);
    }
    void TearDown() override {
        removeSampling();
        scenetest::SceneAgentTest::TearDown();
    }

    testsupport::SamplingReplay replay() {
        std::vector<testsupport::EventRecord> records;
        for (const auto& channel : m_collector.collector().channels()) {
            if (channel->type() != agent::Client::kEventSender) {
                continue;
            }
            size_t consumed = 0;
            const std::vector<testsupport::EventRecord> more =
                testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed);
            records.insert(records.end(), more.begin(), more.end());
        }
        testsupport::SamplingReplay r;
        r.play(records);
        return r;
    }
};

// Ambient sampling of the scene: every thread's stack as the Collector rebuilds it ends in the frames where
// ThreadMXBean sees the thread; the threads whose stacks reach the maximum depth are never sent. A
// transaction's stack shows the method its thread runs.
TEST_F(JvmtiSamplingJvmTest, SampledStacksAreWhereTheThreadsAre) {
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(kMaxFrames));
    const std::map<std::string, scenetest::Reported> reported = scene.report();
    ASSERT_EQ(kMaxFrames, reported.at("scene-exact").depth);

    m_engine->startAmbientSampling(20000);
    m_engine->startTransactionSampling(50, 600000000);
    m_engine->startSamplingThread();
    ASSERT_TRUE(channeltest::waitUntil([&] { return javatest::threadsNamed(m_env, "qvautosensor") == 1; }));

    // A transaction on a thread of the test, inside a Java method that runs until the capture saw it.
    std::atomic<bool> registered{false};
    std::thread transaction([&] {
        JNIEnv* env = nullptr;
        JavaVMAttachArgs args{JNI_VERSION_1_2, const_cast<char*>("transaction-runner"), nullptr};
        testsupport::Jvm::get().vm()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args);
        registered = m_engine->addTransaction(kTransactionTag, env);
        jclass type = env->FindClass(scenetest::kSceneClass);
        jmethodID spin = env->GetStaticMethodID(type, "spin", "(J)J");
        for (int round = 0; round < 100 && replay().stack(false, kTransactionTag).empty(); ++round) {
            env->CallStaticLongMethod(type, spin, static_cast<jlong>(100));
            // Checked before the next call into the VM, as every JNI call that may throw must be.
            if (env->ExceptionCheck()) {
                env->ExceptionDescribe();
                env->ExceptionClear();
                break;
            }
        }
        env->DeleteLocalRef(type);
        m_engine->removeTransaction(kTransactionTag, env);
        testsupport::Jvm::get().vm()->DetachCurrentThread();
    });
    transaction.join();
    EXPECT_TRUE(registered.load());

    const std::vector<std::string> sampled = {"scene-owner",         "scene-blocked",  "scene-waiting",
                                              "scene-timed-waiting", "scene-sleeping", "scene-parked",
                                              "scene-running",       "scene-grouped"};
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] {
            const testsupport::SamplingReplay r = replay();
            for (const std::string& name : sampled) {
                if (r.stack(true, reported.at(name).key).size() < reported.at(name).frames.size()) {
                    return false;
                }
            }
            return true;
        },
        30000));
    const testsupport::SamplingReplay r = replay();
    EXPECT_TRUE(r.errors().empty()) << testing::PrintToString(r.errors());
    for (const std::string& name : sampled) {
        SCOPED_TRACE(name);
        const scenetest::Reported& thread = reported.at(name);
        const std::vector<std::string> stack = r.stack(true, thread.key);
        ASSERT_EQ(static_cast<size_t>(thread.depth), stack.size());
        for (size_t f = 0; f < thread.frames.size(); ++f) {
            EXPECT_EQ(collectorName(thread.frames[f]), stack[stack.size() - 1 - f]) << "frame " << f;
        }
    }
    for (const char* name : {"scene-deep", "scene-exact"}) {
        const std::vector<int32_t>& threads = r.threads();
        EXPECT_EQ(threads.end(), std::find(threads.begin(), threads.end(), reported.at(name).key))
            << name << " has a stack as deep as the maximum";
    }
    bool announced = false;
    for (const testsupport::ThreadInfoEvent& info : r.threadInfos()) {
        if (info.threadKey == reported.at("scene-grouped").key) {
            announced = true;
            EXPECT_EQ("scene-grouped", info.name.bytes);
            EXPECT_EQ("scene-group", info.group.bytes);
        }
    }
    EXPECT_TRUE(announced);

    // The capture stops the thread in the loop of spin or inside the one method that loop calls,
    // System.nanoTime, which is a frame of its own where the interpreter runs it as a native method.
    const std::vector<std::string> captured = r.stack(false, kTransactionTag);
    ASSERT_FALSE(captured.empty());
    const bool inNanoTime = captured.back() == "Ljava/lang/System;.nanoTime";
    ASSERT_GE(captured.size(), inNanoTime ? 2u : 1u) << testing::PrintToString(captured);
    EXPECT_EQ("Lcom/vantorell/diagnostics/agent/testing/ThreadScene;.spin",
              captured[captured.size() - (inNanoTime ? 2 : 1)])
        << testing::PrintToString(captured);

    m_engine->stopSamplingThread();
    EXPECT_EQ(0, javatest::threadsNamed(m_env, "qvautosensor")) << "the sampling thread detached";
    EXPECT_TRUE(scene.stop());
}

// The announcements of sampling carry the VM's names in standard UTF-8: the thread's name and the class and
// method of its stack, each with a character outside the basic plane, and a name with a NUL whole, with
// U+FFFD in its place.
TEST_F(JvmtiSamplingJvmTest, AnnouncedNamesAreStandardUtf8) {
    scenetest::Glyphs glyphs(m_env);
    ASSERT_TRUE(glyphs.start());
    const int32_t key = glyphs.key();
    const int32_t nulKey = glyphs.nulKey();
    m_engine->startAmbientSampling(20000);
    m_engine->startSamplingThread();
    const std::string waitsIn =
        std::string("L") + scenetest::Glyphs::kHolderClass + ";." + scenetest::Glyphs::kWaitMethod;
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] {
            const std::vector<std::string> stack = replay().stack(true, key);
            const std::vector<std::string> nulStack = replay().stack(true, nulKey);
            return std::find(stack.begin(), stack.end(), waitsIn) != stack.end() &&
                   std::find(nulStack.begin(), nulStack.end(), waitsIn) != nulStack.end();
        },
        30000))
        << testing::PrintToString(replay().stack(true, key));
    const testsupport::SamplingReplay r = replay();
    bool announced = false;
    bool nulAnnounced = false;
    for (const testsupport::ThreadInfoEvent& info : r.threadInfos()) {
        EXPECT_FALSE(scenetest::Glyphs::hasModifiedUtf8(info.name.bytes)) << info.name.bytes;
        if (info.threadKey == key) {
            announced = true;
            EXPECT_EQ(scenetest::Glyphs::kName, info.name.bytes);
        } else if (info.threadKey == nulKey) {
            nulAnnounced = true;
            EXPECT_EQ("nul\xef\xbf\xbdname", info.name.bytes);
        }
    }
    EXPECT_TRUE(announced);
    EXPECT_TRUE(nulAnnounced);
    m_engine->stopSamplingThread();
    glyphs.stop();
}

}  // namespace
