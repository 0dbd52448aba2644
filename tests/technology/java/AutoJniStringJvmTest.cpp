/*
 * Checks what AutoJniString does at both ends of its life: it makes a Java string from text or
 * reads the characters of one handed in, and gives back what it took when the block ends. The
 * later tests leave a Java exception pending inside the block. The guard's end then either turns
 * it into a JniException or, when a C++ exception is already on its way out, lets that one
 * through.
 */
#include "technology/java/AutoJniString.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "JavaAgentJvmTestSupport.h"
#include "technology/java/JniExceptionHelper.h"
#include "util/Exceptions.h"

namespace {

using technology::java::AutoJniString;
using technology::java::JniExceptionHelper;
using JniException = JniExceptionHelper::JniException;

class AutoJniStringJvmTest : public javatest::JavaAgentJvmTest {
protected:
    // Values.fail(message) with plain JNI: the IllegalStateException stays pending, unchecked.
    void leaveExceptionPending(const char* message) {
        jclass values = findClass(javatest::kValues);
        jmethodID fail = m_env->GetStaticMethodID(values, "fail", "(Ljava/lang/String;)V");
        jstring text = m_env->NewStringUTF(message);
        // From here on the exception is pending. The lookups and the new string had to come before
        // it, while the deletions below are allowed in that state.
        m_env->CallStaticVoidMethod(values, fail, text);
        m_env->DeleteLocalRef(text);
        m_env->DeleteLocalRef(values);
    }
};

TEST_F(AutoJniStringJvmTest, GuardsGiveTheirStringOrCharactersBack) {
    // Far more guards than the frame holds: each gives its reference or characters back when it ends.
    ASSERT_EQ(0, m_env->PushLocalFrame(4));
    jstring handedIn = javaString("handed in");
    for (int pass = 0; pass < 200; ++pass) {
        {
            AutoJniString made(m_agent.get(), m_env, "made from text");
            ASSERT_NE(nullptr, made.getJavaString());
            ASSERT_EQ("made from text", text(made.getJavaString()));
        }
        {
            AutoJniString taken(m_agent.get(), m_env, handedIn);
            // The guard uses the very reference it was given and leaves it valid, as handedIn
            // serves all 200 passes.
            ASSERT_EQ(handedIn, taken.getJavaString());
            ASSERT_STREQ("handed in", taken.getText());
        }
    }
    // Also frees handedIn, which was created inside this frame and is not deleted by hand.
    m_env->PopLocalFrame(nullptr);
}

TEST_F(AutoJniStringJvmTest, NullTextsAndStringsAreNullPointerExceptions) {
    // The cast picks the constructor, since a bare nullptr would fit both the text and the jstring
    // one.
    EXPECT_THROW(AutoJniString(m_agent.get(), m_env, static_cast<const char*>(nullptr)),
                 util::NullPointerException);
    EXPECT_THROW(AutoJniString(m_agent.get(), m_env, static_cast<jstring>(nullptr)),
                 util::NullPointerException);
    EXPECT_FALSE(m_env->ExceptionCheck());
}

TEST_F(AutoJniStringJvmTest, AJavaExceptionLeftPendingInTheBlockSurfacesWhenTheGuardEnds) {
    std::string text;
    try {
        // Nothing in the block throws a C++ exception, so the JniException comes from the guard's
        // destructor. Destructors are noexcept by default, so this one has to be declared to allow
        // it.
        AutoJniString guard(m_agent.get(), m_env, "guarded");
        leaveExceptionPending("left pending");
    } catch (const JniException& e) {
        text = e.what();
    }
    EXPECT_EQ(0u, text.find("Exception java.lang.IllegalStateException: left pending\n\tat ")) << text;
    EXPECT_FALSE(m_env->ExceptionCheck());
}

TEST_F(AutoJniStringJvmTest, AJniExceptionLeavingABlockOfTwoGuardsIsTheOnlyOne) {
    jstring handedIn = javaString("second");
    int caught = 0;
    try {
        AutoJniString first(m_agent.get(), m_env, "first");
        AutoJniString second(m_agent.get(), m_env, handedIn);
        leaveExceptionPending("once");
        // The throw unwinds second, then first. If either destructor threw as well, the program
        // would end in std::terminate instead of reaching the catch.
        JniExceptionHelper::throwIfPending(m_agent.get(), m_env, false);
    } catch (const JniException& e) {
        ++caught;
        EXPECT_STREQ("Exception java.lang.IllegalStateException: once", e.what());
    }
    EXPECT_EQ(1, caught);
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(handedIn);
}

TEST_F(AutoJniStringJvmTest, AnotherExceptionLeavingTheBlockIsNotReplaced) {
    std::string caught;
    const auto entries = logged([&] {
        try {
            AutoJniString guard(m_agent.get(), m_env, "guarded");
            leaveExceptionPending("dropped");
            // Now a Java exception is pending while a C++ one unwinds. The guard may not throw, so
            // it clears the Java exception and leaves its text in a warning.
            throw std::runtime_error("native failure");
        } catch (const std::exception& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ("native failure", caught);
    EXPECT_FALSE(m_env->ExceptionCheck()) << "the Java exception is cleared";
    const std::vector<std::string> warnings = configtest::textsAt(entries, "warning");
    ASSERT_EQ(1u, warnings.size());
    // Only the beginning is compared, so whatever follows the message in the warning is left open.
    EXPECT_EQ(0u,
              warnings[0].find("AutoJniString: Java exception dropped while another exception propagates: "
                               "Exception java.lang.IllegalStateException: dropped"))
        << warnings[0];
}

}  // namespace
