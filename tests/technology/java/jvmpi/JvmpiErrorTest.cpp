/*
 * Checks who owns the text of a JvmpiError. A literal comes back from what() as the same pointer,
 * while a text built by format() must outlive its arguments, the error it was made for and the
 * copies taken along the way.
 */
#include "technology/java/jvmpi/JvmpiError.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using technology::java::jvmpi::JvmpiError;

TEST(JvmpiErrorTest, ALiteralIsKeptAsItsPointer) {
    static const char kText[] = "Couldn't get Thread!";
    const JvmpiError error(kText);
    EXPECT_EQ(kText, error.what());
    // A null text reads as a fixed message, so what() still gives a usable string.
    EXPECT_STREQ("JVMPI error", JvmpiError(nullptr).what());
}

// A text formatted at run time outlives the buffer it came from and every copy of the error but the last.
TEST(JvmpiErrorTest, AFormattedTextLivesAsLongAsAnyCopy) {
    std::string name = "worker-1";
    JvmpiError* copy = nullptr;
    {
        const JvmpiError original =
            JvmpiError::format("Thread[%d] '%s' couldn't be resumed, behaviour of the SUD might be compromised.", 3,
                               name.c_str());
        copy = new JvmpiError(original);
    }
    name.assign(64, 'x');
    EXPECT_STREQ("Thread[3] 'worker-1' couldn't be resumed, behaviour of the SUD might be compromised.",
                 copy->what());
    JvmpiError assigned("other");
    assigned = *copy;
    // The assigned error must not lose its text with the copy it was taken from.
    delete copy;
    EXPECT_STREQ("Thread[3] 'worker-1' couldn't be resumed, behaviour of the SUD might be compromised.",
                 assigned.what());
}

}  // namespace
