/* The peer of bench/jvm_startup.sh: a JVMTI agent that asks the VM for its environment and does nothing
   else, so that the VM pays what loading any agent costs. */
#include <jni.h>
#include <jvmti.h>

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    jvmtiEnv* jvmti = NULL;
    (void)options;
    (void)reserved;
    return (*vm)->GetEnv(vm, (void**)&jvmti, JVMTI_VERSION_1_0) == JNI_OK ? 0 : -1;
}
