// A suspending thread dump of a real VM beside the agent's own threads as they attach: HotSpot lists a thread
// that attaches through JNI before its Thread object is constructed (no name, no group), so a dump that met
// such an attach of the agent's watchdog or helpers would take it for a thread of the program and stop it in
// the middle of the agent's work. Here the meeting happens every time, not by chance: the agent sees the VM
// through a JavaVM whose attach holds the agent's helper threads ("qvagenthelper", the watchdog among them)
// once the VM attached them, and while they are held the VM's answers about them are those of that moment (no
// name, no group). And the suspension's waits have bounds of their own: a helper that does not come back, a
// resumption by the watchdog that does not end.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../agent/ChannelTestSupport.h"
#include "ThreadSceneSupport.h"
#include "support/ForwardingJavaVm.h"
#include "support/JvmFixture.h"
#include "support/JvmHookedJvmti.h"
#include "support/JvmOnLoadJvmti.h"
#include "support/TestHelpers.h"
#include "technology/java/AgentThreads.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "util/Log.h"

namespace {

using technology::java::AgentThreads;
using technology::java::AutoJniAttach;
using technology::java::jvmti::thread::JvmtiThreadSuspender;

testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});

// The agent's helper attaches, held once the VM attached them, and the threads whose VM answers are those of
// an attach under way.
struct HeldAttaches {
    std::mutex mutex;
    std::condition_variable changed;
    // Attaches of helper threads wait once attached while holding is set.
    bool holding = false;
    int held = 0;
    int heldEver = 0;
    // While set, the VM's answers about the threads in shown are those of an attach under way.
    bool faking = false;
    std::vector<jobject> shown;
};

HeldAttaches g_attaches;

bool isShown(jthread thread) {
    JNIEnv* env = testsupport::Jvm::get().currentEnv();
    if (thread == nullptr || env == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_attaches.mutex);
    if (!g_attaches.faking) {
        return false;
    }
    for (jobject shown : g_attaches.shown) {
        if (env->IsSameObject(shown, thread)) {
            return true;
        }
    }
    return false;
}

// ---- the VM as the agent sees it

testsupport::ForwardingJavaVm g_vm([](JavaVM* real, void** env, void* args) {
    const jint result = real->AttachCurrentThreadAsDaemon(env, args);
    const auto* attach = static_cast<const JavaVMAttachArgs*>(args);
    if (result != JNI_OK || attach == nullptr || attach->name == nullptr ||
        std::strcmp(attach->name, JvmtiThreadSuspender::kHelperThreadName) != 0) {
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(g_attaches.mutex);
        if (!g_attaches.holding) {
            return result;
        }
    }
    jobject self = AgentThreads::currentThread(static_cast<JNIEnv*>(*env));
    std::unique_lock<std::mutex> lock(g_attaches.mutex);
    g_attaches.shown.push_back(self);
    ++g_attaches.held;
    ++g_attaches.heldEver;
    g_attaches.changed.notify_all();
    g_attaches.changed.wait_for(lock, std::chrono::seconds(60), [] { return !g_attaches.holding; });
    --g_attaches.held;
    g_attaches.changed.notify_all();
    return result;
});

// ---- the VM's answers about a thread whose attach is under way

jvmtiError JNICALL shownThreadInfo(jvmtiEnv* env, jthread thread, jvmtiThreadInfo* info) {
    jvmtiEnv* real = testsupport::HookedJvmti::of(env).real();
    const jvmtiError error = real->GetThreadInfo(thread, info);
    if (error != JVMTI_ERROR_NONE || !isShown(thread)) {
        return error;
    }
    unsigned char* name = nullptr;
    if (real->Allocate(1, &name) == JVMTI_ERROR_NONE) {
        name[0] = '\0';
        real->Deallocate(reinterpret_cast<unsigned char*>(info->name));
        info->name = reinterpret_cast<char*>(name);
    }
    if (info->thread_group != nullptr) {
        testsupport::Jvm::get().currentEnv()->DeleteLocalRef(info->thread_group);
        info->thread_group = nullptr;
    }
    return error;
}

class JvmtiThreadAttachJvmTest : public scenetest::ThreadSupportSceneTest {
protected:
    JvmtiThreadAttachJvmTest() {
        g_vm.setReal(testsupport::Jvm::get().vm());
        m_agentVm = g_vm.vm();
    }

    void TearDown() override {
        releaseAttaches();
        stopBusy();
        {
            std::lock_guard<std::mutex> lock(g_attaches.mutex);
            g_attaches.faking = false;
            g_attaches.heldEver = 0;
            for (jobject shown : g_attaches.shown) {
                m_env->DeleteGlobalRef(shown);
            }
            g_attaches.shown.clear();
        }
        scenetest::ThreadSupportSceneTest::TearDown();
    }

    // The agent's thread support on a hooked environment whose answers about a thread whose attach the test
    // holds are those of an attach under way.
    // The watchdog's bound is one that a loaded machine does not reach (kCalmWatchdogMillis) until a test
    // that makes a VM call overrun it sets a short one (watchdogBound).
    testsupport::HookedJvmti& threadSupport(int32_t maxHelpers, int64_t lingerMillis) {
        testsupport::HookedJvmti& hooked = hookedThreadSupport(kCalmWatchdogMillis);
        hooked.table().GetThreadInfo = &shownThreadInfo;
        m_settings.m_watchdogMillis = kCalmWatchdogMillis;
        m_settings.m_maxHelpers = maxHelpers;
        m_settings.m_helperLingerMillis = lingerMillis;
        m_threads->setSuspenderSettings(m_settings);
        return hooked;
    }
    void watchdogBound(int64_t millis) {
        m_settings.m_watchdogMillis = millis;
        m_threads->setSuspenderSettings(m_settings);
    }

    static constexpr int64_t kCalmWatchdogMillis = 30000;
    JvmtiThreadSuspender::Settings m_settings;

    void holdAttaches() {
        std::lock_guard<std::mutex> lock(g_attaches.mutex);
        g_attaches.holding = true;
        g_attaches.faking = true;
    }
    void releaseAttaches() {
        std::lock_guard<std::mutex> lock(g_attaches.mutex);
        g_attaches.holding = false;
        g_attaches.changed.notify_all();
    }
    bool waitHeld(int count) {
        std::unique_lock<std::mutex> lock(g_attaches.mutex);
        return g_attaches.changed.wait_for(lock, std::chrono::seconds(30),
                                           [&] { return g_attaches.held >= count; });
    }

    // The threads the VM names "qvagenthelper" now.
    int helperThreads() {
        jint count = 0;
        jthread* threads = nullptr;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetAllThreads(&count, &threads));
        scenetest::roomFor(m_env, count);
        int helpers = 0;
        for (jint i = 0; i < count; ++i) {
            jvmtiThreadInfo info = {};
            if (m_jvmti->GetThreadInfo(threads[i], &info) == JVMTI_ERROR_NONE) {
                helpers += info.name != nullptr &&
                           std::strcmp(info.name, JvmtiThreadSuspender::kHelperThreadName) == 0;
                m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
                m_env->DeleteLocalRef(info.thread_group);
                m_env->DeleteLocalRef(info.context_class_loader);
            }
            m_env->DeleteLocalRef(threads[i]);
        }
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
        return helpers;
    }

    // Whether the calling thread is one of the suspender's ("qvagenthelper": a helper or the watchdog).
    static bool onHelperThread(jvmtiEnv* real) {
        jvmtiThreadInfo info = {};
        if (real->GetThreadInfo(nullptr, &info) != JVMTI_ERROR_NONE) {
            return false;
        }
        const bool helper =
            info.name != nullptr && std::strcmp(info.name, JvmtiThreadSuspender::kHelperThreadName) == 0;
        real->Deallocate(reinterpret_cast<unsigned char*>(info.name));
        JNIEnv* env = testsupport::Jvm::get().currentEnv();
        env->DeleteLocalRef(info.thread_group);
        env->DeleteLocalRef(info.context_class_loader);
        return helper;
    }

    // Threads that run Java code until the test ends (testing/ThreadBenchLoad), so that helpers take part.
    void startBusy(int count) {
        jclass type = findClass("com/vantorell/diagnostics/agent/testing/ThreadBenchLoad");
        ASSERT_NE(nullptr, type);
        jobject load = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "()V"));
        ASSERT_NE(nullptr, load);
        m_busy = m_env->NewGlobalRef(load);
        m_env->CallVoidMethod(m_busy, m_env->GetMethodID(type, "startBusy", "(I)V"), count);
        ASSERT_FALSE(m_env->ExceptionCheck());
        m_env->DeleteLocalRef(load);
        m_env->DeleteLocalRef(type);
    }
    void stopBusy() {
        if (m_busy == nullptr) {
            return;
        }
        jclass type = m_env->GetObjectClass(m_busy);
        m_env->CallVoidMethod(m_busy, m_env->GetMethodID(type, "stop", "()V"));
        EXPECT_FALSE(m_env->ExceptionCheck());
        m_env->ExceptionClear();
        m_env->DeleteLocalRef(type);
        m_env->DeleteGlobalRef(m_busy);
        m_busy = nullptr;
    }

    jobject m_busy = nullptr;

    // What a suspending dump did while held attaches were around.
    struct Watched {
        scenetest::Dump dump;
        // The listings made while an attach was held, and the times a held thread was seen suspended.
        int listedWhileHeld = 0;
        int heldSuspended = 0;
    };

    // A suspending dump while the test holds the agent's helper attaches. A listing of the threads meets an
    // attach under way (it waits up to 2 s for one to reach the VM) and ends the hold, so does a bound of
    // 500 ms once a thread is held (the agent may wait for the attach); a thread of the agent
    // kind watches the held threads meanwhile and lets any of them that it finds suspended run again, so that
    // the dump cannot wait for good on the thread it stopped.
    Watched dumpWhileAttachesAreHeld(testsupport::HookedJvmti& hooked) {
        Watched watched;
        std::atomic<bool> done{false};
        std::atomic<int> heldSuspended{0};
        hooked.onCall("GetAllThreads", [&] {
            std::unique_lock<std::mutex> lock(g_attaches.mutex);
            // An attach under way reaches the VM first.
            g_attaches.changed.wait_for(lock, std::chrono::seconds(2),
                                        [] { return !g_attaches.holding || g_attaches.held > 0; });
            if (g_attaches.held > 0) {
                ++watched.listedWhileHeld;
            }
            g_attaches.holding = false;
            g_attaches.changed.notify_all();
        });
        // The dump reads the threads while they stand still: what is shown from then on is the truth.
        hooked.onCall(testsupport::HookedJvmti::kStacksRead, [] {
            std::lock_guard<std::mutex> lock(g_attaches.mutex);
            g_attaches.faking = false;
        });
        jvmtiEnv* real = hooked.real();
        std::thread releaser([&] {
            std::unique_lock<std::mutex> lock(g_attaches.mutex);
            g_attaches.changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return g_attaches.held > 0 || done.load(); });
            g_attaches.changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return done.load(); });
            g_attaches.holding = false;
            g_attaches.changed.notify_all();
        });
        std::thread watcher([&] {
            AutoJniAttach attachment(testsupport::Jvm::get().vm(), JvmtiThreadSuspender::kHelperThreadName,
                                     m_agent->getThreadGroup());
            while (!done.load()) {
                std::vector<jobject> shown;
                {
                    std::lock_guard<std::mutex> lock(g_attaches.mutex);
                    shown = g_attaches.shown;
                }
                for (jobject thread : shown) {
                    jint state = 0;
                    if (real->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
                        (state & JVMTI_THREAD_STATE_SUSPENDED) != 0) {
                        ++heldSuspended;
                        real->ResumeThread(thread);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        watched.dump = threadDump(true);
        done = true;
        {
            std::lock_guard<std::mutex> lock(g_attaches.mutex);
            g_attaches.changed.notify_all();
        }
        releaser.join();
        watcher.join();
        hooked.clearHooks();
        watched.heldSuspended = heldSuspended.load();
        return watched;
    }
};

// The dump's watchdog attaches at its first suspension; held there, the VM shows it without name and group.
// The dump lists the threads only once it attached, and never stops it.
TEST_F(JvmtiThreadAttachJvmTest, AWatchdogAttachingAsTheThreadsAreListedIsNeverSuspended) {
    testsupport::HookedJvmti& hooked = threadSupport(64, 10000);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    holdAttaches();
    const Watched watched = dumpWhileAttachesAreHeld(hooked);
    EXPECT_GE(g_attaches.heldEver, 1) << "the watchdog's attach was held";
    EXPECT_EQ(0, watched.listedWhileHeld) << "the threads are listed once the watchdog attached";
    EXPECT_EQ(0, watched.heldSuspended) << "the watchdog was suspended";
    EXPECT_TRUE(watched.dump.complete);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// A helper of one dump still attaching (helpers start after the threads are listed, and one may attach only
// after its dump ended) when the next dump lists the threads: the next dump waits for its attach and never
// stops it. Only VMs that suspend side by side use helpers.
TEST_F(JvmtiThreadAttachJvmTest, AHelperStillAttachingWhenTheNextDumpListsIsNeverSuspended) {
    if (testsupport::Jvm::majorVersion() >= JvmtiThreadSuspender::kFirstVersionSuspendingOneAtATime) {
        GTEST_SKIP() << "no helpers from JVMTI 21 on";
    }
    testsupport::HookedJvmti& hooked = threadSupport(4, 0);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    // The watchdog attaches; the first dump's helpers leave at once.
    ASSERT_TRUE(threadDump(true).complete);
    ASSERT_TRUE(channeltest::waitUntil([&] { return helperThreads() == 1; }, 30000)) << "only the watchdog";
    holdAttaches();
    // This dump's helpers are held in their attach, and it ends without them.
    ASSERT_TRUE(threadDump(true).complete);
    ASSERT_TRUE(waitHeld(1)) << "a helper's attach was held";
    const Watched watched = dumpWhileAttachesAreHeld(hooked);
    EXPECT_EQ(0, watched.listedWhileHeld) << "the threads are listed once the helper attached";
    EXPECT_EQ(0, watched.heldSuspended) << "the helper was suspended";
    EXPECT_TRUE(watched.dump.complete);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// A thread of the agent that attaches while the suspended threads are read (the VM attached it, the agent has
// not recorded it yet): the dump reads the threads it listed, so the newcomer is no thread of the dump and is
// never suspended, whatever the VM shows of it meanwhile. (No helpers here: the newcomer is the one attach held.)
TEST_F(JvmtiThreadAttachJvmTest, AnAgentThreadAttachingWhileTheThreadsAreReadIsNoThreadOfTheDump) {
    testsupport::HookedJvmti& hooked = threadSupport(0, 0);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    std::atomic<bool> attached{false};
    std::atomic<bool> leave{false};
    std::thread newcomer;
    hooked.onCall(testsupport::HookedJvmti::kStacksRead, [&] {
        if (newcomer.joinable()) {
            return;
        }
        holdAttaches();
        newcomer = std::thread([&] {
            JavaVMAttachArgs args = {JNI_VERSION_1_2, const_cast<char*>(JvmtiThreadSuspender::kHelperThreadName),
                                     m_agent->getThreadGroup()};
            JNIEnv* env = nullptr;
            if (AgentThreads::attach(g_vm.vm(), &args, &env) != JNI_OK) {
                return;
            }
            attached = true;
            channeltest::waitUntil([&] { return leave.load(); }, 60000);
            AgentThreads::detach(g_vm.vm(), env);
        });
        // The VM attached it; the agent records it only once the hold ends.
        waitHeld(1);
    });
    const scenetest::Dump dump = threadDump(true);
    hooked.clearHooks();
    jint newcomerKey = 0;
    {
        std::lock_guard<std::mutex> lock(g_attaches.mutex);
        ASSERT_EQ(1u, g_attaches.shown.size());
        ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetObjectHashCode(g_attaches.shown[0], &newcomerKey));
        jint state = 0;
        ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetThreadState(g_attaches.shown[0], &state));
        EXPECT_EQ(0, state & JVMTI_THREAD_STATE_SUSPENDED);
    }
    releaseAttaches();
    EXPECT_TRUE(channeltest::waitUntil([&] { return attached.load(); }, 30000));
    leave = true;
    newcomer.join();
    EXPECT_TRUE(dump.complete);
    EXPECT_EQ(0u, dump.threads.count(newcomerKey));
    for (const auto& thread : dump.threads) {
        EXPECT_NE(JvmtiThreadSuspender::kHelperThreadName, thread.second.name);
        EXPECT_NE("", thread.second.name);
    }
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// Where a hook holds the thread that calls it until the test releases it, within a bound.
class Gate {
public:
    // Marks the gate entered and waits until it is released (60 s at most, then it releases itself).
    void enter() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_released; });
        m_released = true;
    }
    bool waitEntered(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_entered; });
    }
    // Entered and not released yet.
    bool holds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered && !m_released;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// A helper that does not come back from its suspension (its VM call does not return): the dump does not wait
// for it past the watchdog's bound and a margin. Every thread runs again while the helper is still away, the
// dump is taken again with them running, the helper lets its thread go once it comes back, and the next dump
// suspends them and is complete.
TEST_F(JvmtiThreadAttachJvmTest, AHelperThatDoesNotComeBackLeavesNoThreadSuspended) {
    if (testsupport::Jvm::majorVersion() >= JvmtiThreadSuspender::kFirstVersionSuspendingOneAtATime) {
        GTEST_SKIP() << "no helpers from JVMTI 21 on";
    }
    testsupport::HookedJvmti& hooked = threadSupport(4, 60000);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    startBusy(4);
    // The helpers attach and stay for the next dump.
    ASSERT_TRUE(threadDump(true).complete);
    jvmtiEnv* real = hooked.real();
    Gate away;
    std::atomic<bool> taken{false};
    std::atomic<int> resumesAfter{0};
    hooked.onCall("SuspendThread", [&] {
        if (onHelperThread(real) && !taken.exchange(true)) {
            away.enter();
        }
    });
    hooked.onCall("ResumeThreadList", [&] {
        if (!away.holds()) {
            ++resumesAfter;
        }
    });
    watchdogBound(2000);
    std::string console;
    scenetest::Dump dump;
    // A dump whose threads the dumping thread suspended all alone (the helpers came too late) is tried again.
    for (int tries = 0; tries < 20 && !taken.load(); ++tries) {
        console = testsupport::consoleOutput(*m_agent->getLog(), util::Log::kWarning,
                                             [&] { dump = threadDump(true); });
    }
    ASSERT_TRUE(taken.load()) << "a helper took a thread\n" << console;
    EXPECT_TRUE(away.holds()) << "the dump waited until the helper came back";
    EXPECT_TRUE(dump.complete);
    EXPECT_NE(std::string::npos, console.find("it is taken again with the threads running")) << console;
    EXPECT_FALSE(anySuspended()) << "a thread stayed suspended while the helper was away";
    EXPECT_NE(std::string::npos, console.find("did not end within 2000 ms")) << console;
    away.release();
    // Back, it suspends its thread and lets it go at once.
    EXPECT_TRUE(channeltest::waitUntil([&] { return resumesAfter.load() > 0; }, 30000));
    EXPECT_TRUE(channeltest::waitUntil([&] { return !anySuspended(); }, 30000));
    hooked.clearHooks();
    watchdogBound(kCalmWatchdogMillis);
    EXPECT_TRUE(threadDump(true).complete);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// The watchdog gave a suspension up and its resumption does not end (its VM call does not return): the dump
// resumes the threads once more itself after the watchdog's bound and a margin and is taken again with the
// threads running, without waiting for the watchdog; no thread stays suspended meanwhile; once the watchdog is
// back, the next dump suspends them and is complete.
TEST_F(JvmtiThreadAttachJvmTest, AResumptionThatDoesNotEndIsDoneOnceMore) {
    testsupport::HookedJvmti& hooked = threadSupport(64, 10000);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    jvmtiEnv* real = hooked.real();
    Gate resuming;
    std::atomic<int> cpuTimes{0};
    // A VM call of the dump that outlasts the watchdog's bound.
    hooked.onCall("GetThreadCpuTime", [&] {
        if (cpuTimes++ == 5) {
            resuming.waitEntered(std::chrono::seconds(30));
        }
    });
    std::atomic<bool> watchdogResumed{false};
    hooked.onCall("ResumeThreadList", [&] {
        if (onHelperThread(real) && !watchdogResumed.exchange(true)) {
            resuming.enter();
        }
    });
    watchdogBound(2000);
    scenetest::Dump dump;
    const std::string console =
        testsupport::consoleOutput(*m_agent->getLog(), util::Log::kWarning, [&] { dump = threadDump(true); });
    ASSERT_TRUE(watchdogResumed.load()) << "the watchdog gave the suspension up\n" << console;
    EXPECT_TRUE(resuming.holds()) << "the dump waited until the watchdog's resumption ended";
    EXPECT_TRUE(dump.complete);
    EXPECT_NE(std::string::npos, console.find("it is taken again with the threads running")) << console;
    EXPECT_FALSE(anySuspended()) << "a thread stayed suspended while the watchdog's resumption did not end";
    EXPECT_NE(std::string::npos, console.find("were resumed once more")) << console;
    resuming.release();
    hooked.clearHooks();
    watchdogBound(kCalmWatchdogMillis);
    EXPECT_TRUE(threadDump(true).complete);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

}  // namespace
