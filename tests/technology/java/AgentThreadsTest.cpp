// The agent's attaches and detaches and the listings of the VM's threads keep out of each other's way, each
// within its bound, on a VM whose attach the test holds.

#include "technology/java/AgentThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/FakeJni.h"
#include "support/FakeJvmti.h"
#include "support/ForwardingJavaVm.h"

namespace {

using technology::java::AgentThreads;
using testsupport::FakeJni;
using testsupport::FakeJvmti;

// The VM as the agent sees it: FakeJni's, but an attach waits while the test holds attaches.
struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    int held = 0;
    // Attaches that reached the VM.
    int attaches = 0;
};
Held g_held;

testsupport::ForwardingJavaVm g_vm([](JavaVM* real, void** env, void* args) {
    {
        std::unique_lock<std::mutex> lock(g_held.mutex);
        ++g_held.attaches;
        ++g_held.held;
        g_held.changed.notify_all();
        g_held.changed.wait_for(lock, std::chrono::seconds(30), [] { return !g_held.holding; });
        --g_held.held;
    }
    return real->AttachCurrentThreadAsDaemon(env, args);
});

class AgentThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_vm.setReal(m_jni.vm());
        g_held.holding = false;
        g_held.held = 0;
        g_held.attaches = 0;
    }
    void TearDown() override {
        release();
        AgentThreads::setAttachWait(std::chrono::milliseconds(AgentThreads::kAttachWaitMillis));
    }

    void hold() {
        std::lock_guard<std::mutex> lock(g_held.mutex);
        g_held.holding = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(g_held.mutex);
        g_held.holding = false;
        g_held.changed.notify_all();
    }
    // Whether condition (read under the held VM's lock) came true within 30 s.
    static bool waitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(g_held.mutex);
                if (condition()) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A thread of the agent that attaches, then detaches once told to.
    std::thread agentThread(bool& detach) {
        return std::thread([&detach] {
            JavaVMAttachArgs args{JNI_VERSION_1_4, const_cast<char*>("qvagenthelper"), nullptr};
            JNIEnv* env = nullptr;
            if (AgentThreads::attach(g_vm.vm(), &args, &env) != JNI_OK) {
                ADD_FAILURE() << "no attach";
                return;
            }
            std::unique_lock<std::mutex> lock(g_held.mutex);
            g_held.changed.wait(lock, [&] { return detach; });
            lock.unlock();
            AgentThreads::detach(g_vm.vm(), env);
        });
    }
    void letDetach(bool& detach) {
        std::lock_guard<std::mutex> lock(g_held.mutex);
        detach = true;
        g_held.changed.notify_all();
    }

    FakeJvmti m_jvmti;
    FakeJni m_jni{m_jvmti};
};

// A listing waits for an attach under way and begins once it ended; an attach that comes while a listing is
// held waits for the listing's end, and the listing stays intact.
TEST_F(AgentThreadsTest, ListingsAndAttachesWaitForEachOther) {
    hold();
    bool detach = false;
    std::thread first = agentThread(detach);
    EXPECT_TRUE(waitFor([] { return g_held.held == 1; }));
    std::thread releaser([this] {
        // The listing waits meanwhile: it cannot begin before the attach is let go.
        waitFor([] { return AgentThreads::listingsWaiting() == 1; });
        release();
    });
    bool detachSecond = false;
    std::thread second;
    {
        const AgentThreads::Listing listing(m_jni.env(), nullptr, std::chrono::seconds(30));
        releaser.join();
        EXPECT_TRUE(listing.held());
        EXPECT_EQ(0, g_held.held) << "the attach ended first";
        second = agentThread(detachSecond);
        EXPECT_TRUE(waitFor([] { return AgentThreads::attachesWaiting() == 1; })) << "the next attach waits";
        EXPECT_EQ(1, g_held.attaches) << "it has not reached the VM";
        EXPECT_TRUE(listing.intact());
    }
    // The listing ended: the second attach goes on.
    EXPECT_TRUE(waitFor([] { return g_held.attaches == 2; }));
    letDetach(detachSecond);
    second.join();
    letDetach(detach);
    first.join();
    EXPECT_TRUE(waitFor([this] { return m_jni.detachments() == 2; }));
}

// The waits have bounds: a listing that cannot begin in time is not held and tells how many attaches were
// under way; an attach that waited for a listing in vain goes on and leaves the listing not intact.
TEST_F(AgentThreadsTest, AWaitThatRunsOutLeavesTheListingNotHeldOrNotIntact) {
    hold();
    bool detach = false;
    std::thread first = agentThread(detach);
    EXPECT_TRUE(waitFor([] { return g_held.held == 1; }));
    {
        const AgentThreads::Listing listing(m_jni.env(), nullptr, std::chrono::milliseconds(20));
        EXPECT_FALSE(listing.held());
        EXPECT_EQ(1, listing.underWay());
        EXPECT_FALSE(listing.intact());
        EXPECT_FALSE(listing.isAgentThread(m_jvmti.addThread("any", nullptr)));
    }
    release();
    AgentThreads::setAttachWait(std::chrono::milliseconds(20));
    {
        const AgentThreads::Listing listing(m_jni.env(), nullptr, std::chrono::seconds(30));
        EXPECT_TRUE(listing.held());
        bool detachSecond = false;
        std::thread second = agentThread(detachSecond);
        EXPECT_TRUE(waitFor([] { return g_held.attaches == 2; })) << "the attach went on";
        EXPECT_FALSE(listing.intact());
        letDetach(detachSecond);
        second.join();
    }
    letDetach(detach);
    first.join();
}

}  // namespace
