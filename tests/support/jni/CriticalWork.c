/* The natives of the test program testing/CriticalStress: work inside a JNI critical region, as zip, CRC,
 * NIO and many native libraries do, for tests of what a heap dump does beside threads that hold the region.
 * And one of testing/Workload: JNI global references held, as native code that keeps Java objects does. */

#include <jni.h>
#include <stdint.h>
#include <time.h>

/* The threads inside a region now. */
static volatile int32_t inside;

static int64_t nowMicros(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* Holds the array's elements in a critical region: spins over them for spinMicros, then sleeps for
 * sleepMicros still inside (a thread blocked inside its region), then leaves it. No JNI call while inside. The
 * sum of the bytes it read. */
JNIEXPORT jlong JNICALL Java_com_vantorell_diagnostics_agent_testing_CriticalStress_hold(JNIEnv* env, jclass type,
                                                                                          jbyteArray data,
                                                                                          jint spinMicros,
                                                                                          jint sleepMicros) {
    (void)type;
    const jsize length = (*env)->GetArrayLength(env, data);
    jbyte* bytes = (jbyte*)(*env)->GetPrimitiveArrayCritical(env, data, NULL);
    if (bytes == NULL) {
        return -1;
    }
    __atomic_add_fetch(&inside, 1, __ATOMIC_SEQ_CST);
    jlong sum = 0;
    const int64_t until = nowMicros() + spinMicros;
    do {
        for (jsize i = 0; i < length; ++i) {
            sum += bytes[i];
        }
    } while (nowMicros() < until);
    if (sleepMicros > 0) {
        struct timespec pause;
        pause.tv_sec = sleepMicros / 1000000;
        pause.tv_nsec = (long)(sleepMicros % 1000000) * 1000;
        nanosleep(&pause, NULL);
    }
    __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST);
    (*env)->ReleasePrimitiveArrayCritical(env, data, bytes, JNI_ABORT);
    return sum;
}

/* Makes count global references to object and keeps them for the VM's life; the number made. */
JNIEXPORT jint JNICALL Java_com_vantorell_diagnostics_agent_testing_Workload_holdGlobals(JNIEnv* env, jclass type,
                                                                                        jobject object,
                                                                                        jint count) {
    (void)type;
    jint made = 0;
    for (; made < count; ++made) {
        if ((*env)->NewGlobalRef(env, object) == NULL) {
            (*env)->ExceptionClear(env);
            break;
        }
    }
    return made;
}

/* How many threads are inside a region of hold now. */
JNIEXPORT jint JNICALL Java_com_vantorell_diagnostics_agent_testing_CriticalStress_inside(JNIEnv* env, jclass type) {
    (void)env;
    (void)type;
    return __atomic_load_n(&inside, __ATOMIC_SEQ_CST);
}
