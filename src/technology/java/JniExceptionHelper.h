#pragma once

#include <jni.h>

#include <cstdint>
#include <exception>

#include "util/String.h"

namespace technology {
namespace java {

class JavaAgent;

// Turns Java exceptions into exceptions of the agent. This is the one place where pending Java exceptions
// are tested, rendered and cleared; the JNI helpers call throwIfPending after their JNI calls, and
// boundaries (natives, VM callbacks, tasks) catch the resulting JniException, log its text and carry on.
//
// Rendering makes many JNI calls; each is followed by ExceptionClear, so rendering never leaves a Java
// exception pending and never throws a JniException of its own. It runs inside a local frame of its own and
// deletes the references it takes per stack element, so that an agent thread that stays attached to the VM
// (and never ends a native frame) does not collect local references. The cause chain ends after
// kMaxCauseDepth throwables or at a throwable already rendered.
//
// The agent may be null: then no out-of-memory error is counted and a process-wide cache serves the look-ups.
class JniExceptionHelper {
public:
    static constexpr int32_t kMaxCauseDepth = 64;

    // A Java exception raised by a JNI call, rendered into text.
    class JniException : public std::exception {
    public:
        // Clears the pending Java exception, counts a java.lang.OutOfMemoryError (or any throwable when that
        // class cannot be found) in the agent, and renders: "Unknown exception occurred." for a null
        // throwable; with the stack flag the whole chain (describeThrowableChain); without it "Exception "
        // followed by the throwable's toString text when there is one.
        JniException(JavaAgent* agent, JNIEnv* env, jthrowable throwable, bool withStack);
        ~JniException() override = default;

        const char* what() const noexcept override { return m_message.c_str(); }

    private:
        util::String m_message;
    };

    // Returns when no Java exception is pending; otherwise throws a JniException built from it (which
    // clears it). A null env throws util::NullPointerException.
    static void throwIfPending(JavaAgent* agent, JNIEnv* env, bool withStack);

    // The throwable's toString text into text; false (text untouched) when the method, the call or the
    // characters are not available.
    static bool throwableToString(JavaAgent* agent, JNIEnv* env, jthrowable throwable, util::String& text);
    // getCause of the throwable as a new local reference, or null.
    static jthrowable getCause(JavaAgent* agent, JNIEnv* env, jthrowable throwable);
    // Appends the throwable's toString text, then "\n\tat " and the text of each stack element ("unknown"
    // for an element that cannot be read); nothing of the stack when the stack trace cannot be had.
    static void appendThrowable(JavaAgent* agent, JNIEnv* env, jthrowable throwable, util::String& text);
    // "Exception " followed by the throwable (appendThrowable) and each cause after "\nCaused by ". A cause
    // already rendered ends the chain with "\nCaused by [CIRCULAR REFERENCE: <its text>]"; after
    // kMaxCauseDepth throwables the chain ends with "\nCaused by ... (further causes not shown)".
    static util::String describeThrowableChain(JavaAgent* agent, JNIEnv* env, jthrowable throwable);

    // Raises com/vantorell/diagnostics/agent/BufferOverflowException "No next buffer available." in the
    // calling thread for the event buffer natives. When the class cannot be had, logs "Could not find
    // BufferOverflowException! %s" at severe and raises nothing. Never throws.
    static void throwBufferOverflowException(JavaAgent* agent, JNIEnv* env);
};

}  // namespace java
}  // namespace technology
