/*
 * Runs one pass at a time: borrow the thread's JNIEnv, open a local frame, resolve the Java method
 * if no earlier pass managed to, call it, close the frame. The return value is 0 on every path, so
 * callers cannot tell a skipped pass from a completed one.
 */
#include "technology/java/MetricsTask.h"

#include <exception>
#include <new>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniUtil.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

// References a pass makes: the class look-up's and the call's own.
constexpr jint kFrameCapacity = 4;

}  // namespace

MetricsTask::MetricsTask(JavaAgent* agent) : m_agent(agent), m_class(nullptr), m_method(nullptr) {}

void MetricsTask::lookUp(JNIEnv* env) {
    AutoJniLocalRef<jclass> local(env, JniUtil::findClass(m_agent, env, kClassName));
    jmethodID method = JniUtil::getStaticMethodID(m_agent, env, local.get(), kMethodName, kSignature);
    // A method ID stays valid only while its class is loaded, so this reference protects both
    // cached values.
    jclass global = static_cast<jclass>(env->NewGlobalRef(local.get()));
    if (global == nullptr) {
        JniUtil::clearPendingException(env);
        throw std::bad_alloc();
    }
    // Assigned last: a non-null m_class implies a usable m_method, and a throw above leaves the
    // look-up to be retried.
    m_class = global;
    m_method = method;
}

int32_t MetricsTask::run(apr_thread_t*, agent::communication::EventSender*) {
    JNIEnv* env = m_agent->findJniEnv();
    if (env == nullptr) {
        return 0;
    }
    // A failed push opens no frame, hence the return without a pop.
    if (env->PushLocalFrame(kFrameCapacity) != 0) {
        JniUtil::clearPendingException(env);
        return 0;
    }
    try {
        if (m_class == nullptr) {
            lookUp(env);
        }
        env->CallStaticVoidMethod(m_class, m_method);
        JniUtil::clearPendingException(env);
    } catch (const std::exception& e) {
        util::Log* log = m_agent->getLog();
        if (log->isLoggable(util::Log::kInfo)) {
            log->logFormatted(util::Log::kInfo, "Exception occurred while sending metric events: %s",
                              e.what());
        }
    }
    env->PopLocalFrame(nullptr);
    return 0;
}

void MetricsTask::releaseJavaReferences(JNIEnv* env) {
    if (m_class != nullptr && env != nullptr) {
        env->DeleteGlobalRef(m_class);
    }
    // Resetting makes a repeated call harmless and sends a later pass back through lookUp.
    m_class = nullptr;
    m_method = nullptr;
}

}  // namespace java
}  // namespace technology
