#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "util/String.h"

namespace util {
class Bitset;
class Log;
}  // namespace util

namespace technology {
namespace java {

class JavaAgent;

// The JNI helpers every native code path of the Java agent goes through: look-ups that turn every failure
// into an exception, typed calls of Java methods, setters of static fields, java.util.BitSet conversion and
// System.getProperty. They run on whatever Java thread calls them with that thread's JNIEnv and lock
// nothing; the agent (may be null) gives them its log, its JniCache and its out-of-memory counter.
//
// Failures: a null environment, class, object or id throws util::NullPointerException; a refused local
// capacity, a missing class, method or field, or a bad type letter throws JniError; a Java exception raised
// by a JNI call they make throws JniExceptionHelper::JniException (the Java exception is cleared). "The
// check" below is JniExceptionHelper::throwIfPending without the stack. Local references a helper makes for
// itself are deleted before it returns, also when an exception leaves it.
//
// Type letters select the JNI function of a typed call or field: 'b' byte, 'c' char, 'd' double, 'f' float,
// 'i' int, 'j' long, 'l' object, 's' short, 'z' boolean, 'v' void (calls only). Results come back in a
// jvalue, zeroed before the call; an object result is a new local reference that the caller owns.
class JniUtil {
public:
    // java.util.BitSet sizes above this are refused (JniError "BitSet too large").
    static constexpr int64_t kMaxBitSetBits = int64_t{1} << 24;

    // ---- look-ups (never return null)

    // The check; EnsureLocalCapacity(1); FindClass; the check. A new local reference.
    static jclass findClass(JavaAgent* agent, JNIEnv* env, const char* name);
    static jmethodID getMethodID(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                 const char* signature);
    static jmethodID getStaticMethodID(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                       const char* signature);
    static jfieldID getStaticFieldID(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                     const char* signature);

    // ---- typed calls

    static jvalue callStaticMethodV(JavaAgent* agent, JNIEnv* env, jclass type, jmethodID method, int letter,
                                    va_list args);
    static jvalue callMethodV(JavaAgent* agent, JNIEnv* env, jobject object, jmethodID method, int letter,
                              va_list args);
    // By class name, method name and signature (the class reference is deleted before returning).
    static jvalue callStaticMethod(JavaAgent* agent, JNIEnv* env, const char* className,
                                   const char* methodName, const char* signature, int letter, ...);
    // On the object's class, by method name and signature.
    static jvalue callMethod(JavaAgent* agent, JNIEnv* env, jobject object, const char* methodName,
                             const char* signature, int letter, ...);
    static jvalue callStaticMethodById(JavaAgent* agent, JNIEnv* env, jclass type, jmethodID method,
                                       int letter, ...);
    static jvalue callMethodById(JavaAgent* agent, JNIEnv* env, jobject object, jmethodID method, int letter,
                                 ...);

    // ---- static fields

    // Sets the static field from the member of value that the letter names (value.l whole for 'l'); any
    // other letter ('v' included) throws JniError "callStaticField: invalid field type".
    static void callStaticField(JavaAgent* agent, JNIEnv* env, jclass type, jfieldID field, int letter,
                                jvalue value);
    static void setStaticField(JavaAgent* agent, JNIEnv* env, const char* className, const char* fieldName,
                               const char* signature, int letter, jvalue value);

    // Setters of the bootstrap agent class's static fields: never throw; true on success. A missing field
    // logs "Unable to get the field '%s' of the bootstrap agent class", a failed set "Exception when setting
    // field %s in the bootstrap agent class" (both severe); the Java exception is cleared.
    static bool setBootstrapLongField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                      jlong value);
    static bool setBootstrapIntField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                     jint value);
    static bool setBootstrapBooleanField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                         bool value);
    // A null text sets the field to null.
    static bool setBootstrapStringField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                        const char* text);

    // ---- other helpers

    // System.getProperty(name) as a heap copy (the caller frees it with free), or null when name is null or
    // the property is unset.
    static char* getSystemProperty(JavaAgent* agent, JNIEnv* env, const char* name);
    // The fully qualified class name of the object (Class.getName of its class).
    static util::String getClassName(JavaAgent* agent, JNIEnv* env, jobject object);
    // ExceptionClear when an exception is pending: true then, else false.
    static bool clearPendingException(JNIEnv* env);
    // Throw; a nonzero result throws JniError with that code.
    static void throwThrowable(JNIEnv* env, jthrowable throwable);
    // ThrowNew of the named class; no class: JniError "Could not find Class."; a nonzero result: JniError
    // with that code.
    static void throwNew(JNIEnv* env, const char* className, const char* message);
    // False for code 0 (nothing written); true otherwise, after writing text (with the flag followed by a
    // blank and the JNI error name for codes -1 to -6, or the decimal code) when the level is loggable.
    static bool logJniError(util::Log* log, int32_t level, int32_t code, const char* text, bool withName);

    // ---- java.util.BitSet

    // Looks up BitSet's nextSetBit, set and length once.
    static void initBitSetCache(JavaAgent* agent, JNIEnv* env);
    // A new util::Bitset of ((length() + 7) / 8) * 8 bits with the Java set's bits.
    static std::unique_ptr<util::Bitset> readBitSet(JavaAgent* agent, JNIEnv* env, jobject bitSet);
    // Sets on the Java object every bit that is set below bits' size; returns that size.
    static int32_t writeBitSet(JavaAgent* agent, JNIEnv* env, jobject bitSet, const util::Bitset& bits);
};

}  // namespace java
}  // namespace technology
