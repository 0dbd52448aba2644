#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "util/String.h"

namespace technology {
namespace java {
namespace jvmti {

// The JVMTI event callbacks of the agent. Each is a boundary: it reaches the agent through
// JvmtiAgent::getJvmtiInstance() (and does nothing without one), catches everything and logs it.

// The life of the VM and its threads (JvmtiLifecycle.cpp).
void JNICALL VMStart(jvmtiEnv* jvmti, JNIEnv* env);
void JNICALL VMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
void JNICALL ThreadStart(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
void JNICALL ThreadEnd(jvmtiEnv* jvmti, JNIEnv* env, jthread thread);
void JNICALL VMDeath(jvmtiEnv* jvmti, JNIEnv* env);

// The class road (JvmtiClassRoad.cpp, JvmtiRedefinition.cpp).
void JNICALL ClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass redefined, jobject loader, const char* name,
                               jobject protectionDomain, jint length, const unsigned char* bytes,
                               jint* newLength, unsigned char** newBytes);
void JNICALL ClassLoad(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass clazz);
void JNICALL ClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jclass clazz);
// Runs on whatever VM thread frees the object: it only queues the tag.
void JNICALL ObjectFree(jvmtiEnv* jvmti, jlong tag);

// Class.forName(name with '.', false, loader): the class (a local reference). A Java exception (the class
// is missing, say) leaves as JniExceptionHelper::JniException, with nothing pending.
jclass loadClassWithoutInit(JNIEnv* env, jobject loader, const char* internalName);
// "<loader class>@<hash> > <parent> > ... > null" for the loader and its parents ("null" alone for the
// bootstrap loader); after maxDepth loaders the rest is "...". A loader that cannot be described ends the
// text with "?".
util::String describeClassLoaderChain(JNIEnv* env, jvmtiEnv* jvmti, jobject loader, int32_t maxDepth);
// The tag of the class's loader: 0 for the bootstrap loader and when it cannot be read (warned once).
// tagged (when given) tells whether the tag names a loader of the registry: true for the bootstrap loader
// and for a tag with the class loader flag. env, when given, is the calling thread's JNI environment, which
// deletes the loader's local reference (without it the agent looks the thread's environment up).
int64_t getClassLoaderTag(jvmtiEnv* jvmti, jclass clazz, bool* tagged = nullptr, JNIEnv* env = nullptr);
// The class's name in internal form ("a/b/C"), as a heap copy (free), or null when the VM cannot say (a
// warning with the error's name) or the class has no such name (an array or a primitive type).
char* getClassName(jvmtiEnv* jvmti, jclass clazz);
// The name inside a class signature: "Lname;" without its first and last character ("a/b/C"); a signature
// shorter than two characters as it is, null as the empty text.
util::String nameOfSignature(const char* signature);

// Garbage collection, resource exhaustion, the data dump signal and (debug) exceptions (JvmtiAgentHeap.cpp).
// The garbage collection callbacks run on the VM's thread with every Java thread stopped: they only note the
// suspension (atomics), which the event sender's timer thread reports.
void JNICALL GarbageCollectionStart(jvmtiEnv* jvmti);
void JNICALL GarbageCollectionFinish(jvmtiEnv* jvmti);
void JNICALL ResourceExhausted(jvmtiEnv* jvmti, JNIEnv* env, jint flags, const void* reserved,
                               const char* description);
void JNICALL DataDumpRequest(jvmtiEnv* jvmti);
void JNICALL Exception(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                       jobject exception, jmethodID catchMethod, jlocation catchLocation);

// Fills the agent's entries of a zeroed callback table (the Exception entry only with withException). An
// event whose entry stays empty is neither enabled nor reported as active: the class-load hook and class
// tracking, the dumps and the garbage collection events add their entries here as they come.
void fillEventCallbacks(jvmtiEventCallbacks& table, bool withException);

// The thread's name and group are read again at its next sample or dump (the thread was renamed): every
// record reads its group again (JvmtiThreadData::threadRenamed), with no lock and no VM call on the renaming
// thread.
void invalidateThreadInfo(JNIEnv* env, jthread thread);

}  // namespace jvmti
}  // namespace java
}  // namespace technology
