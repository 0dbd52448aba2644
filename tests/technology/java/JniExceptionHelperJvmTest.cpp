/*
 * Runs JniExceptionHelper in a live JVM on throwables that Java factories build, several of them
 * made to fail while they are being read. The fixture fetches a throwable, wraps it in a
 * JniException and compares the resulting text. The later tests cover a pending Java exception
 * turned into a C++ one, and a Java exception raised from native code. Rendering also feeds a
 * counter of out-of-memory errors in the agent, and reading that counter resets it, so the order
 * of renders and reads matters.
 */
#include "technology/java/JniExceptionHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JavaAgentJvmTestSupport.h"
#include "technology/java/JniCache.h"

namespace {

using technology::java::JniExceptionHelper;
using JniException = JniExceptionHelper::JniException;

// Ends in the dollar sign that separates a nested class from its outer one in a binary name, so
// appending "Looping" gives the name as Java prints it.
constexpr const char* kPrefix = "com.vantorell.diagnostics.agent.testing.Throwables$";

class JniExceptionHelperJvmTest : public javatest::JavaAgentJvmTest {
protected:
    // The factory is a static method without arguments. The result is a local reference that the
    // calling test deletes.
    jthrowable throwable(const char* factory) {
        return static_cast<jthrowable>(
            callStaticObject(javatest::kThrowables, factory, "()Ljava/lang/Exception;"));
    }

    // The text is copied into a std::string because the temporary JniException behind what() is
    // gone once the return statement ends.
    std::string render(jthrowable thrown, bool withStack) {
        return JniException(m_agent.get(), m_env, thrown, withStack).what();
    }

    // The search goes on one character after each hit, so overlapping hits count as well: "aa" is
    // found twice in "aaa".
    static size_t count(const std::string& text, const std::string& part) {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    }
};

TEST_F(JniExceptionHelperJvmTest, RendersThrowablesOfEveryShape) {
    const std::string inner = std::string(kPrefix);
    const struct {
        const char* factory;
        bool withStack;
        std::string text;
    } cases[] = {
        {"chainOfThree", false, "Exception java.lang.Exception: outer"},
        {"chainOfThree", true,
         "Exception java.lang.Exception: outer\n\tat Frames.method(Frames.java:1)"
         "\nCaused by java.lang.Exception: middle\n\tat Frames.method(Frames.java:2)"
         "\nCaused by java.lang.Exception: inner\n\tat Frames.method(Frames.java:3)"},
        // The stack trace cannot be read: the text alone.
        {"unreadableStack", true, "Exception " + inner + "UnreadableStack: no stack"},
        // An element that cannot be read is "unknown".
        {"nullFrame", true,
         "Exception " + inner +
             "NullFrame: hole\n\tat Frames.first(Frames.java:1)\n\tat unknown\n\tat "
             "Frames.third(Frames.java:3)"},
        // No text at all.
        {"unprintable", false, "Exception "},
        {"unprintable", true, "Exception "},
        // A cause chain that loops ends at the throwable seen before.
        {"loop", true,
         "Exception " + inner + "Looping: a\nCaused by " + inner +
             "Looping: b\nCaused by [CIRCULAR REFERENCE: " + inner + "Looping: a]"},
    };
    for (const auto& entry : cases) {
        jthrowable thrown = throwable(entry.factory);
        ASSERT_NE(nullptr, thrown);
        EXPECT_EQ(entry.text, render(thrown, entry.withStack)) << entry.factory;
        // Rendering calls Java methods that may throw themselves, as with "unreadableStack" and
        // "unprintable". Such a second exception must not stay pending, because JNI allows hardly
        // any calls while one is.
        EXPECT_FALSE(m_env->ExceptionCheck()) << entry.factory;
        m_env->DeleteLocalRef(thrown);
    }
    EXPECT_EQ(0, m_agent->takeOutOfMemoryCount());
}

// The lengths sit on both sides of the limit: 64 throwables are rendered in full without a mark,
// while 65 gives the first 64 and then the closing mark.
TEST_F(JniExceptionHelperJvmTest, ALongCauseChainEndsAfterSixtyFourThrowables) {
    jclass throwables = findClass(javatest::kThrowables);
    jmethodID chainOf = m_env->GetStaticMethodID(throwables, "chainOf", "(I)Ljava/lang/Exception;");
    const struct {
        jint length;
        size_t rendered;
        bool cut;
    } cases[] = {{63, 63, false}, {64, 64, false}, {65, 64, true}, {1000, 64, true}};
    for (const auto& entry : cases) {
        auto chain =
            static_cast<jthrowable>(m_env->CallStaticObjectMethod(throwables, chainOf, entry.length));
        ASSERT_FALSE(m_env->ExceptionCheck());
        const std::string text = render(chain, true);
        // This prefix appears once for each rendered throwable, so its count is the number of
        // links in the text: 64 for a chain of 1000.
        EXPECT_EQ(entry.rendered, count(text, "java.lang.Exception: link ")) << entry.length;
        // Links are numbered from 0, so the last one rendered is "link 62" for a chain of 63 and
        // "link 63" for the longer ones.
        EXPECT_NE(std::string::npos, text.find("link " + std::to_string(entry.rendered - 1))) << entry.length;
        const std::string cutMark = "\nCaused by ... (further causes not shown)";
        // The size is compared first because the subtraction is unsigned: for a text shorter than
        // the mark it would wrap around, and compare() would throw std::out_of_range.
        EXPECT_EQ(entry.cut, text.size() >= cutMark.size() &&
                                 text.compare(text.size() - cutMark.size(), cutMark.size(), cutMark) == 0)
            << entry.length;
        m_env->DeleteLocalRef(chain);
    }
    m_env->DeleteLocalRef(throwables);
}

// A null throwable gives a fixed text and leaves the counter alone.
TEST_F(JniExceptionHelperJvmTest, OutOfMemoryErrorsAreCountedAndTakenOnce) {
    EXPECT_EQ("Unknown exception occurred.", render(nullptr, true));
    EXPECT_EQ(0, m_agent->takeOutOfMemoryCount());

    jclass outOfMemory = findClass("java/lang/OutOfMemoryError");
    auto error = static_cast<jthrowable>(m_env->NewObject(
        outOfMemory, m_env->GetMethodID(outOfMemory, "<init>", "(Ljava/lang/String;)V"), javaString("test")));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ("Exception java.lang.OutOfMemoryError: test", render(error, false));
    render(error, true);
    jthrowable other = throwable("chainOfThree");
    render(other, false);
    // Each rendering counts, not each object: the same error was rendered twice, with and without
    // its stack, which gives 2. The ordinary exception adds nothing, and the next read finds 0
    // because this one took the count.
    EXPECT_EQ(2, m_agent->takeOutOfMemoryCount());
    EXPECT_EQ(0, m_agent->takeOutOfMemoryCount());
    m_env->DeleteLocalRef(other);
    m_env->DeleteLocalRef(error);
    m_env->DeleteLocalRef(outOfMemory);
}

TEST_F(JniExceptionHelperJvmTest, APendingJavaExceptionIsThrownAndCleared) {
    // With nothing pending the call returns normally, so it can follow any JNI call.
    EXPECT_NO_THROW(JniExceptionHelper::throwIfPending(m_agent.get(), m_env, true));
    jthrowable chain = throwable("chainOfThree");
    m_env->Throw(chain);
    std::string text;
    try {
        JniExceptionHelper::throwIfPending(m_agent.get(), m_env, true);
    } catch (const JniException& e) {
        text = e.what();
    }
    // Position 0 means that the text starts this way; the rest of the chain is left open. If
    // nothing was thrown, the text stays empty, find() returns npos and the check fails.
    EXPECT_EQ(
        0u, text.find("Exception java.lang.Exception: outer\n\tat Frames.method(Frames.java:1)\nCaused by "))
        << text;
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(chain);
}

TEST_F(JniExceptionHelperJvmTest, RaisesTheBufferOverflowExceptionFromACachedClass) {
    // The first pass may have to look the class up, while the second runs with it already in the
    // cache. Both must raise the same exception.
    for (int pass = 0; pass < 2; ++pass) {
        JniExceptionHelper::throwBufferOverflowException(m_agent.get(), m_env);
        jthrowable raised = m_env->ExceptionOccurred();
        ASSERT_NE(nullptr, raised);
        // Cleared before the class lookup and the text call below, which must not run with an
        // exception pending. The local reference in raised stays valid.
        m_env->ExceptionClear();
        jclass expected = findClass("com/vantorell/diagnostics/agent/BufferOverflowException");
        EXPECT_TRUE(m_env->IsInstanceOf(raised, expected));
        util::String text;
        // This text lacks the leading "Exception " that JniException puts before it.
        ASSERT_TRUE(JniExceptionHelper::throwableToString(m_agent.get(), m_env, raised, text));
        EXPECT_STREQ("com.vantorell.diagnostics.agent.BufferOverflowException: No next buffer available.",
                     text.c_str());
        m_env->DeleteLocalRef(expected);
        m_env->DeleteLocalRef(raised);
        EXPECT_NE(nullptr, m_agent->getJniCache().bufferOverflowExceptionClass().get());
    }
}

}  // namespace
