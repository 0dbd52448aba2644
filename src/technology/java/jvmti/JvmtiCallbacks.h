#pragma once

#include <jni.h>
#include <jvmti.h>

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

// Fills the agent's entries of a zeroed callback table (the Exception entry only with withException). An
// event whose entry stays empty is neither enabled nor reported as active: the class-load hook and class
// tracking, the dumps and the garbage collection events add their entries here as they come.
void fillEventCallbacks(jvmtiEventCallbacks& table, bool withException);

// The thread's name and group are read again at its next sample or dump (the thread was renamed); takes
// "AgentThreadLock" exclusively.
void invalidateThreadInfo(JNIEnv* env, jthread thread);

}  // namespace jvmti
}  // namespace java
}  // namespace technology
