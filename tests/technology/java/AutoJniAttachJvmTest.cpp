/*
 * Attaches native threads to a running Java VM through AutoJniAttach, lets them call Java methods,
 * and then looks from the test's own thread at what the detach left behind. That own thread is
 * attached already, so a fresh attach needs a new std::thread, while one test uses the existing
 * attachment on purpose. Results come back in captured locals, which the test reads after the join
 * or under a mutex. A JNIEnv belongs to one thread, so workers use the one from their guard and
 * checks afterwards use m_env. Objects that cross threads travel as global references.
 */
#include "technology/java/AutoJniAttach.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "JavaAgentJvmTestSupport.h"
#include "technology/java/AgentThreads.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "util/Exceptions.h"

namespace {

using technology::java::AutoJniAttach;
using technology::java::AutoJniLocalRef;
using technology::java::AutoJniString;
using technology::java::JniUtil;
using JniException = technology::java::JniExceptionHelper::JniException;

// Both helpers work with m_env, so they may be called on the test's thread only, not from a
// worker.
class AutoJniAttachJvmTest : public javatest::JavaAgentJvmTest {
protected:
    // Threads.countNamed(name) on the test's thread.
    jint liveThreadsNamed(const char* name) {
        jstring text = javaString(name);
        const jint count = JniUtil::callStaticMethod(m_agent.get(), m_env, javatest::kThreads, "countNamed",
                                                     "(Ljava/lang/String;)I", 'i', text)
                               .i;
        // The test's thread stays attached, so this reference would otherwise live on after the
        // helper returns.
        m_env->DeleteLocalRef(text);
        return count;
    }

    // A new thread group (a global reference the caller deletes).
    jobject newThreadGroup(const char* name) {
        jclass type = findClass("java/lang/ThreadGroup");
        jstring text = javaString(name);
        jobject group =
            m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "(Ljava/lang/String;)V"), text);
        EXPECT_FALSE(m_env->ExceptionCheck());
        // A local reference is valid only in the thread that created it. The group is handed to a
        // worker, hence the global one.
        jobject global = m_env->NewGlobalRef(group);
        m_env->DeleteLocalRef(group);
        m_env->DeleteLocalRef(text);
        m_env->DeleteLocalRef(type);
        return global;
    }
};

// An agent thread attaches, calls into Java a thousand times (objects back, Java exceptions rendered with
// their stacks, strings through the guards) and detaches: its local references do not grow (-Xcheck:jni
// would report it) and no Java thread is left behind.
TEST_F(AutoJniAttachJvmTest, AnAgentThreadCallsIntoJavaAThousandTimesWithoutGrowthOrGhost) {
    constexpr int kCalls = 1000;
    jobject group = newThreadGroup("vantorell");
    technology::java::JavaAgent* agent = m_agent.get();
    std::atomic<int> calls{0};
    std::atomic<int> exceptions{0};
    std::string failure;
    std::string groupName;
    bool daemon = false;
    jint whileAttached = -1;
    std::thread thread([&] {
        try {
            // Declared first, the attach guard is destroyed last, after the string and reference
            // guards below, which still need its env to release what they hold.
            AutoJniAttach attach(testsupport::Jvm::get().vm(), "qvtest-agent", group);
            JNIEnv* env = attach.getEnv();
            // The name guard ends when the lambda returns, but an object in the returned value is
            // a local reference of its own, which the caller has to release.
            const auto threadsCall = [&](const char* method, const char* signature, int letter) {
                AutoJniString name(agent, env, "qvtest-agent");
                return JniUtil::callStaticMethod(agent, env, javatest::kThreads, method, signature, letter,
                                                 name.getJavaString());
            };
            whileAttached = threadsCall("countNamed", "(Ljava/lang/String;)I", 'i').i;
            daemon = threadsCall("isDaemon", "(Ljava/lang/String;)Z", 'z').z == JNI_TRUE;
            AutoJniLocalRef<jstring> groupText(
                env, static_cast<jstring>(
                         threadsCall("groupOf", "(Ljava/lang/String;)Ljava/lang/String;", 'l').l));
            // The characters belong to the temporary guard, which lives to the end of this
            // statement. Assigning to a std::string copies them in time.
            groupName = AutoJniString(agent, env, groupText.get()).getText();
            for (int i = 0; i < kCalls; ++i) {
                AutoJniString first(agent, env, "pass ");
                AutoJniString second(agent, env, std::to_string(i).c_str());
                // True for i = 9, 19, ... 999, which is 100 of the 1000 passes. Those passes go on
                // to the join below, so calls still reaches 1000.
                if (i % 10 == 9) {
                    try {
                        JniUtil::callStaticMethod(agent, env, javatest::kValues, "fail",
                                                  "(Ljava/lang/String;)V", 'v', first.getJavaString());
                    } catch (const JniException&) {
                        exceptions++;
                    }
                    // Throws if the failed call left its Java exception pending. That would leave
                    // the loop for the outer catch and show up in failure.
                    technology::java::JniExceptionHelper::throwIfPending(agent, env, true);
                }
                AutoJniLocalRef<jstring> joined(
                    env, static_cast<jstring>(JniUtil::callStaticMethod(
                                                  agent, env, javatest::kValues, "join",
                                                  "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
                                                  'l', first.getJavaString(), second.getJavaString())
                                                  .l));
                // Declared after joined, so this guard ends first, while the string it reads is
                // still referenced.
                AutoJniString result(agent, env, joined.get());
                if (std::string(result.getText()) == "pass " + std::to_string(i)) {
                    calls++;
                }
            }
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the process through
            // std::terminate, so its text is kept for the test's thread to check.
            failure = e.what();
        }
    });
    // The strings, the bool and whileAttached are not atomic. The join is what makes reading them
    // below well defined.
    thread.join();
    EXPECT_EQ("", failure);
    EXPECT_EQ(kCalls, calls.load());
    EXPECT_EQ(kCalls / 10, exceptions.load());
    EXPECT_EQ(1, whileAttached);
    EXPECT_TRUE(daemon);
    EXPECT_EQ("vantorell", groupName);
    EXPECT_EQ(0, liveThreadsNamed("qvtest-agent")) << "the detached thread left a Java thread behind";
    m_env->DeleteGlobalRef(group);
}

TEST_F(AutoJniAttachJvmTest, AThreadAttachedAlreadyKeepsItsAttachment) {
    {
        // The guard finds this thread attached and must leave it so when it ends. A detach here
        // would take m_env away from the rest of the fixture, which the check after the block
        // rules out.
        AutoJniAttach attach(testsupport::Jvm::get().vm(), "ignored");
        EXPECT_FALSE(attach.hasAttached());
        EXPECT_EQ(m_env, attach.getEnv());
    }
    EXPECT_EQ(m_env, testsupport::Jvm::get().currentEnv());
    EXPECT_THROW(AutoJniAttach(nullptr, "no vm"), util::NullPointerException);
}

TEST_F(AutoJniAttachJvmTest, AJavaExceptionStillPendingAtTheEndIsClearedBeforeTheDetach) {
    // The result is dropped on purpose: only the output taken after the thread has ended is
    // searched.
    takeJvmOutput();
    std::thread([&] {
        AutoJniAttach attach(testsupport::Jvm::get().vm(), "qvtest-pending");
        JNIEnv* env = attach.getEnv();
        jclass type = env->FindClass("java/lang/IllegalStateException");
        // ThrowNew only marks the exception as pending and native code runs on. DeleteLocalRef is
        // among the few JNI calls allowed in that state.
        env->ThrowNew(type, "left at the end");
        env->DeleteLocalRef(type);
    }).join();
    EXPECT_EQ(0, liveThreadsNamed("qvtest-pending"));
    EXPECT_EQ(std::string::npos, takeJvmOutput().find("left at the end")) << "nothing reported as uncaught";
}

// The agent knows the threads it attached by their Thread objects, whatever the VM shows of them: a listing
// tells an attached agent thread from the caller and from a thread that attached without the agent, and no
// longer once it detached.
TEST_F(AutoJniAttachJvmTest, AListingKnowsTheAgentsAttachedThreadsByIdentity) {
    using technology::java::AgentThreads;
    std::mutex mutex;
    std::condition_variable changed;
    jobject agentThread = nullptr;
    bool recorded = false;
    bool detach = false;
    std::thread worker([&] {
        AutoJniAttach attachment(m_agent->getJavaVM(), "identity-probe");
        JNIEnv* env = attachment.getEnv();
        // The result is a global reference, which lets the test's thread use it and obliges the
        // test to delete it.
        jobject self = AgentThreads::currentThread(env);
        EXPECT_NE(nullptr, self);
        std::unique_lock<std::mutex> lock(mutex);
        agentThread = self;
        recorded = true;
        changed.notify_all();
        // Waiting here keeps the thread attached while the test lists. The lock was taken after
        // the attachment was made, so the mutex is free again before the detach begins.
        changed.wait(lock, [&] { return detach; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The worker waits for the end of the test below, whatever it finds.
        changed.wait(lock, [&] { return recorded; });
    }
    jobject self = AgentThreads::currentThread(m_env);
    EXPECT_NE(nullptr, self);
    {
        // The listing ends with this block, before the worker is told to detach, because listings
        // and the agent's detaches keep out of each other's way.
        const AgentThreads::Listing listing(m_env, nullptr, std::chrono::seconds(10));
        EXPECT_TRUE(listing.held());
        EXPECT_TRUE(listing.isAgentThread(agentThread));
        EXPECT_FALSE(listing.isAgentThread(self)) << "attached without the agent";
        EXPECT_TRUE(listing.intact());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        detach = true;
        changed.notify_all();
    }
    worker.join();
    {
        // The worker has ended, but the global reference still keeps its Thread object alive, so
        // the same object can be asked about again.
        const AgentThreads::Listing listing(m_env, nullptr, std::chrono::seconds(10));
        EXPECT_FALSE(listing.isAgentThread(agentThread)) << "detached";
    }
    m_env->DeleteGlobalRef(agentThread);
    m_env->DeleteGlobalRef(self);
}

}  // namespace
