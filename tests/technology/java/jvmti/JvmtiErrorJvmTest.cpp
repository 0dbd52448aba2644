// The Java-side JvmtiException built from a JvmtiError in a real virtual machine, and what happens when a
// JNI step of the building fails.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <string>

#include "support/FakeJvmti.h"
#include "support/JvmFixture.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmti/JvmtiError.h"

namespace {

using technology::java::JniError;
using technology::java::jvmti::createJvmtiException;
using technology::java::jvmti::JvmtiError;

// A JNIEnv for the main thread whose functions used here forward to the real environment, except the one
// named in g_failing, which fails the way the VM fails it.
JNIEnv* g_real = nullptr;
// Selects the step to fail by the exact strings compared below; while it is empty, the calls go
// through unchanged. It is a global because a JNI function gets no argument that could carry the
// choice.
std::string g_failing;

jclass JNICALL forwardFindClass(JNIEnv*, const char* name) {
    // Asking for a class that does not exist lets the VM itself return null and raise the pending
    // NoClassDefFoundError.
    return g_real->FindClass(g_failing == "FindClass" ? "com/vantorell/diagnostics/agent/NoSuchClass" : name);
}

jmethodID JNICALL getMethodID(JNIEnv*, jclass type, const char* name, const char* signature) {
    // The class has no constructor taking a single long, so the VM answers null with a pending
    // NoSuchMethodError.
    return g_failing == "GetMethodID" ? g_real->GetMethodID(type, "<init>", "(J)V")
                                      : g_real->GetMethodID(type, name, signature);
}

jstring JNICALL newStringUTF(JNIEnv*, const char* text) {
    // Null comes in two forms here: with a Java exception pending, and further down without one.
    // The code under test has a separate message for each.
    if (g_failing == "NewStringUTF raises") {
        g_real->ThrowNew(g_real->FindClass("java/lang/OutOfMemoryError"), "no room for the message");
        return nullptr;
    }
    return g_failing == "NewStringUTF null" ? nullptr : g_real->NewStringUTF(text);
}

// In C++, JNIEnv::NewObject packs its variable arguments and calls the table's NewObjectV, so this
// is the entry to replace for the step named "NewObject".
jobject JNICALL newObjectV(JNIEnv*, jclass type, jmethodID constructor, va_list args) {
    if (g_failing == "NewObject") {
        g_real->ThrowNew(g_real->FindClass("java/lang/OutOfMemoryError"), "no room for the exception");
        return nullptr;
    }
    return g_real->NewObjectV(type, constructor, args);
}

// Exceptions are raised in the real environment, so the check and the clearing must go there too.
jboolean JNICALL exceptionCheck(JNIEnv*) {
    return g_real->ExceptionCheck();
}

void JNICALL exceptionClear(JNIEnv*) {
    g_real->ExceptionClear();
}

void JNICALL deleteLocalRef(JNIEnv*, jobject reference) {
    g_real->DeleteLocalRef(reference);
}

// Runs the exception building in two environments: m_env of the real VM, and m_failingEnv, whose
// table leads to the functions above.
class JvmtiErrorJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        g_real = m_env;
        g_failing.clear();
        // A copy, so the VM's own table stays untouched. Entries not replaced below still point at
        // VM functions, which would be handed m_failingEnv instead of the thread's real
        // environment; a JNI function newly used by createJvmtiException needs a forwarder here
        // first.
        m_table = *m_env->functions;
        m_table.FindClass = &forwardFindClass;
        m_table.GetMethodID = &getMethodID;
        m_table.NewStringUTF = &newStringUTF;
        m_table.NewObjectV = &newObjectV;
        m_table.ExceptionCheck = &exceptionCheck;
        m_table.ExceptionClear = &exceptionClear;
        m_table.DeleteLocalRef = &deleteLocalRef;
        m_failingEnv.functions = &m_table;
    }

    // Reads the text through Throwable.getMessage and releases its own local references; the
    // exception's reference stays with the caller.
    std::string javaMessage(jobject exception) {
        jclass throwable = findClass("java/lang/Throwable");
        jmethodID getMessage = m_env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
        auto message = static_cast<jstring>(m_env->CallObjectMethod(exception, getMessage));
        EXPECT_FALSE(m_env->ExceptionCheck());
        std::string result = text(message);
        m_env->DeleteLocalRef(message);
        m_env->DeleteLocalRef(throwable);
        return result;
    }

    testsupport::FakeJvmti m_fake;
    JNINativeInterface_ m_table;
    JNIEnv m_failingEnv;
};

TEST_F(JvmtiErrorJvmTest, TheJavaExceptionCarriesTheMessageAndTheCode) {
    const JvmtiError error(m_fake.env(), JVMTI_ERROR_MUST_POSSESS_CAPABILITY, "Could not get StackTrace");
    jobject exception = createJvmtiException(error, m_env);
    ASSERT_NE(nullptr, exception);
    ASSERT_FALSE(m_env->ExceptionCheck());
    jclass type = findClass("com/vantorell/diagnostics/agent/JvmtiException");
    EXPECT_TRUE(m_env->IsInstanceOf(exception, type));
    EXPECT_EQ("Could not get StackTrace (The capability being used is false in this environment.)",
              javaMessage(exception));
    jmethodID getErrorCode = m_env->GetMethodID(type, "getErrorCode", "()I");
    EXPECT_EQ(JVMTI_ERROR_MUST_POSSESS_CAPABILITY, m_env->CallIntMethod(exception, getErrorCode));
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(type);
    m_env->DeleteLocalRef(exception);
}

// A value for g_failing and the complete JniError text expected for it.
struct FailedStep {
    const char* failing;
    const char* text;
};

// Each failure must arrive as a C++ JniError with no Java exception left pending, since most JNI
// functions may not be called while one is.
TEST_F(JvmtiErrorJvmTest, AFailedStepThrowsItsJniErrorAndLeavesNoJavaException) {
    const FailedStep steps[] = {
        {"FindClass", "Couldn't find class com.vantorell.diagnostics.agent.JvmtiException!"},
        {"GetMethodID", "Couldn't find constructor JvmtiException(String, int) in JvmtiException!"},
        {"NewStringUTF raises", "Exception occoured while creating JvmtiException message!"},
        {"NewStringUTF null", "Couldn't create error message for JvmtiException!"},
        {"NewObject", "Couldn't create com.vantorell.diagnostics.agent.JvmtiException instance!"},
    };
    const JvmtiError error(m_fake.env(), JVMTI_ERROR_INVALID_THREAD, "Error suspending Thread");
    for (const FailedStep& step : steps) {
        SCOPED_TRACE(step.failing);
        g_failing = step.failing;
        // Starts empty for each step, so a step that throws nothing fails the comparison.
        std::string thrown;
        try {
            createJvmtiException(error, &m_failingEnv);
        } catch (const JniError& e) {
            thrown = e.what();
        }
        EXPECT_EQ(step.text, thrown);
        EXPECT_FALSE(m_env->ExceptionCheck());
        // Keeps an exception left by a failed expectation from disturbing the next step.
        m_env->ExceptionClear();
    }
    // The control run: without it, a broken forwarder could pass for one of the failures expected
    // above.
    g_failing.clear();
    jobject made = createJvmtiException(error, &m_failingEnv);
    EXPECT_NE(nullptr, made) << "the forwarding environment works when nothing fails";
    m_env->DeleteLocalRef(made);
}

}  // namespace
