// The Java metrics timer inside a real VM: its attachment, its passes over the Java tasks and its end.

#include "technology/java/JavaEventSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ChannelTestSupport.h"
#include "JavaAgentJvmTestSupport.h"
#include "support/JvmRecorder.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaTask.h"
#include "technology/java/JniUtil.h"
#include "technology/java/MetricsTask.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JavaEventSender;
using technology::java::JavaTask;
using technology::java::JniUtil;
using technology::java::MetricsTask;

// Counts its passes and the JNIEnv it found attached on each; notes when it was asked to let go of the VM.
class CountingTask : public JavaTask {
public:
    CountingTask(JavaAgent* agent, std::atomic<int>& runs, std::atomic<int>& attachedRuns,
                 std::atomic<int>& releases)
        : m_agent(agent), m_runs(runs), m_attachedRuns(attachedRuns), m_releases(releases) {}
    int32_t run(apr_thread_t*, agent::communication::EventSender*) override {
        void* env = nullptr;
        if (m_agent->getJavaVM()->GetEnv(&env, JNI_VERSION_1_4) == JNI_OK && env != nullptr) {
            m_attachedRuns.fetch_add(1);
        }
        m_runs.fetch_add(1);
        return 0;
    }
    void releaseJavaReferences(JNIEnv* env) override {
        if (env != nullptr) {
            m_releases.fetch_add(1);
        }
    }

private:
    JavaAgent* m_agent;
    std::atomic<int>& m_runs;
    std::atomic<int>& m_attachedRuns;
    std::atomic<int>& m_releases;
};

class JavaEventSenderJvmTest : public javatest::JavaAgentJvmTest {
protected:
    void SetUp() override {
        javatest::JavaAgentJvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string options =
            "storage=" + m_dir.path() + ",loglevelcon=none,loglevelfile=none,hirestimer=os";
        ASSERT_EQ(0,
                  m_agent->init(JavaAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(), options.c_str()));
        // The agent owns the group's reference from now on.
        m_group = newThreadGroup("vantorell");
        m_agent->setThreadGroup(m_group);
    }
    void TearDown() override {
        m_agent.reset();
        javatest::JavaAgentJvmTest::TearDown();
    }

    jobject newThreadGroup(const char* name) {
        jclass type = findClass("java/lang/ThreadGroup");
        jstring text = javaString(name);
        jobject group =
            m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "(Ljava/lang/String;)V"), text);
        jobject global = m_env->NewGlobalRef(group);
        m_env->DeleteLocalRef(group);
        m_env->DeleteLocalRef(text);
        m_env->DeleteLocalRef(type);
        return global;
    }

    // A static method of the Threads test class taking a thread name.
    jvalue threads(const char* method, const char* signature, int letter) {
        technology::java::AutoJniString name(m_agent.get(), m_env, JavaEventSender::kMetricsTimerThreadName);
        return JniUtil::callStaticMethod(m_agent.get(), m_env, javatest::kThreads, method, signature, letter,
                                         name.getJavaString());
    }
    std::string metricsTimerGroup() {
        jstring group =
            static_cast<jstring>(threads("groupOf", "(Ljava/lang/String;)Ljava/lang/String;", 'l').l);
        std::string name = text(group);
        m_env->DeleteLocalRef(group);
        return name;
    }
    jint activeCount(jobject group) {
        return JniUtil::callMethod(m_agent.get(), m_env, group, "activeCount", "()I", 'i').i;
    }

    jobject m_group = nullptr;
};

// Ticks rung before the metrics timer waits are not lost: each gives one pass. The timer is a daemon of the
// agent's thread group while it runs, marks itself introspecting once, pulls the Java side's events on every
// pass, and leaves no Java thread behind when it ends.
TEST_F(JavaEventSenderJvmTest, RunsOnePassPerTickAttachedToTheAgentsGroupAndLeavesNoThread) {
    m_agent->setAgentClassesDefined(true);
    std::atomic<int> runs{0};
    std::atomic<int> attachedRuns{0};
    std::atomic<int> releases{0};
    {
        JavaEventSender sender(m_agent.get(), m_agent->getConfiguration());
        sender.addJavaTask(new MetricsTask(m_agent.get()));
        sender.addJavaTask(new CountingTask(m_agent.get(), runs, attachedRuns, releases));
        sender.onTimerThreadStart();
        for (int i = 0; i < 3; ++i) {
            sender.onTimerTick();
        }
        ASSERT_TRUE(channeltest::waitUntil([&] { return sender.getJavaPassCount() == 3; }));
        EXPECT_EQ(1, threads("countNamed", "(Ljava/lang/String;)I", 'i').i);
        EXPECT_EQ(JNI_TRUE, threads("isDaemon", "(Ljava/lang/String;)Z", 'z').z);
        EXPECT_EQ("vantorell", metricsTimerGroup());
        EXPECT_EQ(1, activeCount(m_group));
        sender.onTimerThreadExit();
        EXPECT_EQ(0, threads("countNamed", "(Ljava/lang/String;)I", 'i').i);
        EXPECT_EQ(0, activeCount(m_group));
        EXPECT_EQ(3u, sender.getJavaPassCount());
    }
    EXPECT_EQ(3, runs.load());
    EXPECT_EQ(3, attachedRuns.load());
    EXPECT_EQ(1, releases.load());
    const std::vector<std::string> expected = {
        "Agent.setCurrentThreadIntrospecting() @ qvmetricstimer",
        "EventSender.addEvents() @ qvmetricstimer",
        "EventSender.addEvents() @ qvmetricstimer",
        "EventSender.addEvents() @ qvmetricstimer",
    };
    EXPECT_EQ(expected, testsupport::JvmRecorder::drainWithThreads(m_env));
}

// Without the agent's classes the timer still runs its passes, but never calls into the Java side; a task
// added while it runs is run from the next pass on; a Java exception of addEvents is cleared and the next
// pass calls again.
TEST_F(JavaEventSenderJvmTest, RunsWithoutTheJavaSideAndTakesTasksAddedWhileRunning) {
    std::atomic<int> runs{0};
    std::atomic<int> attachedRuns{0};
    std::atomic<int> releases{0};
    JavaEventSender sender(m_agent.get(), m_agent->getConfiguration());
    sender.onTimerThreadStart();
    sender.onTimerTick();
    ASSERT_TRUE(channeltest::waitUntil([&] { return sender.getJavaPassCount() == 1; }));
    EXPECT_TRUE(testsupport::JvmRecorder::drain(m_env).empty());

    testsupport::JvmRecorder::throwOn(m_env, "EventSender.addEvents", "java.lang.IllegalStateException",
                                      "busy");
    sender.addJavaTask(new MetricsTask(m_agent.get()));
    sender.addJavaTask(new CountingTask(m_agent.get(), runs, attachedRuns, releases));
    sender.onTimerTick();
    sender.onTimerTick();
    ASSERT_TRUE(channeltest::waitUntil([&] { return sender.getJavaPassCount() == 3; }));
    sender.onTimerThreadExit();
    EXPECT_EQ(2, runs.load());
    const std::vector<std::string> expected = {"EventSender.addEvents()", "EventSender.addEvents()"};
    EXPECT_EQ(expected, testsupport::JvmRecorder::drain(m_env));
    EXPECT_EQ(0, threads("countNamed", "(Ljava/lang/String;)I", 'i').i);
}

}  // namespace
