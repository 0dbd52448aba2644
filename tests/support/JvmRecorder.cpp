/*
 * Drives the Java recorder class through JNI: it reads the recorded calls as strings and sets
 * switches for how a named method behaves. The switches go through callSwitch and the reads
 * through drainLines, while reset makes its own call. Each path opens a local frame, looks up
 * class and method afresh, makes the call and pops the frame. Failures pass through succeeded,
 * which turns them into test failures.
 */
#include "support/JvmRecorder.h"

#include <gtest/gtest.h>

#include "support/JvmFixture.h"

namespace testsupport {

namespace {

constexpr const char* kRecorderClass = "com/vantorell/diagnostics/agent/testing/Recorder";

// True when the last JNI call left no exception; otherwise describes and clears it and fails the test.
bool succeeded(JNIEnv* env, const char* what) {
    // Most JNI functions must not be called with an exception pending, hence the clearing below.
    // After it, a second check of the same failure returns true, so callers test the returned
    // pointer as well.
    if (!env->ExceptionCheck()) {
        return true;
    }
    env->ExceptionDescribe();
    env->ExceptionClear();
    ADD_FAILURE() << "Recorder." << what << " failed";
    return false;
}

// Calls a static void method of the recorder with a method name and the rest of the arguments.
template <typename... Args>
void callSwitch(JNIEnv* env, const char* name, const char* signature, const char* method, Args... args) {
    // A failed push leaves an OutOfMemoryError pending, which succeeded reports and clears. No
    // frame was opened then, so there is none to pop.
    if (env->PushLocalFrame(8) != 0) {
        succeeded(env, name);
        return;
    }
    jclass recorder = env->FindClass(kRecorderClass);
    if (succeeded(env, name) && recorder != nullptr) {
        jmethodID id = env->GetStaticMethodID(recorder, name, signature);
        jstring methodText = succeeded(env, name) && id != nullptr ? env->NewStringUTF(method) : nullptr;
        if (succeeded(env, name) && methodText != nullptr) {
            env->CallStaticVoidMethod(recorder, id, methodText, args...);
            succeeded(env, name);
        }
    }
    env->PopLocalFrame(nullptr);
}

std::vector<std::string> drainLines(JNIEnv* env, const char* name) {
    std::vector<std::string> lines;
    if (env->PushLocalFrame(8) != 0) {
        succeeded(env, name);
        return lines;
    }
    jclass recorder = env->FindClass(kRecorderClass);
    // If FindClass fails, succeeded reports it here and id stays null. The later checks find no
    // exception but stop at the null id and the null array, so one failure gives one report and an
    // empty result.
    jmethodID id = succeeded(env, name) && recorder != nullptr
                       ? env->GetStaticMethodID(recorder, name, "()[Ljava/lang/String;")
                       : nullptr;
    jobjectArray array = succeeded(env, name) && id != nullptr
                             ? static_cast<jobjectArray>(env->CallStaticObjectMethod(recorder, id))
                             : nullptr;
    if (succeeded(env, name) && array != nullptr) {
        const jsize length = env->GetArrayLength(array);
        for (jsize i = 0; i < length; ++i) {
            jstring line = static_cast<jstring>(env->GetObjectArrayElement(array, i));
            if (!succeeded(env, name)) {
                break;
            }
            lines.push_back(javaText(env, line));
            // Frees each line's reference at once, since the frame was opened for 8 references and
            // the record may hold many more lines.
            env->DeleteLocalRef(line);
        }
    }
    env->PopLocalFrame(nullptr);
    return lines;
}

}  // namespace

std::vector<std::string> JvmRecorder::drain(JNIEnv* env) {
    return drainLines(env, "drain");
}

std::vector<std::string> JvmRecorder::drainWithThreads(JNIEnv* env) {
    return drainLines(env, "drainWithThreads");
}

void JvmRecorder::throwOn(JNIEnv* env, const char* method, const char* throwableClass, const char* message) {
    if (env->PushLocalFrame(4) != 0) {
        succeeded(env, "throwOn");
        return;
    }
    jstring classText = env->NewStringUTF(throwableClass);
    jstring messageText = succeeded(env, "throwOn") ? env->NewStringUTF(message) : nullptr;
    if (succeeded(env, "throwOn") && classText != nullptr && messageText != nullptr) {
        // callSwitch pushes a frame of its own inside this one; the two strings belong to the
        // outer frame and stay valid until it is popped.
        callSwitch(env, "throwOn", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", method,
                   classText, messageText);
    }
    env->PopLocalFrame(nullptr);
}

void JvmRecorder::returnIntOn(JNIEnv* env, const char* method, jint value) {
    callSwitch(env, "returnIntOn", "(Ljava/lang/String;I)V", method, value);
}

void JvmRecorder::returnLongOn(JNIEnv* env, const char* method, jlong value) {
    callSwitch(env, "returnLongOn", "(Ljava/lang/String;J)V", method, value);
}

void JvmRecorder::returnBooleanOn(JNIEnv* env, const char* method, bool value) {
    callSwitch(env, "returnBooleanOn", "(Ljava/lang/String;Z)V", method, static_cast<jboolean>(value));
}

void JvmRecorder::returnObjectOn(JNIEnv* env, const char* method, jobject value) {
    callSwitch(env, "returnOn", "(Ljava/lang/String;Ljava/lang/Object;)V", method, value);
}

void JvmRecorder::reset(JNIEnv* env) {
    if (env->PushLocalFrame(4) != 0) {
        succeeded(env, "reset");
        return;
    }
    jclass recorder = env->FindClass(kRecorderClass);
    jmethodID id = succeeded(env, "reset") && recorder != nullptr
                       ? env->GetStaticMethodID(recorder, "reset", "()V")
                       : nullptr;
    if (succeeded(env, "reset") && id != nullptr) {
        env->CallStaticVoidMethod(recorder, id);
        succeeded(env, "reset");
    }
    env->PopLocalFrame(nullptr);
}

}  // namespace testsupport
