// The lifecycle callbacks inside the test binary's VM, driven by the test as the VM (or an attach) would
// drive them, on a JVMTI environment of the test's own: when and on which thread the agent starts, the
// per-thread records, and the agent's own starter and retransformer threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../agent/ConfigTestSupport.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaController.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "util/Log.h"

namespace {

using technology::java::JavaController;
using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::thread::JvmtiThreadData;
namespace jvmti = technology::java::jvmti;

constexpr const char* kThreads = "com/vantorell/diagnostics/agent/testing/Threads";
constexpr const char* kValues = "com/vantorell/diagnostics/agent/testing/Values";

// The agent with a VM vendor of the test's choice.
class VendorAgent : public JvmtiAgent {
public:
    const char* readVmVendor() override {
        return m_vendor.empty() ? JvmtiAgent::readVmVendor() : m_vendor.c_str();
    }
    std::string m_vendor;
};

class JvmtiLifecycleJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        void* raw = nullptr;
        ASSERT_EQ(JNI_OK, testsupport::Jvm::get().vm()->GetEnv(&raw, JVMTI_VERSION_1_0));
        m_jvmti = static_cast<jvmtiEnv*>(raw);
        m_agent.reset(new VendorAgent());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->attachEnvironment(testsupport::Jvm::get().vm(), m_jvmti);
        // No Collector: the channels the start makes keep trying a closed port until the shut-down.
        const std::string options =
            "server=127.0.0.1:1,wait=0,storage=" + m_dir.path() +
            ",loglevelcon=none,loglevelfile=none,hirestimer=os,debugJavaAgentNative=true";
        ASSERT_EQ(0,
                  m_agent->init(JvmtiAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(), options.c_str()));
        m_agent->setInstrumentationState(JvmtiAgent::kInstrumentationNoCollector);
        ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetCurrentThread(&m_main));
    }
    void TearDown() override {
        if (m_agent) {
            // The records the callbacks left in this environment go with their threads' ends.
            for (jthread thread : {m_main, m_other}) {
                if (thread != nullptr) {
                    jvmti::ThreadEnd(m_jvmti, m_env, thread);
                }
            }
            m_agent->shutdown();
            m_agent.reset();
        }
        for (jthread thread : {m_main, m_other}) {
            if (thread != nullptr) {
                m_env->DeleteLocalRef(thread);
            }
        }
        if (m_jvmti != nullptr) {
            m_jvmti->DisposeEnvironment();
        }
        testsupport::JvmTest::TearDown();
    }

    // Another live thread of the VM (the reference handler, say).
    jthread otherThread() {
        jint count = 0;
        jthread* threads = nullptr;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetAllThreads(&count, &threads));
        jthread found = nullptr;
        for (jint i = 0; i < count; ++i) {
            if (found == nullptr && !m_env->IsSameObject(threads[i], m_main)) {
                found = threads[i];
            } else {
                m_env->DeleteLocalRef(threads[i]);
            }
        }
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
        return found;
    }
    void* recordOf(jthread thread) {
        void* stored = nullptr;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetThreadLocalStorage(thread, &stored));
        return stored;
    }
    // Live Java threads of that name (Threads.countNamed).
    int countThreads(const char* name) {
        jclass threads = findClass(kThreads);
        jmethodID method = m_env->GetStaticMethodID(threads, "countNamed", "(Ljava/lang/String;)I");
        jstring text = javaString(name);
        const jint count = m_env->CallStaticIntMethod(threads, method, text);
        EXPECT_FALSE(m_env->ExceptionCheck());
        m_env->DeleteLocalRef(text);
        m_env->DeleteLocalRef(threads);
        return count;
    }
    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        return configtest::parseEntries(
            testsupport::consoleOutput(*m_agent->getLog(), util::Log::kFinest, body));
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    jvmtiEnv* m_jvmti = nullptr;
    std::unique_ptr<VendorAgent> m_agent;
    jthread m_main = nullptr;
    jthread m_other = nullptr;
};

// The VMInit thread has no record yet: the start waits for that thread's own ThreadStart; another thread's
// start only gets that thread its record. (This is how HotSpot delivers them, and how an attach replays
// them.) With a Collector registered at load the start runs on that thread itself.
TEST_F(JvmtiLifecycleJvmTest, TheStartWaitsForTheVmInitThreadsOwnThreadStart) {
    m_agent->setCollectorConnected(true);
    jvmti::VMStart(m_jvmti, m_env);
    const auto init = logged([this] { jvmti::VMInit(m_jvmti, m_env, m_main); });
    EXPECT_FALSE(m_agent->isStarted());
    // The platform's properties come from the running VM's System.getProperty.
    const std::vector<std::string> info = configtest::textsAt(init, "info");
    EXPECT_NE(std::find_if(info.begin(), info.end(),
                           [](const std::string& text) {
                               return text.find("Platform ...") == 0 &&
                                      text.find("Linux") != std::string::npos;
                           }),
              info.end());
    EXPECT_NE(nullptr, m_agent->getPendingVmInitThread());

    m_other = otherThread();
    ASSERT_NE(nullptr, m_other);
    jvmti::ThreadStart(m_jvmti, m_env, m_other);
    EXPECT_FALSE(m_agent->isStarted());
    EXPECT_NE(nullptr, recordOf(m_other));

    const auto entries = logged([this] { jvmti::ThreadStart(m_jvmti, m_env, m_main); });
    EXPECT_TRUE(m_agent->isStarted());
    EXPECT_EQ(nullptr, m_agent->getPendingVmInitThread());
    void* record = recordOf(m_main);
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(m_env->IsSameObject(static_cast<JvmtiThreadData*>(record)->getThread(), m_main));
    EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                           [](const configtest::Entry& entry) {
                               return entry.level == "debug" && entry.text.find("ThreadStart (0x") == 0;
                           }),
              entries.end());

    // Its end deletes the record.
    jvmti::ThreadEnd(m_jvmti, m_env, m_other);
    EXPECT_EQ(nullptr, recordOf(m_other));
}

// Other threads' ThreadStart read the pending VMInit thread and compare it with their own thread, while the
// VMInit thread's own start may take it at any moment: a reference read before it was taken stays valid.
TEST_F(JvmtiLifecycleJvmTest, ThePendingThreadStaysValidForAStartThatReadItBeforeItWasTaken) {
    m_agent->setCollectorConnected(true);
    jvmti::VMStart(m_jvmti, m_env);
    jvmti::VMInit(m_jvmti, m_env, m_main);
    const jobject seen = m_agent->getPendingVmInitThread();
    ASSERT_NE(nullptr, seen);
    jvmti::ThreadStart(m_jvmti, m_env, m_main);
    EXPECT_TRUE(m_agent->isStarted());
    EXPECT_EQ(nullptr, m_agent->getPendingVmInitThread());
    // What the other thread's start then does with the reference it read.
    EXPECT_EQ(JNIGlobalRefType, m_env->GetObjectRefType(seen));
    EXPECT_TRUE(m_env->IsSameObject(seen, m_main));
}

// On a BEA VM, and when the VMInit thread has its record already, the agent starts inside VMInit.
TEST_F(JvmtiLifecycleJvmTest, ABeaVmStartsTheAgentInsideVmInit) {
    m_agent->m_vendor = JvmtiAgent::kBeaVendor;
    jvmti::VMInit(m_jvmti, m_env, m_main);
    EXPECT_TRUE(m_agent->isStarted());
    EXPECT_EQ(nullptr, m_agent->getPendingVmInitThread());
}

// A record stored before the thread's start event (a start replayed at an attach after the VM's own) is kept,
// not replaced.
TEST_F(JvmtiLifecycleJvmTest, ARecordMadeBeforeTheThreadsStartIsKept) {
    JvmtiThreadData* early = new JvmtiThreadData(m_agent.get(), m_main, m_jvmti, m_env, 7);
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->SetThreadLocalStorage(m_main, early));
    jvmti::ThreadStart(m_jvmti, m_env, m_main);
    EXPECT_EQ(early, recordOf(m_main));
    EXPECT_EQ(7, early->getStartTicks());

    // A renamed thread's record is read again at its next use.
    jvmti::invalidateThreadInfo(m_env, m_main);
    EXPECT_TRUE(early->isStale());
    early->loadThreadInfo();
    EXPECT_FALSE(early->isStale());
    EXPECT_STREQ("main", early->getName());
    EXPECT_STREQ("main", early->getGroupName());
}

// On a FUJITSU VM the agent starts on its own thread "qvagentstarter", which detaches from the VM when done
// and is joined by Agent_OnUnload.
TEST_F(JvmtiLifecycleJvmTest, AFujitsuVmStartsTheAgentOnTheStarterThread) {
    m_agent->m_vendor = JvmtiAgent::kFujitsuVendor;
    jvmti::VMInit(m_jvmti, m_env, m_main);
    const auto entries = logged([this] {
        jvmti::ThreadStart(m_jvmti, m_env, m_main);
        JvmtiAgent::onUnload();
    });
    EXPECT_TRUE(m_agent->isStarted());
    EXPECT_EQ(0, countThreads(JvmtiAgent::kStarterThreadName));
    const std::vector<std::string> debug = configtest::textsAt(entries, "debug");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Successfully attached qvagentstarter thread !"),
              debug.end());
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Agent_OnUnload"), debug.end());
}

// Without a Collector at load the VMInit thread's ThreadStart only starts the starter thread, which starts the
// agent beside the program and detaches; the VM's death then shuts down what it started.
TEST_F(JvmtiLifecycleJvmTest, WithoutACollectorTheAgentStartsOnTheStarterThread) {
    ASSERT_FALSE(m_agent->isCollectorConnected());
    jvmti::VMInit(m_jvmti, m_env, m_main);
    const auto entries = logged([this] {
        jvmti::ThreadStart(m_jvmti, m_env, m_main);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_agent->isStarted() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(m_agent->isStarted());
        jvmti::VMDeath(m_jvmti, m_env);
    });
    EXPECT_EQ(0, countThreads(JvmtiAgent::kStarterThreadName));
    EXPECT_EQ(0, countThreads(JavaController::kControllerThreadName));
    const std::vector<std::string> debug = configtest::textsAt(entries, "debug");
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Successfully attached qvagentstarter thread !"),
              debug.end());
    const std::vector<std::string> info = configtest::textsAt(entries, "info");
    EXPECT_NE(std::find(info.begin(), info.end(), "Shutting down Controller"), info.end());
}

// A VM that dies as soon as its main thread started (a program that ends at once) may meet the starter thread
// before or during the start: its death waits for it, and no thread of the agent is left.
TEST_F(JvmtiLifecycleJvmTest, AVmThatDiesAtOnceLeavesNoStarterNorAgentThread) {
    jvmti::VMInit(m_jvmti, m_env, m_main);
    jvmti::ThreadStart(m_jvmti, m_env, m_main);
    jvmti::VMDeath(m_jvmti, m_env);
    EXPECT_TRUE(m_agent->isShuttingDown());
    EXPECT_EQ(0, countThreads(JvmtiAgent::kStarterThreadName));
    EXPECT_EQ(0, countThreads(JavaController::kControllerThreadName));
}

// The retransformer sends the classes loaded before the agent existed through the class-load hook and puts
// back the tags it overwrote; it detaches before it ends.
TEST_F(JvmtiLifecycleJvmTest, TheRetransformerRestoresTheTagsAndDetaches) {
    jvmtiCapabilities capabilities = {};
    capabilities.can_tag_objects = 1;
    capabilities.can_retransform_classes = 1;
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->AddCapabilities(&capabilities));
    jclass values = findClass(kValues);
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->SetTag(values, 5));

    const auto entries = logged([this] {
        ASSERT_TRUE(m_agent->startRetransformer());
        m_agent->joinAgentThreads(JvmtiAgent::kThreadJoinWait);
    });
    const std::vector<std::string> info = configtest::textsAt(entries, "info");
    const auto about = std::find_if(info.begin(), info.end(), [](const std::string& text) {
        return text.find("About to retransform ") == 0;
    });
    ASSERT_NE(info.end(), about);
    const std::string count = about->substr(std::string("About to retransform ").size());
    EXPECT_NE(std::find(info.begin(), info.end(), "Successfully transformed " + count), info.end()) << count;
    EXPECT_NE("0 classes.", count);
    jlong tag = 0;
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetTag(values, &tag));
    EXPECT_EQ(5, tag);
    EXPECT_EQ(0, countThreads(JvmtiAgent::kRetransformerThreadName));
    m_env->DeleteLocalRef(values);
}

}  // namespace
