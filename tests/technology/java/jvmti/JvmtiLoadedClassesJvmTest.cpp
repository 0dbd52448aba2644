// The loaded-class registry on a real virtual machine's JVMTI: the tags it writes survive garbage collection,
// a live class loader is found again by its id, and a collected one is not.
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <memory>

#include "support/ClassRecords.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiContext.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "technology/shared/ClassInfo.h"

namespace {

using technology::java::jvmti::JvmtiContext;
using technology::java::jvmti::JvmtiLoadedClasses;
using technology::java::jvmti::makeObjectTag;
using technology::java::jvmti::mergeRegistryTag;
using technology::shared::ClassInfo;

// The registry with its id ranges reachable, so that each test uses ids of its own in the one VM.
class TestRegistry : public JvmtiLoadedClasses {
public:
    using JvmtiLoadedClasses::JvmtiLoadedClasses;
    using JvmtiLoadedClasses::setNextIds;
};

class JvmtiLoadedClassesJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        m_jvmti = testsupport::taggingJvmtiEnv();
        ASSERT_NE(nullptr, m_jvmti);
        m_context = std::make_unique<JvmtiContext>(m_agent.agent().getPool(), m_jvmti);
        m_registry = std::make_unique<TestRegistry>(&m_agent.agent(), m_context.get());
    }
    void TearDown() override {
        m_registry.reset();
        m_context.reset();
        JvmTest::TearDown();
    }

    // A new class loader object with no URLs (a local reference).
    jobject newLoader() {
        jclass urlClass = findClass("java/net/URL");
        jclass loaderClass = findClass("java/net/URLClassLoader");
        jobjectArray urls = m_env->NewObjectArray(0, urlClass, nullptr);
        jmethodID init = m_env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;)V");
        jobject loader = m_env->NewObject(loaderClass, init, urls);
        m_env->DeleteLocalRef(urls);
        m_env->DeleteLocalRef(loaderClass);
        m_env->DeleteLocalRef(urlClass);
        return loader;
    }

    jlong tagOf(jobject object) {
        jlong tag = 0;
        EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetTag(object, &tag));
        return tag;
    }

    // Full collections, with garbage to collect in between.
    void collectGarbage() {
        for (int i = 0; i < 3; ++i) {
            jobject garbage = newLoader();
            m_env->DeleteLocalRef(garbage);
            ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->ForceGarbageCollection());
        }
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trust{m_dir};
    testsupport::TestAgentWithConfiguration m_agent{m_dir};
    jvmtiEnv* m_jvmti = nullptr;
    std::unique_ptr<JvmtiContext> m_context;
    std::unique_ptr<TestRegistry> m_registry;
};

TEST_F(JvmtiLoadedClassesJvmTest, TagsSurviveGarbageCollectionAndFindTheirObjectsAgain) {
    m_registry->setNextIds(1000, 1000);
    jobject loader = newLoader();
    ASSERT_NE(nullptr, loader);
    ASSERT_EQ(1000, m_registry->classLoaderToId(loader));
    EXPECT_EQ(1000, m_registry->classLoaderToId(loader));

    // A class of the bootstrap loader, registered and tagged as the class-load path does it.
    jclass stringClass = findClass("java/lang/String");
    ClassInfo* record = testsupport::makeClassRecord(m_agent.agent(), "java/lang/String", 0);
    ASSERT_EQ(0, m_registry->addClass(record));
    const int64_t classTag = m_registry->registerClass(record);
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->SetTag(stringClass, mergeRegistryTag(tagOf(stringClass), classTag)));

    collectGarbage();

    EXPECT_EQ(makeObjectTag(1000, 0, false, true), tagOf(loader));
    EXPECT_EQ(classTag, tagOf(stringClass));
    EXPECT_EQ(record, m_registry->getClassInfo(stringClass));
    EXPECT_EQ(record, m_registry->getClassInfoByTag(tagOf(stringClass)));
    jobject found = m_registry->getClassLoaderForId(1000);
    ASSERT_NE(nullptr, found);
    EXPECT_TRUE(m_env->IsSameObject(found, loader));
    m_env->DeleteLocalRef(found);

    // The VM's objects keep their tags beyond this test's registry: take them off.
    EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->SetTag(stringClass, 0));
    EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->SetTag(loader, 0));
    m_env->DeleteLocalRef(stringClass);
    m_env->DeleteLocalRef(loader);
}

TEST_F(JvmtiLoadedClassesJvmTest, ALoaderThatWasCollectedIsNotFound) {
    m_registry->setNextIds(2000, 2000);
    jobject kept = newLoader();
    jobject dropped = newLoader();
    ASSERT_EQ(2000, m_registry->classLoaderToId(kept));
    ASSERT_EQ(2001, m_registry->classLoaderToId(dropped));
    m_env->DeleteLocalRef(dropped);

    collectGarbage();

    EXPECT_EQ(nullptr, m_registry->getClassLoaderForId(2001));
    jobject found = m_registry->getClassLoaderForId(2000);
    ASSERT_NE(nullptr, found);
    EXPECT_TRUE(m_env->IsSameObject(found, kept));
    m_env->DeleteLocalRef(found);
    EXPECT_EQ(JVMTI_ERROR_NONE, m_jvmti->SetTag(kept, 0));
    m_env->DeleteLocalRef(kept);
}

}  // namespace
