// Thread dumps of a real VM through the Java agent's thread-dump command and the JVMTI thread support: a
// scene of threads in every state, compared with what ThreadMXBean and jcmd Thread.print say of the same
// threads; every thread runs again afterwards. The suspension's fallback on the VM's own functions runs here
// too.

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../../agent/ChannelTestSupport.h"
#include "ThreadSceneSupport.h"
#include "agent/Client.h"
#include "support/DumpStreams.h"
#include "support/JvmCriticalRegion.h"
#include "support/JvmFixture.h"
#include "support/JvmHookedJvmti.h"
#include "support/JvmOnLoadJvmti.h"
#include "support/TestHelpers.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "util/Log.h"

namespace {

using technology::java::JavaAgent;
using technology::java::jvmti::thread::JvmtiThread;
using technology::java::jvmti::thread::JvmtiThreadSuspender;

testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});

// The deepest stack a dump reads.
constexpr int kDumpFrames = JvmtiThread::kMaxDumpFrames;

class JvmtiThreadJvmTest : public scenetest::ThreadSupportSceneTest {
protected:
    void SetUp() override {
        m_options = "debugThreadDumpNative=true";
        scenetest::ThreadSupportSceneTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_threads = std::make_unique<JvmtiThread>(m_agent.get(), m_jvmti);
        m_agent->setThread(m_threads.get());
    }

    // Global references of every thread of the VM (deleted at the end of the test).
    const std::vector<jthread>& everyThread() {
        jint count = 0;
        jthread* threads = nullptr;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetAllThreads(&count, &threads));
        scenetest::roomFor(m_env, count);
        for (jint i = 0; i < count; ++i) {
            m_globals.push_back(static_cast<jthread>(m_env->NewGlobalRef(threads[i])));
            m_env->DeleteLocalRef(threads[i]);
        }
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
        return m_globals;
    }


    const scenetest::DumpedMonitor* monitorOf(const scenetest::Dump& dump, int32_t key, bool contended) {
        for (const scenetest::DumpedMonitor& m : dump.monitors) {
            if (m.key == key && (!contended || !m.waiters.empty())) {
                return &m;
            }
        }
        return nullptr;
    }

};

// The dump's keys are the threads' identity hash codes; names, groups, states, stacks and the owners and
// waiters of monitors agree with ThreadMXBean and with jcmd Thread.print; every thread runs again.
TEST_F(JvmtiThreadJvmTest, ADumpAgreesWithThreadMXBeanAndJcmd) {
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(kDumpFrames));
    const std::map<std::string, scenetest::Reported> reported = scene.report();
    ASSERT_EQ(10u, reported.size());

    const scenetest::Dump dump = threadDump(true);
    EXPECT_TRUE(dump.complete);
    EXPECT_FALSE(anySuspended());
    for (const auto& entry : reported) {
        const scenetest::Reported& r = entry.second;
        SCOPED_TRACE(r.name);
        auto found = dump.threads.find(r.key);
        ASSERT_NE(dump.threads.end(), found) << "no thread with the identity hash code " << r.key;
        const scenetest::DumpedThread& t = found->second;
        EXPECT_EQ(r.name, t.name);
        EXPECT_EQ(r.group, t.group);
        EXPECT_EQ(scenetest::stateCode(r.state), t.state) << r.state;
        EXPECT_EQ(std::min(r.depth, kDumpFrames), t.frameCount);
        ASSERT_EQ(static_cast<size_t>(t.frameCount), t.frames.size());
        for (size_t f = 0; f < r.frames.size(); ++f) {
            EXPECT_EQ(r.frames[f], t.frames.at(f)) << "frame " << f;
        }
    }
    EXPECT_EQ(reported.at("scene-exact").depth, kDumpFrames) << "exactly the deepest stack a dump reads";
    EXPECT_GT(reported.at("scene-deep").depth, kDumpFrames);
    EXPECT_EQ("scene-group", reported.at("scene-grouped").group);

    // Monitors: the blocked thread waits for the outer lock, which the owner holds with the inner one.
    const scenetest::Reported& blocked = reported.at("scene-blocked");
    const scenetest::Reported& owner = reported.at("scene-owner");
    const scenetest::Reported& waiting = reported.at("scene-waiting");
    EXPECT_EQ(
        scene.keyOfField("outerLock", "Lcom/vantorell/diagnostics/agent/testing/ThreadScene$OuterLock;"),
        blocked.lockKey);
    EXPECT_EQ(owner.key, blocked.lockOwnerKey);
    const scenetest::DumpedMonitor* outer = monitorOf(dump, blocked.lockKey, true);
    ASSERT_NE(nullptr, outer);
    EXPECT_EQ("com.vantorell.diagnostics.agent.testing.ThreadScene$OuterLock", outer->className);
    EXPECT_TRUE(outer->owned);
    EXPECT_EQ(owner.key, outer->owner);
    EXPECT_NE(outer->waiters.end(), std::find(outer->waiters.begin(), outer->waiters.end(), blocked.key));
    std::vector<int32_t> ownedByOwner;
    for (const scenetest::DumpedMonitor& m : dump.monitors) {
        if (m.owned && m.owner == owner.key &&
            std::find(ownedByOwner.begin(), ownedByOwner.end(), m.key) == ownedByOwner.end()) {
            ownedByOwner.push_back(m.key);
        }
    }
    std::vector<int32_t> held = owner.held;
    std::sort(held.begin(), held.end());
    std::sort(ownedByOwner.begin(), ownedByOwner.end());
    EXPECT_EQ(held, ownedByOwner) << "the nested monitors of the owner";
    const scenetest::DumpedMonitor* waitLock = monitorOf(dump, waiting.lockKey, false);
    ASSERT_NE(nullptr, waitLock);
    EXPECT_NE(waitLock->notifyWaiters.end(),
              std::find(waitLock->notifyWaiters.begin(), waitLock->notifyWaiters.end(), waiting.key));

    // jcmd Thread.print of the same threads.
    std::string raw;
    const std::map<std::string, scenetest::Printed> printed = scenetest::jcmdThreadPrint(&raw);
    ASSERT_FALSE(printed.empty()) << raw;
    for (const auto& entry : reported) {
        auto found = printed.find(entry.first);
        ASSERT_NE(printed.end(), found) << entry.first << "\n" << raw;
        EXPECT_EQ(entry.second.state, found->second.state) << entry.first;
    }
    const auto has = [](const scenetest::Printed& p, const std::string& lock) {
        return std::find(p.locks.begin(), p.locks.end(), lock) != p.locks.end();
    };
    const std::string outerClass = "com.vantorell.diagnostics.agent.testing.ThreadScene$OuterLock";
    const std::string innerClass = "com.vantorell.diagnostics.agent.testing.ThreadScene$InnerLock";
    EXPECT_TRUE(has(printed.at("scene-owner"), "locked " + outerClass)) << raw;
    EXPECT_TRUE(has(printed.at("scene-owner"), "locked " + innerClass)) << raw;
    EXPECT_TRUE(has(printed.at("scene-blocked"), "waiting to lock " + outerClass)) << raw;
    EXPECT_EQ(dump.threads.at(outer->owner).name, "scene-owner");

    // Everything runs again: the running thread goes on counting, and the scene ends.
    const jlong before = scene.spins();
    EXPECT_TRUE(channeltest::waitUntil([&] { return scene.spins() > before; }));
    scenetest::dropRecords(m_jvmti, m_env);
    EXPECT_TRUE(scene.stop());
}

// Threads in Object.wait: several on one lock (one with a time-out), one on a lock taken inside another, and
// one notified that waits to take its lock again. Every "waiting on" and "waiting to re-lock" line of jcmd
// Thread.print has its monitor record in the dump, keyed by the lock ThreadMXBean names, with the thread
// among the lock's notify waiters (in Object.wait) or waiters (re-entering), on every JDK: JDK 23 stopped
// naming the monitor a thread waits on in Object.wait as its contended monitor.
TEST_F(JvmtiThreadJvmTest, TheMonitorsThreadsWaitOnAgreeWithJcmd) {
    constexpr int kSharedWaiters = 3;
    scenetest::Scene scene(m_env, scenetest::kWaitSceneClass);
    ASSERT_TRUE(scene.start(kSharedWaiters));
    const std::map<std::string, scenetest::Reported> reported = scene.report();
    ASSERT_EQ(static_cast<size_t>(kSharedWaiters) + 4, reported.size());

    const scenetest::Dump dump = threadDump(true);
    EXPECT_TRUE(dump.complete);
    std::string raw;
    const std::map<std::string, scenetest::Printed> printed = scenetest::jcmdThreadPrint(&raw);
    ASSERT_FALSE(printed.empty()) << raw;

    const auto listed = [](const std::vector<int32_t>& keys, int32_t key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    const std::string prefix = "com.vantorell.diagnostics.agent.testing.WaitScene$";
    std::map<std::string, std::string> waitedOn;
    for (const auto& entry : reported) {
        const scenetest::Reported& r = entry.second;
        SCOPED_TRACE(r.name);
        auto found = printed.find(r.name);
        ASSERT_NE(printed.end(), found) << raw;
        for (const std::string& line : found->second.locks) {
            const bool inWait = line.rfind("waiting on ", 0) == 0;
            const bool relocking = line.rfind("waiting to re-lock in wait() ", 0) == 0;
            if (!inWait && !relocking) {
                continue;
            }
            const std::string className = line.substr(line.rfind(' ') + 1);
            waitedOn[r.name] = className;
            bool recorded = false;
            for (const scenetest::DumpedMonitor& m : dump.monitors) {
                recorded = recorded || (m.key == r.lockKey && m.className == className &&
                                        listed(inWait ? m.notifyWaiters : m.waiters, r.key));
            }
            EXPECT_TRUE(recorded) << "no record of " << className << " " << r.lockKey << " with the thread "
                                  << r.key << " among its " << (inWait ? "notify waiters" : "waiters") << "\n"
                                  << raw;
        }
    }
    std::map<std::string, std::string> expected = {{"wait-shared-timed", prefix + "SharedLock"},
                                                   {"wait-nested", prefix + "InnerLock"},
                                                   {"wait-relock", prefix + "RelockLock"}};
    for (int i = 0; i < kSharedWaiters; ++i) {
        expected["wait-shared-" + std::to_string(i)] = prefix + "SharedLock";
    }
    EXPECT_EQ(expected, waitedOn) << raw;

    // The owners: the nested waiter keeps its outer lock, the holder the lock the notified thread waits for.
    const auto ownedBy = [&](const std::string& className, int32_t owner) {
        for (const scenetest::DumpedMonitor& m : dump.monitors) {
            if (m.className == className && m.owned && m.owner == owner) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(ownedBy(prefix + "OuterLock", reported.at("wait-nested").key));
    EXPECT_TRUE(ownedBy(prefix + "RelockLock", reported.at("wait-relock-holder").key));
    EXPECT_FALSE(anySuspended());
    scenetest::dropRecords(m_jvmti, m_env);
    EXPECT_TRUE(scene.stop());
}

// The VM hands out names and signatures in modified UTF-8; the Collector receives them in standard UTF-8 (as
// declared): a thread name and a class and a method name with a character outside the basic plane, an
// accented letter, and a name with a NUL, which reaches the Collector whole with U+FFFD in its place (the
// agent's texts to the Collector are NUL-terminated strings).
TEST_F(JvmtiThreadJvmTest, VmTextsReachTheCollectorInStandardUtf8) {
    scenetest::Glyphs glyphs(m_env);
    ASSERT_TRUE(glyphs.start());
    testsupport::DumpStream raw;
    const scenetest::Dump dump = threadDump(true, &raw);
    EXPECT_TRUE(dump.complete);
    for (const std::string& line : raw.lines()) {
        EXPECT_FALSE(scenetest::Glyphs::hasModifiedUtf8(line)) << line;
    }
    auto found = dump.threads.find(glyphs.key());
    ASSERT_NE(dump.threads.end(), found);
    EXPECT_EQ(scenetest::Glyphs::kName, found->second.name);
    const std::string waitsIn = scenetest::javaClassName(scenetest::Glyphs::kHolderClass) + "." +
                                scenetest::Glyphs::kWaitMethod + ":";
    EXPECT_NE(found->second.frames.end(),
              std::find_if(found->second.frames.begin(), found->second.frames.end(),
                           [&](const std::string& frame) { return frame.rfind(waitsIn, 0) == 0; }))
        << testing::PrintToString(found->second.frames);
    auto nul = dump.threads.find(glyphs.nulKey());
    ASSERT_NE(dump.threads.end(), nul);
    EXPECT_EQ("nul\xef\xbf\xbdname", nul->second.name);
    glyphs.stop();
}

// Thread starts and ends take "AgentThreadLock" (shared) for the records: while a dump suspends the threads
// and while it reads them, another thread gets it at once, so no start or end of a thread waits for a
// suspension.
TEST_F(JvmtiThreadJvmTest, ThreadStartsAndEndsNeverWaitForASuspension) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport();
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    std::mutex mutex;
    std::map<std::string, bool> free;
    const auto lockIsFree = [&](const std::string& where) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (free.count(where) != 0) {
                return;
            }
            free[where] = false;
        }
        auto taken = std::async(std::launch::async, [&] {
            m_agent->readLockThreads();
            m_agent->unlockThreads();
        });
        const bool got = taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        std::lock_guard<std::mutex> lock(mutex);
        free[where] = got;
    };
    hooked.onCall(testsupport::HookedJvmti::kSuspensions, [&] { lockIsFree("suspending"); });
    hooked.onCall(testsupport::HookedJvmti::kStacksRead, [&] { lockIsFree("reading"); });
    const scenetest::Dump dump = threadDump(true);
    hooked.clearHooks();
    EXPECT_TRUE(dump.complete);
    EXPECT_EQ((std::map<std::string, bool>{{"reading", true}, {"suspending", true}}), free);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// A VM call of the dump that waits for a suspended thread (here: the eleventh thread's CPU time, held back
// until no thread is suspended) returns once the watchdog resumed the threads after its bound; the dump is then
// taken again with the threads running (complete, and said so), the watchdog's line is logged once, and every
// thread runs.
TEST_F(JvmtiThreadJvmTest, TheWatchdogResumesTheThreadsAVmCallWaitsFor) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport(1000);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    const std::vector<jthread>& threads = everyThread();
    std::atomic<int> held{0};
    std::atomic<bool> resumedMeanwhile{false};
    hooked.onCall("GetThreadCpuTime", [&] {
        if (held++ != 10) {
            return;
        }
        resumedMeanwhile = channeltest::waitUntil(
            [&] {
                for (jthread thread : threads) {
                    jint state = 0;
                    if (m_jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
                        (state & JVMTI_THREAD_STATE_SUSPENDED) != 0) {
                        return false;
                    }
                }
                return true;
            },
            60000);
    });
    scenetest::Dump dump;
    const std::string console =
        testsupport::consoleOutput(*m_agent->getLog(), util::Log::kWarning, [&] { dump = threadDump(true); });
    hooked.clearHooks();
    EXPECT_TRUE(resumedMeanwhile.load());
    EXPECT_TRUE(dump.complete);
    EXPECT_TRUE(m_threads->wasGivenUp());
    EXPECT_EQ(1u, testsupport::occurrences(console, "it is taken again with the threads running")) << console;
    for (const auto& named : scene.report()) {
        EXPECT_EQ(1u, dump.threads.count(named.second.key)) << named.first;
    }
    size_t lines = 0;
    const std::string watchdog = "did not end within 1000 ms;";
    for (size_t at = console.find(watchdog); at != std::string::npos; at = console.find(watchdog, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(1u, lines) << "the watchdog's line\n" << console;
    EXPECT_FALSE(anySuspended());
    const jlong before = scene.spins();
    EXPECT_TRUE(channeltest::waitUntil([&] { return scene.spins() > before; }));
    EXPECT_TRUE(scene.stop());
}

// The calls that name monitors may make the VM allocate first (objects that compiled code kept in registers
// only), and so need a collection, which waits for good for a thread suspended inside a JNI critical region:
// a suspending dump lets such a thread (here a native thread parked inside a region) run again before it
// makes them, while the scene's threads stay suspended, and it still names the scene's monitors.
TEST_F(JvmtiThreadJvmTest, NoThreadInACriticalRegionStandsStillWhileTheMonitorsAreNamed) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport();
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    // Room in the heap first: while the thread stays inside its region no collection can run, and the dump
    // attaches its helpers (which makes objects) before it suspends anything.
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->ForceGarbageCollection());
    testsupport::CriticalRegionHolder holder;
    ASSERT_TRUE(holder.waitInside(60000));
    jthread holderThread = nullptr;
    for (jthread thread : everyThread()) {
        jvmtiThreadInfo info = {};
        if (m_jvmti->GetThreadInfo(thread, &info) == JVMTI_ERROR_NONE) {
            if (info.name != nullptr && std::string(info.name) == "critical-region-holder") {
                holderThread = thread;
            }
            m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
            m_env->DeleteLocalRef(info.thread_group);
            m_env->DeleteLocalRef(info.context_class_loader);
        }
    }
    ASSERT_NE(nullptr, holderThread);
    // The region ends at the first monitor call, or after 30 s should the dump never get there.
    std::atomic<bool> dumped{false};
    std::thread backstop([&] {
        channeltest::waitUntil([&] { return dumped.load(); }, 30000);
        holder.release();
    });
    const std::vector<jthread>& threads = everyThread();
    std::atomic<int> calls{0};
    std::atomic<int> holderSuspended{0};
    std::atomic<int> othersSuspended{0};
    const auto suspended = [&](jthread thread) {
        jint state = 0;
        return hooked.real()->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
               (state & JVMTI_THREAD_STATE_SUSPENDED) != 0;
    };
    const auto naming = [&] {
        ++calls;
        holderSuspended += suspended(holderThread) ? 1 : 0;
        othersSuspended += std::any_of(threads.begin(), threads.end(), suspended) ? 1 : 0;
        holder.release();
    };
    std::atomic<int> resumptions{0};
    if (testsupport::Jvm::majorVersion() >= JvmtiThreadSuspender::kFirstVersionSuspendingOneAtATime) {
        // The monitors come from the VM's thread bean in one call, between the resumption of the threads that
        // may be inside a region and that of the others: what stands still is seen as the others' begins.
        hooked.onCall("ResumeThreadList", [&, naming] {
            if (++resumptions == 2) {
                naming();
            }
        });
    } else {
        for (const char* function :
             {"GetOwnedMonitorInfo", "GetOwnedMonitorStackDepthInfo", "GetCurrentContendedMonitor",
              "GetLocalInstance", "GetLocalObject", "GetObjectMonitorUsage"}) {
            hooked.onCall(function, naming);
        }
    }
    const scenetest::Dump dump = threadDump(true);
    hooked.clearHooks();
    dumped = true;
    backstop.join();
    EXPECT_TRUE(dump.complete);
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(0, holderSuspended.load());
    EXPECT_EQ(calls.load(), othersSuspended.load()) << "the scene's threads stay suspended meanwhile";
    EXPECT_FALSE(dump.monitors.empty());
    holder.release();
    EXPECT_TRUE(holder.waitLeft(60000));
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// A dump that leaves the threads running reads the same threads and suspends none, but where the VM reads the
// locals of another thread only while it stands still (JDK 21 on): there each thread in Object.wait is
// suspended alone for a moment, to name the monitor it waits on, so never two at once.
TEST_F(JvmtiThreadJvmTest, ADumpThatLeavesTheThreadsRunningSuspendsNone) {
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    // The threads seen suspended: in Object.wait, and any other.
    std::set<std::string> waiting;
    std::set<std::string> suspended;
    size_t mostAtOnce = 0;
    std::atomic<bool> watching{true};
    // Look for suspended threads while the dump runs. Each look is one moment: the VM takes the states of all
    // threads together, at one safepoint (a walk over the threads one by one could see one thread suspended
    // and then the next one that the dump suspended after it had resumed the first).
    std::thread watcher([&] {
        JNIEnv* env = nullptr;
        JavaVMAttachArgs args{JNI_VERSION_1_2, const_cast<char*>("watcher"), nullptr};
        testsupport::Jvm::get().vm()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args);
        while (watching.load()) {
            jint count = 0;
            jvmtiStackInfo* stacks = nullptr;
            if (m_jvmti->GetAllStackTraces(0, &stacks, &count) == JVMTI_ERROR_NONE) {
                scenetest::roomFor(env, count);
                size_t atOnce = 0;
                for (jint i = 0; i < count; ++i) {
                    const jint state = stacks[i].state;
                    if ((state & JVMTI_THREAD_STATE_SUSPENDED) != 0) {
                        ++atOnce;
                        std::set<std::string>& seen =
                            (state & JVMTI_THREAD_STATE_IN_OBJECT_WAIT) != 0 ? waiting : suspended;
                        jvmtiThreadInfo info = {};
                        if (m_jvmti->GetThreadInfo(stacks[i].thread, &info) == JVMTI_ERROR_NONE) {
                            seen.insert(info.name != nullptr ? info.name : "");
                            m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
                            env->DeleteLocalRef(info.thread_group);
                            env->DeleteLocalRef(info.context_class_loader);
                        }
                    }
                    env->DeleteLocalRef(stacks[i].thread);
                }
                mostAtOnce = std::max(mostAtOnce, atOnce);
                m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(stacks));
            }
        }
        // The dump read this thread through a record of its own, which it did not keep.
        void* stored = nullptr;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetThreadLocalStorage(nullptr, &stored));
        EXPECT_EQ(nullptr, stored);
        testsupport::Jvm::get().vm()->DetachCurrentThread();
    });
    const scenetest::Dump dump = threadDump(false);
    watching.store(false);
    watcher.join();
    EXPECT_TRUE(dump.complete);
    EXPECT_TRUE(suspended.empty()) << testing::PrintToString(suspended);
    if (testsupport::Jvm::majorVersion() < 21) {
        EXPECT_TRUE(waiting.empty()) << testing::PrintToString(waiting);
    }
    EXPECT_LE(mostAtOnce, 1u);
    EXPECT_FALSE(m_threads->getSuspendFlag());
    const std::map<std::string, scenetest::Reported> reported = scene.report();
    for (const auto& entry : reported) {
        EXPECT_NE(dump.threads.end(), dump.threads.find(entry.second.key)) << entry.first;
    }
    // The monitors those threads wait on are named all the same.
    for (const char* name : {"scene-waiting", "scene-timed-waiting"}) {
        const scenetest::Reported& r = reported.at(name);
        EXPECT_TRUE(std::any_of(dump.monitors.begin(), dump.monitors.end(), [&](const scenetest::DumpedMonitor& m) {
            return m.key == r.lockKey &&
                   std::find(m.notifyWaiters.begin(), m.notifyWaiters.end(), r.key) != m.notifyWaiters.end();
        })) << name;
    }
    scenetest::dropRecords(m_jvmti, m_env);
    EXPECT_TRUE(scene.stop());
}

// Measures, from a thread of the agent's own (which no dump suspends), how long the program stands still: the
// longest time without a break during which one of the threads was seen suspended.
class StandstillWatch {
public:
    StandstillWatch(jvmtiEnv* jvmti, std::vector<jthread> threads)
        : m_jvmti(jvmti), m_threads(std::move(threads)), m_watcher([this] { watch(); }) {}
    ~StandstillWatch() { stop(); }

    // The longest standstill seen, in milliseconds, once the watch ended.
    int64_t stop() {
        m_watching.store(false);
        if (m_watcher.joinable()) {
            m_watcher.join();
        }
        return m_longest;
    }

private:
    void watch() {
        technology::java::AutoJniAttach attachment(testsupport::Jvm::get().vm(), "standstill-watch", nullptr);
        using Clock = std::chrono::steady_clock;
        bool standing = false;
        Clock::time_point since;
        while (m_watching.load()) {
            bool any = false;
            for (jthread thread : m_threads) {
                jint state = 0;
                if (m_jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
                    (state & JVMTI_THREAD_STATE_SUSPENDED) != 0) {
                    any = true;
                    break;
                }
            }
            const Clock::time_point now = Clock::now();
            if (any && !standing) {
                since = now;
            }
            standing = any;
            if (standing) {
                m_longest = std::max<int64_t>(
                    m_longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    jvmtiEnv* m_jvmti;
    std::vector<jthread> m_threads;
    std::atomic<bool> m_watching{true};
    int64_t m_longest = 0;
    std::thread m_watcher;
};

// The process's standard error as a pipe whose reader drains it until stall(): from then on the pipe is full
// and takes nothing more until release(). What the reader got is kept.
class StalledStandardError {
public:
    StalledStandardError() {
        int ends[2] = {-1, -1};
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        m_read = ends[0];
        m_write = ends[1];
        std::fflush(stderr);
        m_saved = dup(2);
        dup2(m_write, 2);
        m_reader = std::thread([this] { drain(); });
    }
    ~StalledStandardError() { restore(); }

    // The reader stops, and the pipe is filled up to its last byte.
    void stall() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stalling = true;
        m_changed.wait(lock, [this] { return m_readerIdle; });
        const int flags = fcntl(m_write, F_GETFL);
        fcntl(m_write, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (write(m_write, filler.data(), filler.size()) > 0) {
        }
        while (write(m_write, ".", 1) > 0) {
        }
        fcntl(m_write, F_SETFL, flags);
        m_stalled = true;
        m_changed.notify_all();
    }
    // Waits until stall() has filled the pipe (false when it did not within 60 s).
    bool awaitStalled() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_stalled; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stalling = false;
        m_changed.notify_all();
    }
    // Standard error as it was; what the reader got.
    std::string restore() {
        if (m_saved >= 0) {
            release();
            std::fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            close(m_write);
            m_saved = -1;
            m_reader.join();
            close(m_read);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_got;
    }

private:
    void drain() {
        char buffer[65536];
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_readerIdle = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return !m_stalling; });
                m_readerIdle = false;
            }
            pollfd ready = {m_read, POLLIN, 0};
            if (poll(&ready, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = read(m_read, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_got.append(buffer, static_cast<size_t>(n));
        }
    }

    int m_read = -1;
    int m_write = -1;
    int m_saved = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stalling = false;
    bool m_readerIdle = false;
    bool m_stalled = false;
    std::string m_got;
    std::thread m_reader;
};

// A standard error that takes no line (a pipe nobody drains) never holds the program still: what the dump
// logs while the threads stand still is written once they run again. The pipe fills up as the first thread is
// suspended and takes nothing for 8 s, well past the bound (3 s, which a loaded machine's dump of the scene
// does not reach); the program's threads stood still no longer than the bound and a second; the dump is
// complete and its lines came out in the end.
TEST_F(JvmtiThreadJvmTest, AStandardErrorThatTakesNoLineNeverHoldsTheThreadsStill) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport(3000);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    m_agent->getLog()->setConsoleLevel(util::Log::kFine);
    StandstillWatch watch(m_jvmti, everyThread());
    scenetest::Dump dump;
    std::string got;
    {
        StalledStandardError stderrPipe;
        std::atomic<bool> first{true};
        hooked.onCall(testsupport::HookedJvmti::kSuspensions, [&] {
            if (first.exchange(false)) {
                stderrPipe.stall();
            }
        });
        std::thread releaser([&] {
            if (stderrPipe.awaitStalled()) {
                std::this_thread::sleep_for(std::chrono::seconds(8));
            }
            stderrPipe.release();
        });
        dump = threadDump(true);
        releaser.join();
        hooked.clearHooks();
        got = stderrPipe.restore();
    }
    m_agent->getLog()->setConsoleLevel(util::Log::kInfo);
    const int64_t longest = watch.stop();
    EXPECT_TRUE(dump.complete);
    EXPECT_LE(longest, 3000 + 1000);
    EXPECT_NE(std::string::npos, got.find("threads are suspended"));
    EXPECT_NE(std::string::npos, got.find("All threads resumed"));
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// Threads that log more than the hold keeps while they stand still (here 20,000 fine lines, over 2 MB, from
// the first suspension on) lose fine lines, never the lines that close the stand-still: the suspension's and
// the resumption's lines are written once the threads run again, with the count of the lines dropped.
TEST_F(JvmtiThreadJvmTest, AStandstillThatLogsPastTheHoldStillWritesItsClosingLines) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport();
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    util::Log* log = m_agent->getLog();
    const std::string padding(100, 'p');
    std::atomic<bool> first{true};
    hooked.onCall(testsupport::HookedJvmti::kSuspensions, [&] {
        if (first.exchange(false)) {
            for (int i = 0; i < 20000; ++i) {
                log->logFormatted(util::Log::kFine, "line %d of the stand-still %s", i, padding.c_str());
            }
        }
    });
    scenetest::Dump dump;
    const std::string console =
        testsupport::consoleOutput(*log, util::Log::kFine, [&] { dump = threadDump(true); });
    hooked.clearHooks();
    EXPECT_FALSE(first.load()) << "the hook ran";
    EXPECT_TRUE(dump.complete);
    const size_t suspended = console.find("threads are suspended");
    const size_t resumed = console.find("All threads resumed");
    EXPECT_NE(std::string::npos, suspended);
    EXPECT_NE(std::string::npos, resumed);
    EXPECT_LT(suspended, resumed);
    EXPECT_NE(std::string::npos, console.find("log lines held back while threads stood still were dropped"));
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// The bound holds for the standstill as a whole, not for each VM call: a dump of many short calls (each of 150
// ms, here the threads' CPU times, against a bound of 1 s) is given up once the threads stood still for the
// bound, with the watchdog's line, every thread runs again, and the dump is taken again with them running.
TEST_F(JvmtiThreadJvmTest, ManyShortCallsNeverHoldTheThreadsPastTheBound) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport(1000);
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    hooked.onCall("GetThreadCpuTime", [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
    StandstillWatch watch(m_jvmti, everyThread());
    scenetest::Dump dump;
    const std::string console =
        testsupport::consoleOutput(*m_agent->getLog(), util::Log::kWarning, [&] { dump = threadDump(true); });
    hooked.clearHooks();
    const int64_t longest = watch.stop();
    // Taken again with the threads running.
    EXPECT_TRUE(dump.complete);
    EXPECT_TRUE(m_threads->wasGivenUp());
    EXPECT_GT(longest, 0);
    EXPECT_LE(longest, 1000 + 1000);
    EXPECT_EQ(1u, testsupport::occurrences(console, "the dump did not end within 1000 ms;")) << console;
    EXPECT_FALSE(anySuspended());
    const jlong before = scene.spins();
    EXPECT_TRUE(channeltest::waitUntil([&] { return scene.spins() > before; }));
    EXPECT_TRUE(scene.stop());
}

// From JVMTI 21 on every JVMTI call about one thread first holds back the mounting of every virtual thread, at
// a cost that grows with the threads the VM has: a dump with such calls per thread grows with the square of the
// threads (8,000 threads overran any bound). A suspending dump there makes none: it lists, suspends, reads and
// resumes the threads in list calls and takes their names and monitors from the Thread objects and the VM's
// thread bean.
TEST_F(JvmtiThreadJvmTest, FromJvmti21OnADumpMakesNoCallPerThread) {
    if (testsupport::Jvm::majorVersion() < JvmtiThreadSuspender::kFirstVersionSuspendingOneAtATime) {
        GTEST_SKIP() << "calls per thread cost little before JVMTI 21";
    }
    testsupport::HookedJvmti& hooked = hookedThreadSupport();
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    const std::vector<std::string> perThread = {
        "GetThreadState",      "GetThreadInfo",      "GetThreadLocalStorage",         "SuspendThread",
        "ResumeThread",        "GetOwnedMonitorInfo", "GetOwnedMonitorStackDepthInfo", "GetCurrentContendedMonitor",
        "GetLocalInstance",    "GetFrameLocation",    "GetStackTrace",                 "GetFrameCount"};
    std::mutex mutex;
    std::map<std::string, int> calls;
    for (const std::string& function : perThread) {
        hooked.onCall(function, [&, function] {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls[function];
        });
    }
    std::atomic<int> lists{0};
    hooked.onCall("SuspendThreadList", [&] { ++lists; });
    const scenetest::Dump dump = threadDump(true);
    hooked.clearHooks();
    EXPECT_TRUE(dump.complete);
    EXPECT_GE(dump.threads.size(), 10u);
    EXPECT_GE(lists.load(), 1);
    EXPECT_EQ((std::map<std::string, int>{}), calls);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(scene.stop());
}

// The agent's threads are known by identity alone: the program's threads named like the agent's
// ("qvagenthelper", "qvcontroller"), in a group it named like the agent's, or in the agent's own ThreadGroup
// (which any program can find and start threads in) are suspended like any other and are in the dump.
TEST_F(JvmtiThreadJvmTest, TheProgramsThreadsNamedLikeTheAgentsAreSuspendedAndDumped) {
    testsupport::HookedJvmti& hooked = hookedThreadSupport();
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    ASSERT_TRUE(scene.startLookalikes());
    jobject made = nullptr;
    if (m_agent->getThreadGroup() == nullptr) {
        // The group the agent makes as it starts.
        jclass type = m_env->FindClass("java/lang/ThreadGroup");
        jstring name = m_env->NewStringUTF(JavaAgent::kThreadGroupName);
        jobject group = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "(Ljava/lang/String;)V"), name);
        ASSERT_NE(nullptr, group);
        made = m_env->NewGlobalRef(group);
        m_agent->setThreadGroup(made);
        m_env->DeleteLocalRef(group);
        m_env->DeleteLocalRef(name);
        m_env->DeleteLocalRef(type);
    }
    ASSERT_TRUE(scene.startInGroup(m_agent->getThreadGroup()));
    const std::vector<std::string> lookalikes = {"qvagenthelper", "qvcontroller", "scene-lookalike-grouped",
                                                 "scene-in-group"};
    const std::vector<jthread>& threads = everyThread();
    std::set<std::string> suspended;
    hooked.onCall(testsupport::HookedJvmti::kStacksRead, [&] {
        for (jthread thread : threads) {
            jint state = 0;
            jvmtiThreadInfo info = {};
            if (m_jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE &&
                (state & JVMTI_THREAD_STATE_SUSPENDED) != 0 &&
                m_jvmti->GetThreadInfo(thread, &info) == JVMTI_ERROR_NONE) {
                suspended.insert(info.name != nullptr ? info.name : "");
                m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
            }
        }
    });
    const jlong before = scene.spins();
    const scenetest::Dump dump = threadDump(true);
    hooked.clearHooks();
    EXPECT_TRUE(dump.complete);
    const std::map<std::string, scenetest::Reported> reported = scene.report();
    for (const std::string& name : lookalikes) {
        EXPECT_EQ(1u, suspended.count(name)) << name << " " << testing::PrintToString(suspended);
        const auto found = dump.threads.find(reported.at(name).key);
        ASSERT_NE(dump.threads.end(), found) << name;
        EXPECT_EQ(name, found->second.name);
    }
    EXPECT_EQ("vantorell", dump.threads.at(reported.at("scene-lookalike-grouped").key).group);
    EXPECT_EQ("vantorell", dump.threads.at(reported.at("scene-in-group").key).group);
    EXPECT_FALSE(anySuspended());
    EXPECT_TRUE(channeltest::waitUntil([&] { return scene.spins() > before; }));
    scenetest::dropRecords(m_jvmti, m_env);
    EXPECT_TRUE(scene.stop());
    if (made != nullptr) {
        m_agent->setThreadGroup(nullptr);
        m_env->DeleteGlobalRef(made);
    }
}

// Without the suspend capability the suspender falls back on the VM's JVM_SuspendThread and JVM_ResumeThread.
TEST_F(JvmtiThreadJvmTest, WithoutTheSuspendCapabilityTheVmFunctionsSuspend) {
    if (JvmtiThreadSuspender::getVmSuspend() == nullptr && testsupport::Jvm::majorVersion() > 17) {
        GTEST_SKIP() << "the VM of JDK " << testsupport::Jvm::majorVersion()
                     << " exports no JVM_SuspendThread and JVM_ResumeThread";
    }
    ASSERT_NE(nullptr, JvmtiThreadSuspender::getVmSuspend()) << "JDK 17 exports JVM_SuspendThread";
    jvmtiEnv* plain = nullptr;
    ASSERT_EQ(JNI_OK,
              testsupport::Jvm::get().vm()->GetEnv(reinterpret_cast<void**>(&plain), JVMTI_VERSION_1_2));
    scenetest::Scene scene(m_env);
    ASSERT_TRUE(scene.start(20));
    {
        JvmtiThreadSuspender suspender(m_agent.get(), plain, true);
        suspender.suspendAll(&JvmtiThreadSuspender::jitFilter);
        EXPECT_GE(suspender.getSuspendedCount(), 10);
        EXPECT_TRUE(anySuspended());
        const jlong frozen = scene.spins();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(frozen, scene.spins()) << "the running thread stands still";
        suspender.resumeAll();
        EXPECT_EQ(-1, suspender.getSuspendedCount());
    }
    EXPECT_FALSE(anySuspended());
    const jlong before = scene.spins();
    EXPECT_TRUE(channeltest::waitUntil([&] { return scene.spins() > before; }));
    // The records the suspension made live in the plain environment's thread-local storage.
    scenetest::dropRecords(plain, m_env);
    plain->DisposeEnvironment();
    EXPECT_TRUE(scene.stop());
}

}  // namespace
