#pragma once

#include <jni.h>

#include <optional>

#include "technology/java/ModifiedUtf8.h"

namespace technology {
namespace java {

class JavaAgent;

// Holds one Java string for a block: made from a NUL-terminated text (modified UTF-8), or the characters of
// a Java string handed in. When the block ends the guard gives the string or its characters back to the VM,
// and at both ends it turns a Java exception left pending by a JNI call into a
// JniExceptionHelper::JniException (with the stack; building it clears the Java exception).
//
// Its destructor throws that exception only when no other exception is leaving the block: while one is, it
// clears the Java exception and logs its text at warning (through the agent's log, when there is an agent).
// A guard belongs to the thread whose JNIEnv it holds.
class AutoJniString {
public:
    // NewStringUTF(text), then the check. A null text throws util::NullPointerException; when the check
    // throws the guard was never made (nothing is released).
    AutoJniString(JavaAgent* agent, JNIEnv* env, const char* text);
    // GetStringUTFChars(string), then the check. A null string throws util::NullPointerException.
    AutoJniString(JavaAgent* agent, JNIEnv* env, jstring string);
    // Release (DeleteLocalRef of the string made, or ReleaseStringUTFChars of the characters taken), then
    // the check.
    virtual ~AutoJniString() noexcept(false);
    AutoJniString(const AutoJniString&) = delete;
    AutoJniString& operator=(const AutoJniString&) = delete;

    // The Java string (made by the guard, or the one handed in).
    jstring getJavaString() const { return m_string; }
    // The text (handed in, or the characters taken from the Java string): modified UTF-8, what JNI takes.
    const char* getText() const { return m_text; }
    // The text in standard UTF-8, what the Collector and the file system take: the text itself unless it
    // needs converting, else a converted copy the guard keeps (technology/java/ModifiedUtf8.h).
    const char* getStandardText();

private:
    bool m_holdsCharacters;
    JavaAgent* m_agent;
    JNIEnv* m_env;
    jstring m_string;
    const char* m_text;
    // The text in standard UTF-8, made at the first getStandardText.
    std::optional<StandardUtf8Text> m_standard;
    // Exceptions in flight when the guard was made: more at its end means the block is being left by one.
    int m_uncaughtAtStart;
};

}  // namespace java
}  // namespace technology
