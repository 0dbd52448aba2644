/*
 * Reads the JVM's heap usage through JNI calls to java.lang.Runtime and joins it with process and
 * host memory figures for the end record of a heap dump. sendMemoryDumpEnd gets its figures from
 * getMemoryValues, which starts with getHeapUsageValues. A figure that cannot be read does not
 * stop the dump; its default goes into the record instead. The env passed in must belong to the
 * calling thread, as JNI requires.
 */
#include "technology/java/JavaHeap.h"

#include <exception>

#include "metrics/OSPerformanceMetrics.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaMemDumpClient.h"
#include "technology/java/JniUtil.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {

JavaHeap::JavaHeap(JavaAgent* agent, JNIEnv* env) : Heap(agent), m_javaAgent(agent), m_env(env) {}

JavaHeap::~JavaHeap() {
    m_env = nullptr;
}

shared::heap::MemDumpClient* JavaHeap::createClient() {
    return new JavaMemDumpClient(m_javaAgent, m_javaAgent->getConfiguration());
}

void JavaHeap::getHeapUsageValues(JNIEnv* env, int64_t& maxHeap, int64_t& totalHeap, int64_t& freeHeap) {
    maxHeap = 0;
    totalHeap = 0;
    freeHeap = 0;
    try {
        AutoJniLocalRef<jobject> runtime(
            env, JniUtil::callStaticMethod(m_javaAgent, env, "java/lang/Runtime", "getRuntime",
                                           "()Ljava/lang/Runtime;", 'l')
                     .l);
        // Each result is stored as soon as it is read, so if freeMemory fails, the maximum and
        // total already read are kept.
        maxHeap = JniUtil::callMethod(m_javaAgent, env, runtime.get(), "maxMemory", "()J", 'j').j;
        totalHeap = JniUtil::callMethod(m_javaAgent, env, runtime.get(), "totalMemory", "()J", 'j').j;
        freeHeap = JniUtil::callMethod(m_javaAgent, env, runtime.get(), "freeMemory", "()J", 'j').j;
    } catch (const std::exception& e) {
        m_javaAgent->getLog()->logFormatted(
            util::Log::kWarning,
            "JavaHeap:getHeapUsageValues(): could not retrieve max/total/free Memory: %s", e.what());
    }
}

JavaHeap::MemoryValues JavaHeap::getMemoryValues(JNIEnv* env) {
    MemoryValues values;
    getHeapUsageValues(env, values.m_maxHeap, values.m_totalHeap, values.m_freeHeap);
    util::OSPerformanceMetrics* metrics = m_javaAgent->getOSPerformanceMetrics();
    if (metrics != nullptr) {
        // Read into locals first, so a call that fails halfway cannot leave a mix of new figures
        // and defaults in the result.
        int64_t memory = -1;
        int64_t total = -1;
        int64_t used = -1;
        if (metrics->getMemoryValues(memory, total, used)) {
            values.m_processMemory = memory;
            values.m_hostTotalMemory = total;
            values.m_hostUsedMemory = used;
        }
    }
    return values;
}

int JavaHeap::sendMemoryDumpEnd(JNIEnv* env) {
    const MemoryValues values = getMemoryValues(env);
    util::TimeProvider* time = m_javaAgent->getTimeProvider();
    // Without a time provider the record carries 0 ticks. The host figures are not part of it.
    return sendHeapDumpEnd(time != nullptr ? time->getTicks() : 0, values.m_maxHeap, values.m_totalHeap,
                           values.m_freeHeap, values.m_processMemory);
}

}  // namespace java
}  // namespace technology
