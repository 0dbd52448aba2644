// The definition of the agent's own classes into class loaders of a real VM, with class files made up for
// the test (each test its own class names and its own loader).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "JavaAgentJvmTestSupport.h"
#include "agent/DebugFlags.h"
#include "support/ClassFileBuilder.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"

namespace {

using technology::java::JavaAgent;
using testsupport::ClassFileBuilder;

constexpr const char* kGenerated = "com/vantorell/diagnostics/agent/gen/";

// A loadable class file: the header of the builder, then no fields, methods or attributes.
std::string classFile(const std::string& name, const std::string& superName = "java/lang/Object",
                      const std::vector<std::string>& interfaces = {}) {
    return ClassFileBuilder::simple(name, superName, interfaces).tail(std::string(6, '\0')).build();
}

class JavaAgentDefineJvmTest : public javatest::JavaAgentJvmTest {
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
        m_agent->getJavaConfiguration()->getDebugFlags()->debugJavaAgentNative.set(true);
        m_loader = newLoader();
    }
    void TearDown() override {
        if (m_loader != nullptr) {
            m_env->DeleteLocalRef(m_loader);
        }
        javatest::JavaAgentJvmTest::TearDown();
    }

    // A new, empty URLClassLoader (a local reference).
    jobject newLoader() {
        jclass urlType = findClass("java/net/URL");
        jobjectArray urls = m_env->NewObjectArray(0, urlType, nullptr);
        jclass loaderType = findClass("java/net/URLClassLoader");
        jobject loader = m_env->NewObject(
            loaderType, m_env->GetMethodID(loaderType, "<init>", "([Ljava/net/URL;)V"), urls);
        EXPECT_FALSE(m_env->ExceptionCheck());
        m_env->DeleteLocalRef(loaderType);
        m_env->DeleteLocalRef(urls);
        m_env->DeleteLocalRef(urlType);
        return loader;
    }

    // The loader's class of the name ('/' form), or null (no exception left).
    bool isDefinedIn(jobject loader, const std::string& name) {
        std::string dotted = name;
        for (char& c : dotted) {
            c = c == '/' ? '.' : c;
        }
        jclass type = findClass("java/lang/ClassLoader");
        jmethodID find = m_env->GetMethodID(type, "findLoadedClass", "(Ljava/lang/String;)Ljava/lang/Class;");
        jstring text = javaString(dotted.c_str());
        jobject found = m_env->CallObjectMethod(loader, find, text);
        const bool defined = !m_env->ExceptionCheck() && found != nullptr;
        m_env->ExceptionClear();
        m_env->DeleteLocalRef(found);
        m_env->DeleteLocalRef(text);
        m_env->DeleteLocalRef(type);
        return defined;
    }

    void define(jobject loader, const std::string& name, const std::string& bytes) {
        m_agent->defineAgentClass(m_env, loader, name.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int32_t>(bytes.size()));
    }

    jobject m_loader = nullptr;
};

// A class is defined once; defining it again into the same loader is known and only noted at debug level.
TEST_F(JavaAgentDefineJvmTest, DefinesAClassAndToleratesAnEarlierDefinition) {
    const std::string name = std::string(kGenerated) + "Once";
    const auto entries = logged([&] {
        define(m_loader, name, classFile(name));
        define(m_loader, name, classFile(name));
    });
    EXPECT_TRUE(isDefinedIn(m_loader, name));
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
    const std::vector<std::string> debug = configtest::textsAt(entries, "debug");
    ASSERT_EQ(3u, debug.size());
    EXPECT_EQ(0u, debug[0].find("Defining Agent class '" + name + "' for ClassLoader 0x"));
    EXPECT_NE(std::string::npos, debug[0].find("(java.net.URLClassLoader)"));
    EXPECT_EQ(0u, debug[2].find("Agent class '" + name + "' already defined for ClassLoader 0x"));
}

// Bytes that are no class, and a class whose super class the loader cannot find, are warnings; the Java
// exception is cleared and nothing leaves the definition.
TEST_F(JavaAgentDefineJvmTest, AClassThatCannotBeDefinedIsAWarning) {
    const std::string broken = std::string(kGenerated) + "Broken";
    const std::string orphan = std::string(kGenerated) + "Orphan";
    const auto entries = logged([&] {
        define(m_loader, broken, "not a class file");
        define(m_loader, orphan, classFile(orphan, std::string(kGenerated) + "Missing"));
        define(m_loader, std::string(kGenerated) + "Empty", std::string());
    });
    const std::vector<std::string> warnings = configtest::textsAt(entries, "warning");
    ASSERT_EQ(3u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("Exception defining Agent class '" + broken + "' for ClassLoader 0x"));
    EXPECT_NE(std::string::npos, warnings[0].find("ClassFormatError"));
    EXPECT_NE(std::string::npos, warnings[1].find("NoClassDefFoundError"));
    EXPECT_NE(std::string::npos, warnings[2].find("no class to define"));
    EXPECT_FALSE(isDefinedIn(m_loader, broken));
    EXPECT_FALSE(isDefinedIn(m_loader, orphan));
}

// Bytes of another class than the name asks for: the VM says the name was wrong, which counts as a class
// probably defined already.
TEST_F(JavaAgentDefineJvmTest, AWrongNameCountsAsProbablyDefined) {
    const std::string asked = std::string(kGenerated) + "Asked";
    const auto entries =
        logged([&] { define(m_loader, asked, classFile(std::string(kGenerated) + "Other")); });
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
    const std::vector<std::string> debug = configtest::textsAt(entries, "debug");
    ASSERT_EQ(2u, debug.size());
    EXPECT_EQ(0u, debug[1].find("Agent class '" + asked + "' probably already defined for ClassLoader 0x"));
}

// With verbose class loading on a Java 5 VM of Oracle the VM's definition with a source is looked up once
// and used; on any other VM plain DefineClass is.
TEST_F(JavaAgentDefineJvmTest, VerboseClassLoadingOnOraclesVmDefinesWithASource) {
    m_agent->setVerbose(true);
    m_agent->setJavaVersionClass(JavaAgent::kJavaVersion5);
    m_agent->setVmVendor(util::String("Oracle Corporation"));
    const std::string first = std::string(kGenerated) + "WithSource1";
    const std::string second = std::string(kGenerated) + "WithSource2";
    const auto entries = logged([&] {
        define(m_loader, first, classFile(first));
        define(m_loader, second, classFile(second));
    });
    EXPECT_TRUE(isDefinedIn(m_loader, first));
    EXPECT_TRUE(isDefinedIn(m_loader, second));
    const std::vector<std::string> fine = configtest::textsAt(entries, "fine");
    EXPECT_EQ(std::vector<std::string>{"Resolved JVM_DefineClassWithSource dynamically"}, fine);
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
}

}  // namespace
