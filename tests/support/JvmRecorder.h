#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace testsupport {

// The C++ side of the Java test classes' recording knob (com.vantorell.diagnostics.agent.testing.Recorder):
// every call that the native code makes into a test class is recorded as "Class.method(arguments)", and
// switches make a method throw or return a chosen value. Methods are named as in the record
// ("Agent.getInstance"). A failing JNI call fails the current test; nothing is left pending.
class JvmRecorder {
public:
    // The recorded calls in order; the record is emptied.
    static std::vector<std::string> drain(JNIEnv* env);
    // As drain, each line followed by " @ " and the calling thread's name.
    static std::vector<std::string> drainWithThreads(JNIEnv* env);
    // Every later call of method throws a new throwableClass(message) (a Java class name with dots, which
    // needs a constructor taking a String).
    static void throwOn(JNIEnv* env, const char* method, const char* throwableClass, const char* message);
    static void returnIntOn(JNIEnv* env, const char* method, jint value);
    static void returnLongOn(JNIEnv* env, const char* method, jlong value);
    static void returnBooleanOn(JNIEnv* env, const char* method, bool value);
    // value may be null (the method then returns null).
    static void returnObjectOn(JNIEnv* env, const char* method, jobject value);
    // Drops the record and every switch (the JVM fixture does it before each test).
    static void reset(JNIEnv* env);
};

}  // namespace testsupport
