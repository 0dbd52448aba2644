#pragma once

#include <jni.h>

#include <cstdint>

#include "technology/java/JavaTask.h"

namespace technology {
namespace java {

class JavaAgent;

// Pulls the events the Java side has queued: calls the static method addEvents "()V" of
// com/vantorell/diagnostics/agent/EventSender once per pass. The class is held as a global reference from the
// first pass until the thread ends (releaseJavaReferences); each pass runs in a local frame of its own, so
// that the thread, which never returns to Java, collects no local references. A Java exception raised by
// addEvents is cleared; an exception of the agent's own is logged at info and the next pass tries again.
class MetricsTask : public JavaTask {
public:
    static constexpr const char* kClassName = "com/vantorell/diagnostics/agent/EventSender";
    static constexpr const char* kMethodName = "addEvents";
    static constexpr const char* kSignature = "()V";

    // agent is not owned and outlives the task.
    explicit MetricsTask(JavaAgent* agent);
    ~MetricsTask() override = default;
    MetricsTask(const MetricsTask&) = delete;
    MetricsTask& operator=(const MetricsTask&) = delete;

    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;
    void releaseJavaReferences(JNIEnv* env) override;

private:
    // Looks up the class and the method once; throws what the JNI helpers throw.
    void lookUp(JNIEnv* env);

    JavaAgent* m_agent;
    jclass m_class;
    jmethodID m_method;
};

}  // namespace java
}  // namespace technology
