/* A tool agent of the tests: it makes a JVMTI environment while the VM loads, with the capabilities that only
 * the load phase gives (owned and contended monitors and local variables among them), and hands it to the
 * test binary through qvTestOnLoadJvmti. Its ThreadStart and ThreadEnd events call the hooks the test sets
 * (none at first); nothing else in the VM changes. */
#include <jvmti.h>
#include <string.h>

typedef void(JNICALL* ThreadHook)(jvmtiEnv*, JNIEnv*, jthread);

static jvmtiEnv* g_jvmti = NULL;
static ThreadHook g_threadStart = NULL;
static ThreadHook g_threadEnd = NULL;

static void JNICALL onThreadStart(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    ThreadHook hook = __atomic_load_n(&g_threadStart, __ATOMIC_ACQUIRE);
    if (hook != NULL) {
        hook(jvmti, env, thread);
    }
}

static void JNICALL onThreadEnd(jvmtiEnv* jvmti, JNIEnv* env, jthread thread) {
    ThreadHook hook = __atomic_load_n(&g_threadEnd, __ATOMIC_ACQUIRE);
    if (hook != NULL) {
        hook(jvmti, env, thread);
    }
}

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    jvmtiEnv* jvmti = NULL;
    jvmtiCapabilities potential;
    jvmtiCapabilities wanted;
    jvmtiEventCallbacks callbacks;
    (void)options;
    (void)reserved;
    if ((*vm)->GetEnv(vm, (void**)&jvmti, JVMTI_VERSION_1_2) != JNI_OK || jvmti == NULL) {
        return JNI_OK;
    }
    memset(&potential, 0, sizeof potential);
    memset(&wanted, 0, sizeof wanted);
    if ((*jvmti)->GetPotentialCapabilities(jvmti, &potential) != JVMTI_ERROR_NONE) {
        return JNI_OK;
    }
    wanted.can_suspend = potential.can_suspend;
    wanted.can_get_owned_monitor_info = potential.can_get_owned_monitor_info;
    wanted.can_get_current_contended_monitor = potential.can_get_current_contended_monitor;
    wanted.can_get_monitor_info = potential.can_get_monitor_info;
    wanted.can_access_local_variables = potential.can_access_local_variables;
    wanted.can_get_thread_cpu_time = potential.can_get_thread_cpu_time;
    wanted.can_get_current_thread_cpu_time = potential.can_get_current_thread_cpu_time;
    wanted.can_get_line_numbers = potential.can_get_line_numbers;
    wanted.can_get_source_file_name = potential.can_get_source_file_name;
    wanted.can_tag_objects = potential.can_tag_objects;
    if ((*jvmti)->AddCapabilities(jvmti, &wanted) != JVMTI_ERROR_NONE) {
        return JNI_OK;
    }
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ThreadStart = &onThreadStart;
    callbacks.ThreadEnd = &onThreadEnd;
    if ((*jvmti)->SetEventCallbacks(jvmti, &callbacks, (jint)sizeof callbacks) != JVMTI_ERROR_NONE ||
        (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, NULL) != JVMTI_ERROR_NONE ||
        (*jvmti)->SetEventNotificationMode(jvmti, JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, NULL) != JVMTI_ERROR_NONE) {
        return JNI_OK;
    }
    g_jvmti = jvmti;
    return JNI_OK;
}

/* The hooks of the ThreadStart and ThreadEnd events (null: none). */
JNIEXPORT void qvTestSetThreadHooks(ThreadHook start, ThreadHook end) {
    __atomic_store_n(&g_threadStart, start, __ATOMIC_RELEASE);
    __atomic_store_n(&g_threadEnd, end, __ATOMIC_RELEASE);
}

JNIEXPORT jvmtiEnv* qvTestOnLoadJvmti(void) {
    return g_jvmti;
}
