// The Java agent's state and the JNI cache, without a virtual machine (all builds); the JVM tests exercise
// the same against a real VM.

#include "technology/java/JavaAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JniCache.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/ReadWriteLock.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JniCache;

// Builds a fresh agent for each test and silences its console. The members are destroyed in
// reverse order, so the agent ends before the trust store, and the trust store before the
// directory it was made from.
class JavaAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::unique_ptr<JavaAgent> m_agent;
};

TEST_F(JavaAgentTest, IsTheProcessWideJavaAgentWhileItLives) {
    EXPECT_EQ(m_agent.get(), JavaAgent::getInstance());
    EXPECT_EQ(JavaAgent::kJavaAgent, m_agent->getAgentType());
    EXPECT_EQ(JavaAgent::kInterfaceUnknown, m_agent->getInterfaceKind());
    EXPECT_EQ(JavaAgent::kJavaVersion14, m_agent->getJavaVersionClass());
    EXPECT_FALSE(m_agent->areAgentClassesDefined());
    EXPECT_FALSE(m_agent->isShuttingDown());
    EXPECT_TRUE(m_agent->cleanupUnloadedMethods());
    // Ending the agent must also clear the process-wide pointer, or getInstance() would hand out a
    // dangling one.
    m_agent.reset();
    EXPECT_EQ(nullptr, JavaAgent::getInstance());
}

// The fixture's agent is the older one here. Constructing a second agent moves the pointer to it,
// so the older agent's end may clear the pointer only if it still refers to itself.
TEST_F(JavaAgentTest, ANewerAgentKeepsThePointerWhenAnOlderOneEnds) {
    std::unique_ptr<JavaAgent> newer = std::make_unique<JavaAgent>();
    newer->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(newer.get(), JavaAgent::getInstance());
    m_agent.reset();
    EXPECT_EQ(newer.get(), JavaAgent::getInstance());
    newer.reset();
    EXPECT_EQ(nullptr, JavaAgent::getInstance());
}

// Three loads and one unload: the current count is 3 - 1 = 2, while the total stays at 3 because
// an unload does not lower it.
TEST_F(JavaAgentTest, CountsClassLoadsAndUnloads) {
    m_agent->countClassLoad();
    m_agent->countClassLoad();
    m_agent->countClassLoad();
    m_agent->countClassUnload();
    EXPECT_EQ(2, m_agent->getLoadedClassCount());
    EXPECT_EQ(3, m_agent->getTotalLoadedClassCount());
    EXPECT_EQ(1, m_agent->getUnloadedClassCount());
}

TEST_F(JavaAgentTest, KnowsItsOwnMethodIds) {
    int methods[3];
    // Just the addresses matter. Element 1 lies between two registered ids and must still be
    // unknown, and registering element 2 twice must do no harm.
    const auto id = [&](int i) { return reinterpret_cast<jmethodID>(&methods[i]); };
    m_agent->addAgentMethodId(id(0));
    m_agent->addAgentMethodId(id(2));
    m_agent->addAgentMethodId(id(2));
    EXPECT_TRUE(m_agent->isAgentMethodId(id(0)));
    EXPECT_FALSE(m_agent->isAgentMethodId(id(1)));
    EXPECT_TRUE(m_agent->isAgentMethodId(id(2)));
}

TEST_F(JavaAgentTest, TheThreadLockWorksOnceMade) {
    // Before the locks exist the lock operations do nothing.
    m_agent->lockThreads();
    m_agent->unlockThreads();
    EXPECT_EQ(nullptr, m_agent->getThreadLock());
    m_agent->createLocks();
    ASSERT_NE(nullptr, m_agent->getThreadLock());
    ASSERT_NE(nullptr, m_agent->getAgentDataLock());
    util::ReadWriteLock* made = m_agent->getThreadLock();
    // A second call must keep the existing lock, since a thread may already hold it; a replacement
    // would let two holders in.
    m_agent->createLocks();
    EXPECT_EQ(made, m_agent->getThreadLock());

    // Two shared holds at once, even from one thread. Each needs its own unlock, otherwise the
    // exclusive lock that follows would never be granted.
    m_agent->readLockThreads();
    m_agent->readLockThreads();
    m_agent->unlockThreads();
    m_agent->unlockThreads();
    m_agent->lockThreads();
    std::atomic<bool> readerIn{false};
    std::thread reader([&] {
        m_agent->readLockThreads();
        readerIn = true;
        m_agent->unlockThreads();
    });
    // The reader can only get in once the dump's exclusive hold ends.
    EXPECT_FALSE(readerIn.load());
    // Must come before the join: the reader waits for this release, so joining first would hang.
    m_agent->unlockThreads();
    reader.join();
    EXPECT_TRUE(readerIn.load());
}

TEST_F(JavaAgentTest, WithoutAVirtualMachineThereIsNoJniEnv) {
    // The console level is opened up just for the capture, so that the severe message gets
    // through, and is closed again afterwards.
    m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
    JNIEnv* slot = nullptr;
    JNIEnv* env = nullptr;
    const auto entries = configtest::capture([&] { env = m_agent->getJniEnv(&slot); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(nullptr, env);
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(std::vector<std::string>{"Unable to get the JNI Env. Return value was: -1"},
              configtest::textsAt(entries, "severe"));
    // A filled slot is the answer without asking the VM.
    JNIEnv other;
    JNIEnv* filled = &other;
    EXPECT_EQ(&other, m_agent->getJniEnv(&filled));
}

// The counters add 4 * 20000 = 80000 while another thread keeps taking. If a take read the count
// and zeroed it in two steps, counts arriving in between would vanish and the sum would fall
// short.
TEST_F(JavaAgentTest, TakingTheOutOfMemoryCountLosesNoCountOfOtherThreads) {
    constexpr int kThreads = 4;
    constexpr int kCounts = 20000;
    std::atomic<int64_t> taken{0};
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done.load()) {
            taken += m_agent->takeOutOfMemoryCount();
        }
    });
    std::vector<std::thread> counters;
    for (int t = 0; t < kThreads; ++t) {
        counters.emplace_back([&] {
            for (int i = 0; i < kCounts; ++i) {
                m_agent->countOutOfMemory();
            }
        });
    }
    for (std::thread& counter : counters) {
        counter.join();
    }
    done = true;
    taker.join();
    // The taker may have stopped before the last counts came in, so one more take collects the
    // rest once all threads are joined.
    taken += m_agent->takeOutOfMemoryCount();
    EXPECT_EQ(int64_t{kThreads} * kCounts, taken.load());
    EXPECT_EQ(0, m_agent->takeOutOfMemoryCount());
}

// A JNI function table with only the global reference functions, counting what they are asked.
std::atomic<int> g_globalsMade{0};
std::atomic<int> g_globalsDeleted{0};
// Source of made-up handles: 0x1000, 0x1010, 0x1020 and so on, so no two references are equal and
// none is null.
std::atomic<intptr_t> g_nextGlobal{0x1000};

jobject JNICALL fakeNewGlobalRef(JNIEnv*, jobject) {
    g_globalsMade++;
    return reinterpret_cast<jobject>(g_nextGlobal.fetch_add(16));
}

void JNICALL fakeDeleteGlobalRef(JNIEnv*, jobject) {
    g_globalsDeleted++;
}

TEST(JniCacheTest, AClassRacedForIsPublishedOnceAndTheLosersReferencesAreDeleted) {
    // All other entries stay null, so a publish that used a further JNI function would crash here
    // instead of passing unnoticed.
    JNINativeInterface_ table = {};
    table.NewGlobalRef = &fakeNewGlobalRef;
    table.DeleteGlobalRef = &fakeDeleteGlobalRef;
    JNIEnv env;
    env.functions = &table;
    JniCache cache;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<jclass> seen(kThreads);
    std::vector<std::thread> threads;
    int localClass = 0;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready++;
            // Holds every thread until all eight have started, so that the publish calls overlap
            // as far as possible.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            // The vector already has its full size and each thread writes its own element, so no
            // lock is needed.
            seen[t] = cache.throwableClass().publish(&env, reinterpret_cast<jclass>(&localClass));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_NE(nullptr, cache.throwableClass().get());
    for (jclass published : seen) {
        EXPECT_EQ(cache.throwableClass().get(), published);
    }
    // How many threads make a reference depends on timing, so the difference is checked: with 3
    // made, 2 must have been deleted.
    EXPECT_EQ(1, g_globalsMade.load() - g_globalsDeleted.load())
        << "every reference but the stored one is deleted";
    // Once stored, nothing more is made; a null class makes nothing either.
    const int made = g_globalsMade.load();
    EXPECT_EQ(cache.throwableClass().get(),
              cache.throwableClass().publish(&env, reinterpret_cast<jclass>(&localClass)));
    EXPECT_EQ(nullptr, cache.stackTraceElementClass().publish(&env, nullptr));
    EXPECT_EQ(made, g_globalsMade.load());
}

}  // namespace
