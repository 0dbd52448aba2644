/* The peer of the JVMTI benchmarks: a JVMTI agent that asks the VM for its environment and does nothing
   else, so that the VM pays what loading any agent costs (bench/jvm_startup.sh). With the option "hook" it
   also has a class-load hook that does nothing, so that the VM pays what handing every class to an agent
   costs (bench/class_hook.sh). */
#include <jni.h>
#include <jvmti.h>
#include <string.h>

static void JNICALL IgnoreClass(jvmtiEnv* jvmti, JNIEnv* env, jclass redefined, jobject loader, const char* name,
                                jobject domain, jint length, const unsigned char* bytes, jint* newLength,
                                unsigned char** newBytes) {
    (void)jvmti;
    (void)env;
    (void)redefined;
    (void)loader;
    (void)name;
    (void)domain;
    (void)length;
    (void)bytes;
    (void)newLength;
    (void)newBytes;
}

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    jvmtiEnv* jvmti = NULL;
    jvmtiEventCallbacks callbacks;
    (void)reserved;
    if ((*vm)->GetEnv(vm, (void**)&jvmti, JVMTI_VERSION_1_0) != JNI_OK) {
        return -1;
    }
    if (options == NULL || strcmp(options, "hook") != 0) {
        return 0;
    }
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = IgnoreClass;
    if ((*jvmti)->SetEventCallbacks(jvmti, &callbacks, (jint)sizeof callbacks) != JVMTI_ERROR_NONE ||
        (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, NULL) !=
            JVMTI_ERROR_NONE) {
        return -1;
    }
    return 0;
}
