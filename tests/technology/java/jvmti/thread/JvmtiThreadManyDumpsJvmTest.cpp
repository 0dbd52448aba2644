// Many thread dumps of both kinds (suspending the threads and leaving them running) of a scene whose threads
// a dump can get wrong (testing/DumpScene.java), each held against what the VM itself says: jcmd Thread.print
// before and after the dumps, and ThreadMXBean. No sleeping or parked thread is sent RUNNABLE in its wait by a
// suspending dump (pollers of 5, 20 and 100 ms have their time run out while a dump holds them), every
// monitor's owner and entry count is the VM's (also of a thread in native code, whose monitors come from the
// VM's lock records), and the monitor of a thread in Object.wait is there in both kinds of dump, with the
// thread among its notify waiters only. On JDK 21 and later a virtual thread holds a monitor a platform thread
// waits to enter: the monitor is sent owned, by a thread outside the dump.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../../../../agent/ChannelTestSupport.h"
#include "ThreadSceneSupport.h"
#include "agent/Client.h"
#include "support/DumpStreams.h"
#include "support/JvmFixture.h"
#include "support/JvmHookedJvmti.h"
#include "support/JvmOnLoadJvmti.h"
#include "technology/java/jvmti/thread/JvmtiDumpReader.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"

namespace {

using technology::java::jvmti::thread::JvmtiDumpReader;
using technology::java::jvmti::thread::JvmtiThread;

testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});

constexpr int kDumps = 90;
constexpr const char* kScenePrefix = "com.vantorell.diagnostics.agent.testing.DumpScene$";

bool listed(const std::vector<int32_t>& keys, int32_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Whether a frame ("class.method:line") is where a thread sleeps or parks: the native method (from JDK 21 on
// Thread.sleep is Java code around the native sleep0 or sleepNanos0, which a thread runs as any other).
bool isWaitFrame(const std::string& frame) {
    const bool native = frame.size() > 3 && frame.compare(frame.size() - 3, 3, ":-1") == 0;
    return native && (startsWith(frame, "java.lang.Thread.sleep") || startsWith(frame, "jdk.internal.misc.Unsafe.park"));
}

class JvmtiThreadManyDumpsJvmTest : public scenetest::ThreadSupportSceneTest {
protected:
    void SetUp() override {
        scenetest::ThreadSupportSceneTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The agent's thread support on an environment whose calls the test can hold back.
        hookedThreadSupport();
    }

    // Global references of the VM's threads whose names start with one of the prefixes, by name (deleted at
    // the end).
    std::map<std::string, jthread> threadsNamed(const std::vector<std::string>& prefixes) {
        std::map<std::string, jthread> found;
        jint count = 0;
        jthread* threads = nullptr;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetAllThreads(&count, &threads));
        scenetest::roomFor(m_env, count);
        for (jint i = 0; i < count; ++i) {
            jvmtiThreadInfo info = {};
            if (m_jvmti->GetThreadInfo(threads[i], &info) == JVMTI_ERROR_NONE) {
                const std::string name = info.name != nullptr ? info.name : "";
                if (std::any_of(prefixes.begin(), prefixes.end(),
                                [&](const std::string& prefix) { return startsWith(name, prefix); })) {
                    found[name] = static_cast<jthread>(m_env->NewGlobalRef(threads[i]));
                    m_globals.push_back(found[name]);
                }
                m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
                m_env->DeleteLocalRef(info.thread_group);
                m_env->DeleteLocalRef(info.context_class_loader);
            }
            m_env->DeleteLocalRef(threads[i]);
        }
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
        return found;
    }


};

// The locks of the scene and the threads that own or wait for them, by identity hash code.
struct SceneKeys {
    std::map<std::string, scenetest::Reported> reported;
    int32_t tripleLock = 0;
    int32_t nestedMethodsLock = 0;
    int32_t outerLock = 0;
    int32_t innerLock = 0;
    int32_t waitLock = 0;
    int32_t virtualLock = 0;
    int32_t nativeLock = 0;
    int32_t virtualOwner = 0;

    int32_t key(const std::string& name) const { return reported.at(name).key; }
};

// The states the scene's threads keep (the pollers' change all the time), as the dumps send them.
const std::map<std::string, int32_t> kStates = {
    {"triple-owner", 5}, {"nested-methods-owner", 5}, {"nest-owner", 5}, {"nest-blocked", 3},
    {"waiter-0", 4},     {"waiter-1", 4},             {"waiter-2", 5},   {"parked", 4},
    {"in-native", 2},    {"blocked-on-virtual", 3},
};

// What jcmd Thread.print says of the scene, held against what the dumps send: each thread's state but the
// pollers', and every lock line of the threads that own or wait for the scene's monitors ("locked" once per
// entry).
void expectJcmdAgrees(const SceneKeys& scene, const std::map<int32_t, int32_t>& entriesSent) {
    std::string raw;
    const std::map<std::string, scenetest::Printed> printed = scenetest::jcmdThreadPrint(&raw);
    ASSERT_FALSE(printed.empty()) << raw;
    for (const auto& entry : scene.reported) {
        const auto state = kStates.find(entry.first);
        if (state == kStates.end()) {
            continue;
        }
        auto found = printed.find(entry.first);
        ASSERT_NE(printed.end(), found) << entry.first << "\n" << raw;
        EXPECT_EQ(state->second, scenetest::stateCode(found->second.state)) << entry.first;
    }
    const auto lines = [&](const std::string& thread, const std::string& line) {
        const std::vector<std::string>& locks = printed.at(thread).locks;
        return static_cast<int32_t>(std::count(locks.begin(), locks.end(), line));
    };
    const std::string prefix = kScenePrefix;
    EXPECT_EQ(entriesSent.at(scene.tripleLock), lines("triple-owner", "locked " + prefix + "TripleLock")) << raw;
    EXPECT_EQ(entriesSent.at(scene.nestedMethodsLock),
              lines("nested-methods-owner", "locked " + prefix + "NestedMethodsLock"))
        << raw;
    EXPECT_EQ(entriesSent.at(scene.outerLock), lines("nest-owner", "locked " + prefix + "OuterLock")) << raw;
    EXPECT_EQ(entriesSent.at(scene.innerLock), lines("nest-owner", "locked " + prefix + "InnerLock")) << raw;
    EXPECT_EQ(entriesSent.at(scene.nativeLock), lines("in-native", "locked " + prefix + "NativeLock")) << raw;
    EXPECT_EQ(1, lines("nest-blocked", "waiting to lock " + prefix + "OuterLock")) << raw;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, lines("waiter-" + std::to_string(i), "waiting on " + prefix + "WaitLock")) << raw;
    }
    if (scene.virtualOwner != 0) {
        EXPECT_EQ(1, lines("blocked-on-virtual", "waiting to lock " + prefix + "VirtualLock")) << raw;
    }
}

TEST_F(JvmtiThreadManyDumpsJvmTest, EveryDumpShowsTheThreadsAndMonitorsAsTheVmKnowsThem) {
    scenetest::Scene scene(m_env, scenetest::kDumpSceneClass);
    ASSERT_TRUE(scene.start());
    SceneKeys keys;
    keys.reported = scene.report();
    const std::string lock = "Lcom/vantorell/diagnostics/agent/testing/DumpScene$";
    keys.tripleLock = scene.keyOfField("tripleLock", (lock + "TripleLock;").c_str());
    keys.nestedMethodsLock = scene.keyOfField("nestedMethodsLock", (lock + "NestedMethodsLock;").c_str());
    keys.outerLock = scene.keyOfField("outerLock", (lock + "OuterLock;").c_str());
    keys.innerLock = scene.keyOfField("innerLock", (lock + "InnerLock;").c_str());
    keys.waitLock = scene.keyOfField("waitLock", (lock + "WaitLock;").c_str());
    keys.virtualLock = scene.keyOfField("virtualLock", (lock + "VirtualLock;").c_str());
    keys.nativeLock = scene.keyOfField("nativeLock", (lock + "NativeLock;").c_str());
    keys.virtualOwner = scene.callInt("virtualOwnerKey");
    const bool virtualThreads = testsupport::Jvm::majorVersion() >= 21;
    EXPECT_EQ(virtualThreads, keys.virtualOwner != 0);
    // ThreadMXBean's view of the owners.
    EXPECT_EQ(keys.key("nest-owner"), keys.reported.at("nest-blocked").lockOwnerKey);
    EXPECT_EQ(keys.outerLock, keys.reported.at("nest-blocked").lockKey);
    EXPECT_EQ(3u, std::count(keys.reported.at("triple-owner").held.begin(),
                             keys.reported.at("triple-owner").held.end(), keys.tripleLock));

    // Every other suspending dump holds the threads until each poller left its wait (or stands still in its
    // loop) before it reads them: their time runs out while the dump holds them. Whether a poller was stopped
    // in its wait is what the VM says of it while the dump holds it: suspended and waiting.
    const std::map<std::string, jthread> pollers = threadsNamed({"poll-", "park-"});
    ASSERT_EQ(7u, pollers.size());
    const auto stoppedAs = [&](jthread thread, jint wanted) {
        jint state = 0;
        return m_jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE && (state & wanted) == wanted;
    };
    std::mutex mutex;
    std::set<std::string> stoppedWaiting;
    const auto lookAtPollers = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& poller : pollers) {
            if (stoppedAs(poller.second, JVMTI_THREAD_STATE_SUSPENDED | JVMTI_THREAD_STATE_WAITING)) {
                stoppedWaiting.insert(poller.first);
            }
        }
    };
    // Just after the dump suspended a thread (it also reads the state then, one thread at a time, where the VM
    // suspends threads side by side).
    m_hooked->onCall(testsupport::HookedJvmti::kSuspended, lookAtPollers);
    m_hooked->onCall("GetThreadState", lookAtPollers);
    bool holding = false;
    int held = 0;
    m_hooked->onCall(testsupport::HookedJvmti::kStacksRead, [&] {
        lookAtPollers();
        if (!holding) {
            return;
        }
        const bool left = channeltest::waitUntil(
            [&] {
                return std::all_of(pollers.begin(), pollers.end(), [&](const auto& poller) {
                    return stoppedAs(poller.second, JVMTI_THREAD_STATE_SUSPENDED | JVMTI_THREAD_STATE_RUNNABLE);
                });
            },
            2000);
        held += left ? 1 : 0;
    });
    std::map<int32_t, int32_t> entriesSent;
    int waitsSentRunnable = 0;
    int stoppedInWait = 0;
    int stoppedOutside = 0;
    for (int i = 0; i < kDumps; ++i) {
        const bool suspending = i % 3 != 2;
        holding = suspending && i % 2 == 0;
        SCOPED_TRACE(std::string(suspending ? "suspending" : "running") + " dump " + std::to_string(i));
        // Each poller is back in its wait since the last dump let it go (one still on its way out of the wait
        // the last dump held it in would be stopped there once more, RUNNABLE).
        std::set<jthread> backInWait;
        EXPECT_TRUE(channeltest::waitUntil(
            [&] {
                for (const auto& poller : pollers) {
                    if (stoppedAs(poller.second, JVMTI_THREAD_STATE_WAITING)) {
                        backInWait.insert(poller.second);
                    }
                }
                return backInWait.size() == pollers.size();
            },
            60000));
        {
            std::lock_guard<std::mutex> lock(mutex);
            stoppedWaiting.clear();
        }
        const scenetest::Dump dump = threadDump(suspending);
        ASSERT_TRUE(dump.complete);
        std::set<int32_t> dumpedKeys;
        for (const auto& thread : dump.threads) {
            dumpedKeys.insert(thread.first);
            // The suspension's helpers are no threads of the program.
            EXPECT_NE("qvagenthelper", thread.second.name);
        }
        for (const auto& entry : keys.reported) {
            auto found = dump.threads.find(entry.second.key);
            ASSERT_NE(dump.threads.end(), found) << entry.first;
            const scenetest::DumpedThread& thread = found->second;
            const auto state = kStates.find(entry.first);
            if (state != kStates.end()) {
                EXPECT_EQ(state->second, thread.state) << entry.first;
            } else if (suspending) {
                bool waited = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    waited = stoppedWaiting.count(entry.first) != 0;
                }
                (waited ? stoppedInWait : stoppedOutside) += 1;
                const bool inWait = !thread.frames.empty() && isWaitFrame(thread.frames[0]);
                // Stopped in its wait (the VM said so while the dump held it), or in the wait's native method
                // at all (on its way in or out): never sent RUNNABLE.
                if ((waited || inWait) && thread.state == 2) {
                    ++waitsSentRunnable;
                    ADD_FAILURE() << entry.first << " sent RUNNABLE"
                                  << (waited ? ", stopped in its wait" : "") << " in "
                                  << (thread.frames.empty() ? std::string("-") : thread.frames[0]);
                }
            }
        }
        // Every record of a monitor tells the same owner, entries and notify waiters.
        std::map<int32_t, const scenetest::DumpedMonitor*> byKey;
        for (const scenetest::DumpedMonitor& monitor : dump.monitors) {
            auto known = byKey.find(monitor.key);
            if (known == byKey.end()) {
                byKey[monitor.key] = &monitor;
                continue;
            }
            EXPECT_EQ(known->second->owned, monitor.owned) << monitor.key;
            EXPECT_EQ(known->second->owner, monitor.owner) << monitor.key;
            EXPECT_EQ(known->second->entries, monitor.entries) << monitor.key;
            EXPECT_EQ(known->second->notifyWaiters, monitor.notifyWaiters) << monitor.key;
        }
        const auto record = [&](int32_t key) -> const scenetest::DumpedMonitor& {
            static const scenetest::DumpedMonitor kNone;
            auto found = byKey.find(key);
            return found != byKey.end() ? *found->second : kNone;
        };
        const auto expectOwned = [&](int32_t monitor, const std::string& owner, int32_t entries) {
            const scenetest::DumpedMonitor& m = record(monitor);
            EXPECT_TRUE(m.owned) << owner;
            EXPECT_EQ(keys.key(owner), m.owner) << owner;
            EXPECT_EQ(entries, m.entries) << owner;
            entriesSent[monitor] = m.entries;
        };
        expectOwned(keys.tripleLock, "triple-owner", 3);
        expectOwned(keys.nestedMethodsLock, "nested-methods-owner", 3);
        expectOwned(keys.outerLock, "nest-owner", 1);
        expectOwned(keys.innerLock, "nest-owner", 1);
        // Named by the VM's lock records: the thread in native code may be inside a JNI critical region.
        expectOwned(keys.nativeLock, "in-native", 2);
        EXPECT_EQ(kScenePrefix + std::string("NativeLock"), record(keys.nativeLock).className);
        EXPECT_TRUE(listed(record(keys.outerLock).waiters, keys.key("nest-blocked")));
        // The threads in Object.wait: the monitor's notify waiters, none of them among its waiters.
        const scenetest::DumpedMonitor& waited = record(keys.waitLock);
        EXPECT_EQ(kScenePrefix + std::string("WaitLock"), waited.className);
        EXPECT_FALSE(waited.owned);
        EXPECT_TRUE(waited.waiters.empty()) << testing::PrintToString(waited.waiters);
        for (int w = 0; w < 3; ++w) {
            EXPECT_TRUE(listed(waited.notifyWaiters, keys.key("waiter-" + std::to_string(w)))) << w;
        }
        if (virtualThreads) {
            // Owned by the virtual thread, which the dump has no record of.
            const scenetest::DumpedMonitor& m = record(keys.virtualLock);
            EXPECT_TRUE(m.owned);
            EXPECT_EQ(JvmtiDumpReader::kOutsideOwnerKey, m.owner);
            EXPECT_EQ(0u, dumpedKeys.count(m.owner));
            EXPECT_EQ(1, m.entries);
            EXPECT_TRUE(listed(m.waiters, keys.key("blocked-on-virtual")));
        }
        if (i == 0) {
            expectJcmdAgrees(keys, entriesSent);
        }
    }
    m_hooked->clearHooks();
    EXPECT_EQ(0, waitsSentRunnable) << "of " << stoppedInWait << " records of pollers stopped in their waits";
    EXPECT_GE(held, kDumps / 3) << "dumps that held the pollers until they left their waits";
    EXPECT_GT(stoppedInWait, 10 * stoppedOutside) << "the pollers wait most of the time";
    std::printf("[ dumps      ] %d dumps, %d of them held until the pollers left their waits; of the records of "
                "pollers the suspending dumps stopped in their waits %d of %d sent RUNNABLE (%d records of pollers "
                "stopped outside)\n",
                kDumps, held, waitsSentRunnable, stoppedInWait, stoppedOutside);
    expectJcmdAgrees(keys, entriesSent);
    EXPECT_FALSE(anySuspended());
    scenetest::dropRecords(m_jvmti, m_env);
    EXPECT_TRUE(scene.stop());
}

}  // namespace
