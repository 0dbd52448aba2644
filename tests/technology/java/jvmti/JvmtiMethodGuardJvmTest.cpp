// The method guard on a real virtual machine's JVMTI: ClassPrepare maps the method ids of a class to a weak
// reference of the class, a method's class is answered from that map (null once the class is unloaded, so
// that nothing asks the VM about a method of a class that is gone), and the clean-up drops the entries of
// unloaded classes.
#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>

#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;

class JvmtiMethodGuardJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        m_jvmti = testsupport::taggingJvmtiEnv();
        ASSERT_NE(nullptr, m_jvmti);
        JavaVM* vm = nullptr;
        ASSERT_EQ(0, m_env->GetJavaVM(&vm));
        m_agent.reset(new JvmtiAgent());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->attachEnvironment(vm, m_jvmti);
        // No Collector: nothing listens on port 1 of the loopback, and the agent does not wait.
        const std::string options = "server=127.0.0.1:1,storage=" + m_dir.path() +
                                    ",wait=0,loglevelcon=none,loglevelfile=none,hirestimer=os,guardmethods=true";
        ASSERT_EQ(0, m_agent->init(JvmtiAgent::kInterfaceJvmti, nullptr, options.c_str()));
    }
    void TearDown() override {
        m_agent.reset();
        JvmTest::TearDown();
    }

    // org.roadtest.Road0000 of the test classes, loaded and initialised by a new class loader whose parent is
    // the bootstrap loader (a local reference; the loader goes with the class).
    jclass loadInNewLoader() {
        jclass urlClass = findClass("java/net/URL");
        jclass loaderClass = findClass("java/net/URLClassLoader");
        jclass classClass = findClass("java/lang/Class");
        const std::string where = std::string("file://") + testsupport::Jvm::classPath() + "/";
        jstring text = javaString(where.c_str());
        jobject url = m_env->NewObject(urlClass, m_env->GetMethodID(urlClass, "<init>", "(Ljava/lang/String;)V"), text);
        EXPECT_FALSE(m_env->ExceptionCheck());
        jobjectArray urls = m_env->NewObjectArray(1, urlClass, url);
        EXPECT_FALSE(m_env->ExceptionCheck());
        jobject loader = m_env->NewObject(
            loaderClass, m_env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;Ljava/lang/ClassLoader;)V"),
            urls, nullptr);
        EXPECT_FALSE(m_env->ExceptionCheck());
        jstring name = javaString("org.roadtest.Road0000");
        jclass loaded = static_cast<jclass>(m_env->CallStaticObjectMethod(
            classClass,
            m_env->GetStaticMethodID(classClass, "forName",
                                     "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;"),
            name, JNI_TRUE, loader));
        EXPECT_FALSE(m_env->ExceptionCheck());
        for (jobject local : {static_cast<jobject>(urlClass), static_cast<jobject>(loaderClass),
                              static_cast<jobject>(classClass), static_cast<jobject>(text), url,
                              static_cast<jobject>(urls), loader, static_cast<jobject>(name)}) {
            m_env->DeleteLocalRef(local);
        }
        return loaded;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trust{m_dir};
    jvmtiEnv* m_jvmti = nullptr;
    std::unique_ptr<JvmtiAgent> m_agent;
};

TEST_F(JvmtiMethodGuardJvmTest, AMethodsClassIsAnsweredWhileItLivesAndItsEntriesGoAfterItIsUnloaded) {
    jclass loaded = loadInNewLoader();
    ASSERT_NE(nullptr, loaded);
    const uint32_t before = m_agent->getGuardedMethodCount();
    m_agent->classPrepare(m_jvmti, m_env, loaded);
    jint count = 0;
    jmethodID* methods = nullptr;
    ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->GetClassMethods(loaded, &count, &methods));
    ASSERT_GT(count, 0);
    const jmethodID method = methods[0];
    m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
    EXPECT_EQ(before + static_cast<uint32_t>(count), m_agent->getGuardedMethodCount());

    jclass declaring = m_agent->getMethodDeclaringClass(m_env, method);
    EXPECT_TRUE(m_env->IsSameObject(declaring, loaded));
    m_env->DeleteLocalRef(declaring);
    m_env->DeleteLocalRef(loaded);

    // The class goes with its loader at a full collection; its methods' class is no longer answered.
    const auto classAnswered = [&] {
        jclass answered = m_agent->getMethodDeclaringClass(m_env, method);
        // A local reference would hold the class.
        m_env->DeleteLocalRef(answered);
        return answered != nullptr;
    };
    for (int i = 0; i < 5 && classAnswered(); ++i) {
        ASSERT_EQ(JVMTI_ERROR_NONE, m_jvmti->ForceGarbageCollection());
    }
    EXPECT_FALSE(classAnswered());
    EXPECT_TRUE(m_agent->cleanupUnloadedMethods());
    EXPECT_EQ(before, m_agent->getGuardedMethodCount());
}

}  // namespace
