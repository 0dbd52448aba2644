// Hot sensor placement's bookkeeping after RedefineClasses, on the fake JVMTI environment with the real VM's
// JNI environment (for its exception checks): each redefined class gets its recovery bytes in its registry
// record, and a class whose record cannot be found (its signature not available) costs only its own.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../agent/ConfigTestSupport.h"
#include "JvmtiFakeAgentSupport.h"
#include "agent/communication/ByteBuffer.h"
#include "support/ClassRecords.h"
#include "support/FakeJvmti.h"
#include "support/HotPlacement.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/ClassRedefinition.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/LoadedClasses.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace {

using technology::java::RedefinitionRequest;
using technology::java::jvmti::JvmtiAgent;
using technology::shared::LoadedClasses;

// Sends three classes through redefineClassesInSteps as one batch while the signature lookup of
// the middle one fails. The agent is attached to the fake JVMTI environment, which supplies the
// class handles and counts the RedefineClasses calls, while the JNI environment comes from the
// base fixture. The test first registers a record for each class, then reads a placement payload
// into a request and pairs its entries with the handles. After the call, recoveryOf reads the
// registry to show which records received their bytes.
class JvmtiRedefinitionJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        jvmtifake::prepare(m_collector, m_fake);
        m_agent.reset(new JvmtiAgent());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->attachEnvironment(nullptr, m_fake.env());
        ASSERT_EQ(0, m_agent->init(JvmtiAgent::kInterfaceJvmti, nullptr,
                                   jvmtifake::agentOptions(m_collector, m_dir.path()).c_str()));
        // No capabilities are negotiated in this fixture, so the setting is made by hand.
        m_agent->getJavaConfiguration()->setHotSensorPlacementAvailable(true);
    }
    void TearDown() override {
        // The agent holds the fake environment's pointer, so it goes while the fake and the VM
        // fixture are still there.
        m_agent.reset();
        JvmTest::TearDown();
    }

    // The recovery bytes the registry's record of the bootstrap loader's class holds ("" for none).
    std::string recoveryOf(const char* name) {
        LoadedClasses* registry = m_agent->getLoadedClasses();
        // Held until the return, because the bytes belong to the record; the string is copied out
        // before the lock is released.
        LoadedClasses::AutoLock lock(registry);
        LoadedClasses::ClassLoader* loader = registry->getClassLoader(0);
        technology::shared::ClassInfo* record = loader != nullptr ? loader->findClass(name) : nullptr;
        const util::Bin* bytes = record != nullptr ? record->getClassBytes() : nullptr;
        return bytes == nullptr ? "" : std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getLength());
    }

    testsupport::TempDir m_dir;
    // Built from m_dir, so it has to be declared after it.
    testsupport::EmptyTrustStore m_trust{m_dir};
    testsupport::FakeCollector m_collector;
    testsupport::FakeJvmti m_fake;
    std::unique_ptr<JvmtiAgent> m_agent;
};

TEST_F(JvmtiRedefinitionJvmTest, AClassWhoseRecordCannotBeFoundCostsOnlyItsOwnRecoveryBytes) {
    const std::vector<std::string> names = {"org/road/A", "org/road/B", "org/road/C"};
    std::vector<testsupport::PlacedClass> placed;
    std::vector<jclass> classes;
    for (const std::string& name : names) {
        m_agent->getLoadedClasses()->addClass(testsupport::makeClassRecord(*m_agent, name.c_str(), 0));
        // The registry knows the plain name, the fake VM the signature form: org/road/A becomes
        // Lorg/road/A;.
        classes.push_back(m_fake.addClass("L" + name + ";"));
        testsupport::PlacedClass record;
        record.name = name;
        record.bytes = "CAFE-" + name;
        // The text differs for each class, so bytes stored in the wrong record would show.
        record.recovery = "recovery-" + name;
        placed.push_back(record);
    }
    // The classes carry no tag: each record is found by the class's name, which B's signature cannot tell.
    m_fake.failFor("GetClassSignature", classes[1], JVMTI_ERROR_INVALID_CLASS, -1);
    const std::string payload = testsupport::placementPayload(RedefinitionRequest::kFlagRecovery, "", placed);
    agent::communication::ByteBuffer buffer(util::Bin(payload.data(), static_cast<uint32_t>(payload.size())));
    RedefinitionRequest request;
    request.read(buffer, static_cast<int32_t>(placed.size()));
    for (size_t i = 0; i < classes.size(); ++i) {
        // Pairing is by index: placed and classes were filled in the same loop, so entry 1 is B in
        // both.
        request.accept(&request.getClasses()[i], classes[i]);
    }

    m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
    const auto entries =
        configtest::capture([&] { EXPECT_EQ(1, m_agent->redefineClassesInSteps(m_env, request, 0, 3)); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_TRUE(request.getErrors().empty());
    // A single call for all three classes: B's failed lookup neither splits the batch nor repeats
    // it.
    EXPECT_EQ(1u, m_fake.calls("RedefineClasses"));
    EXPECT_EQ("recovery-org/road/A", recoveryOf("org/road/A"));
    // B's record was registered above, so the empty result means that it got no bytes.
    EXPECT_EQ("", recoveryOf("org/road/B"));
    EXPECT_EQ("recovery-org/road/C", recoveryOf("org/road/C"));
    const auto warnings = configtest::textsAt(entries, "warning");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("Could not get signature of class!")) << warnings[0];
}

}  // namespace
