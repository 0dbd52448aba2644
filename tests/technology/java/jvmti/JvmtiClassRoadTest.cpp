// The JVMTI agent's class road on the fake JVMTI environment and the fake Collector over loopback (all
// builds): what the class-load hook hands the VM and gives back when a transformation does not complete,
// ObjectFree's queue of freed classes (no lock, overflow counted and reported), and the redefinition
// capability that the VM may not grant.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../agent/ConfigTestSupport.h"
#include "JvmtiFakeAgentSupport.h"
#include "support/ClassFileBuilder.h"
#include "support/FakeCollector.h"
#include "support/FakeJvmti.h"
#include "support/InstrumentationPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "technology/shared/LoadedClasses.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/Mutex.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::makeObjectTag;
using testsupport::FakeJvmti;

constexpr uint32_t kQueueCapacity = 4;
// What the queue holds: the power of two above the capacity asked for.
constexpr uint32_t kQueueSlots = 8;
// Class transformations, without and with the Collector's processing time.
constexpr int32_t kRequestTransform = 3;
constexpr int32_t kRequestTransformTimed = 6;
// The registration's wait budget.
constexpr int64_t kRegistrationWaitMicros = 60 * 1000000LL;

bool containsText(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& text : texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class JvmtiClassRoadTest : public ::testing::Test {
protected:
    JvmtiClassRoadTest() { jvmtifake::prepare(m_collector, m_fake); }
    void TearDown() override { m_agent.reset(); }

    // The agent on the fake environment, with a small queue of freed classes; registered with the fake
    // Collector when connect is set; instrumentation on.
    void makeAgent(bool connect) {
        m_agent.reset(new JvmtiAgent(kQueueCapacity));
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->attachEnvironment(nullptr, m_fake.env());
        const std::string text = jvmtifake::agentOptions(m_collector, m_dir.path());
        ASSERT_EQ(0, m_agent->init(JvmtiAgent::kInterfaceJvmti, nullptr, text.c_str()));
        if (connect) {
            // Time enough for the registration on a loaded machine; the fake Collector answers at once.
            m_agent->getConfiguration()->setWait(kRegistrationWaitMicros);
            m_agent->setCollectorConnected(m_agent->connectToCollector());
            ASSERT_TRUE(m_agent->isCollectorConnected());
        }
        m_agent->setInstrumentationState(JvmtiAgent::kInstrumentationEnabled);
        // As the negotiation of the events does before it enables ObjectFree.
        ASSERT_TRUE(m_agent->prepareClassUnloads());
    }
    // The hook for a class of that name as the VM calls it (no JNI environment); the new bytes it handed
    // over as text ("" for none), given back to the fake.
    std::string hook(const std::string& name) {
        const std::string bytes = testsupport::ClassFileBuilder::simple(name, "java/lang/Object").build();
        jint newLength = 0;
        unsigned char* newBytes = nullptr;
        technology::java::jvmti::ClassFileLoadHook(m_fake.env(), nullptr, nullptr, nullptr, name.c_str(), nullptr,
                                                   static_cast<jint>(bytes.size()),
                                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   &newLength, &newBytes);
        if (newBytes == nullptr) {
            return "";
        }
        std::string handed(reinterpret_cast<const char*>(newBytes), static_cast<size_t>(newLength));
        m_fake.env()->Deallocate(newBytes);
        return handed;
    }
    testsupport::InstrumentationBehaviour& instrumentation() {
        return testsupport::instrumentationOf(m_collector);
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    FakeJvmti m_fake;
    std::unique_ptr<JvmtiAgent> m_agent;
};

// The VM gets the Collector's new bytes only when every step completed: with an additional agent class that
// cannot be defined the class loads unchanged, the new bytes go back to JVMTI (nothing the hook allocated is
// left), and the next class with a complete answer gets its new bytes.
TEST_F(JvmtiClassRoadTest, NewBytesReachTheVmOnlyWhenTheTransformationCompleted) {
    makeAgent(true);
    const size_t before = m_fake.liveAllocations();
    testsupport::TransformAnswer incomplete;
    incomplete.newBytes = "NEW-BYTES-1";
    incomplete.additionalClasses = {"org.road.Missing"};
    testsupport::TransformAnswer complete;
    complete.newBytes = "NEW-BYTES-2";
    instrumentation().queueTransformAnswer(incomplete);
    instrumentation().queueTransformAnswer(complete);

    m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
    std::string first;
    const auto entries = configtest::capture([&] { first = hook("org/road/First"); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ("", first);
    EXPECT_EQ(before, m_fake.liveAllocations());
    EXPECT_TRUE(containsText(configtest::textsAt(entries, "warning"),
                             "The transformation of org/road/First did not complete: the class is loaded unchanged."));

    EXPECT_EQ("NEW-BYTES-2", hook("org/road/Second"));
    EXPECT_EQ(before, m_fake.liveAllocations());
    EXPECT_EQ(2u, instrumentation().servedCount(kRequestTransform) +
                      instrumentation().servedCount(kRequestTransformTimed));
}

// ObjectFree runs on a VM thread that may hold the VM's own locks: it takes none of the agent's (it returns
// while another thread holds the registry's lock and "AgentDataLock"), queues only class tags, and counts
// what does not fit; the class unload task empties the queue and reports the loss.
TEST_F(JvmtiClassRoadTest, ObjectFreeQueuesClassTagsWithoutLocksAndCountsWhatDoesNotFit) {
    makeAgent(true);
    std::atomic<bool> done{false};
    std::thread freeing;
    {
        technology::shared::LoadedClasses::AutoLock registryLock(m_agent->getLoadedClasses());
        util::AutoLock<util::Mutex> dataLock(m_agent->getAgentDataLock());
        freeing = std::thread([&] {
            for (int32_t id = 1; id <= static_cast<int32_t>(kQueueSlots) + 2; ++id) {
                technology::java::jvmti::ObjectFree(m_fake.env(), makeObjectTag(id, 0, true, false));
            }
            // A class loader's tag and a heap dump's tag are no classes.
            technology::java::jvmti::ObjectFree(m_fake.env(), makeObjectTag(90, 0, false, true));
            technology::java::jvmti::ObjectFree(m_fake.env(), -5);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(done) << "ObjectFree waited for a lock";
    }
    freeing.join();
    EXPECT_EQ(kQueueSlots, m_agent->getQueuedFreedClasses());
    EXPECT_EQ(2u, m_agent->getDroppedFreedClasses());

    m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
    const auto entries = configtest::capture([&] { m_agent->processUnloadedClasses(); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(0u, m_agent->getQueuedFreedClasses());
    EXPECT_TRUE(containsText(configtest::textsAt(entries, "warning"),
                             "JvmtiAgent: 2 unloaded classes were not reported to the Collector: more classes "
                             "were freed than the queue of freed classes holds (8)."));
    // Reported once: the next pass has nothing to say.
    const auto again = configtest::capture([&] { m_agent->processUnloadedClasses(); });
    EXPECT_TRUE(configtest::textsAt(again, "warning").empty());
}

// ClassLoad looks at the class's loader first: a class whose loader the registry holds nothing of (a loader
// it never tagged, or the bootstrap loader before any of its classes was filed) costs the VM no more than the
// loader and its tag. A class the registry holds under its loader gets its class tag.
TEST_F(JvmtiClassRoadTest, ClassLoadAsksNoMoreThanTheLoaderWhereNothingIsTagged) {
    makeAgent(true);
    const std::vector<std::string> loaderOnly = {"GetClassLoader", "GetTag"};
    jclass untagged = m_fake.addClass("Lorg/road/Plain;", m_fake.addClassLoader());
    m_fake.resetCalls();
    technology::java::jvmti::ClassLoad(m_fake.env(), nullptr, nullptr, untagged);
    EXPECT_EQ(loaderOnly, m_fake.callLog());

    jclass early = m_fake.addClass("Lorg/road/Early;");
    m_fake.resetCalls();
    technology::java::jvmti::ClassLoad(m_fake.env(), nullptr, nullptr, early);
    EXPECT_EQ(std::vector<std::string>{"GetClassLoader"}, m_fake.callLog());

    // Filed by the hook under the bootstrap loader: ClassLoad tags it.
    EXPECT_EQ("", hook("org/road/Filed"));
    jclass filed = m_fake.addClass("Lorg/road/Filed;");
    m_fake.resetCalls();
    technology::java::jvmti::ClassLoad(m_fake.env(), nullptr, nullptr, filed);
    EXPECT_EQ(1, m_fake.calls("SetTag"));
    EXPECT_TRUE(technology::java::jvmti::hasClassFlag(m_fake.object(filed).tag));
}

// A VM that cannot redefine classes adds nothing when asked, without an error: what the environment holds
// afterwards decides, and the answer is "not available" (98). A VM that can gets the capability added.
TEST_F(JvmtiClassRoadTest, RedefinitionIsAvailableOnlyWhenTheEnvironmentHoldsTheCapability) {
    makeAgent(true);
    jvmtiCapabilities none;
    std::memset(&none, 0, sizeof none);
    m_fake.setPotentialCapabilities(none);
    EXPECT_EQ(JVMTI_ERROR_NOT_AVAILABLE, m_agent->ensureRedefineCapabilities());
    EXPECT_FALSE(m_fake.heldCapabilities().can_redefine_classes);

    jvmtiCapabilities redefine = none;
    redefine.can_redefine_classes = 1;
    m_fake.setPotentialCapabilities(redefine);
    EXPECT_EQ(JVMTI_ERROR_NONE, m_agent->ensureRedefineCapabilities());
    EXPECT_TRUE(m_fake.heldCapabilities().can_redefine_classes);
}

}  // namespace

namespace {

TEST(JvmtiClassNameTest, TheNameOfASignatureIsTheTextBetweenItsFirstAndLastCharacter) {
    const struct {
        const char* signature;
        const char* name;
    } cases[] = {
        {"Ljava/lang/String;", "java/lang/String"},
        {"La/B$C;", "a/B$C"},
        {"L;", ""},
        {"I", "I"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.signature != nullptr ? entry.signature : "(null)");
        EXPECT_STREQ(entry.name, technology::java::jvmti::nameOfSignature(entry.signature).c_str());
    }
}

}  // namespace
