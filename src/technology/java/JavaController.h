#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "technology/shared/SharedController.h"

namespace util {
class Properties;
}

namespace technology {
namespace java {

class AutoJniAttach;
class JavaAgent;
class JavaConfiguration;
class JavaControllerClient;

// The controller of the Java agent: the shared controller's command loop, whose "controller" thread
// attaches to the VM as "qvcontroller" (a daemon of the agent's thread group) for its whole life, with:
// - the handshake properties of the control channel: the VM's system properties "os.name", "os.version",
//   "java.vm.version", "java.vm.vendor", "java.vm.name", "java.vm.info", "java.version" and "java.vendor",
//   "runtime.maxmemory", "clock.ishires" and "java.capability.redefineclasses";
// - the Java side of the agent seeing most configuration commands first (preprocessCommand): the payload
//   goes to Controller.handleCommand, or to the agent interface's measure methods (commands 72, 73, 91 to
//   94), through one direct java.nio.ByteBuffer that is reused and only grows;
// - hot sensor placement (command 7): the classes named by the Collector are looked up in their loaders and
//   handed to the VM interface's ClassRedefinition; an agent that cannot redefine answers JVMTI error 98
//   (not available) for every accepted class;
// - the live-object dump, the heap statistics and the channel notifications from the agent interface
//   (Agent.getInstance(), kept as a global reference when the agent's classes were defined at attach time).
//
// The thread detaches from the VM on every path that ends it, after deleting its global references.
// Every JNI step runs inside a local frame; a Java exception becomes a JniException that leaves the
// operation and is logged at the command loop's boundary (preprocessCommand), or is answered (statistics,
// hot sensor placement).
//
// Threads: every operation runs on the controller thread, which alone uses the JNIEnv, the agent interface
// reference and the direct buffer; no lock guards them.
class JavaController : public shared::SharedController {
public:
    static constexpr const char* kControllerThreadName = "qvcontroller";
    // The direct buffer's smallest size.
    static constexpr int32_t kMinDirectBufferSize = 1024;

    static constexpr const char* kAgentClass = "com/vantorell/diagnostics/agent/Agent";
    static constexpr const char* kAgentInterfaceSignature =
        "()Lcom/vantorell/diagnostics/agent/AgentInterface;";
    static constexpr const char* kControllerClass = "com/vantorell/diagnostics/agent/Controller";
    static constexpr const char* kHandleCommandSignature = "(IILjava/nio/ByteBuffer;)I";
    static constexpr const char* kJmxIntrospectionClass =
        "com/vantorell/diagnostics/agent/introspection/jmx/JMXIntrospection";

    // Neither argument is owned; both outlive the controller.
    JavaController(JavaAgent* agent, JavaConfiguration* configuration);
    // Shuts the controller down (joining its thread) before its members go.
    ~JavaController() override;

    // ---- virtual operations of the base, in slot order

    // The base report, then "Hot Sensor Placement" "available" or "not available".
    void getStatusReport() override;
    // Attaches the thread, registers it with the Java side and sets the handshake properties. A refused
    // attach throws JniError (the thread then serves commands without the Java side).
    void initControllerThread() override;
    // Deletes the global references and detaches the thread (whether or not the controller shuts down: the
    // thread is ending).
    void exitControllerThread() override;
    // A JavaControllerClient.
    agent::ControllerClient* createControllerClient() override;
    // 400 for codes the Java side does not see, and whenever the agent's classes are not defined, the thread
    // is not attached or instrumentation is off for out-of-memory (state 7); the measure commands also
    // without the agent interface. Otherwise the Java side's answer: 72 and 73 write probeMeasure's text,
    // 91 to 93 the raw bytes of the measure tag arrays, 94 getMeasureTagValue's text, each then 200; every
    // other forwarded code gives Controller.handleCommand's result.
    int32_t preprocessCommand(int32_t code, int32_t value,
                              agent::communication::ByteBuffer& payload) override;
    // Command 23: only while instrumentation is on; with runGarbageCollector first the agent collects
    // garbage, then the agent interface writes the live objects. No answer.
    void writeLiveObjects(bool runGarbageCollector) override;
    // Command 5: int32 -1, int32 -1, int64 -1, the agent interface's free and total memory; -1 for both
    // without the agent interface or when the Java side fails.
    void getStatistics() override;
    // Command 7 (count: the command's value). 400 without a JVMTI agent (nothing read). Otherwise the
    // request is decoded whole (a malformed one ends the connection, see RedefinitionRequest), every class
    // is looked up in its loader (0: the system class loader; others through the loaded-class registry;
    // loaders found missing are answered as freed), and the accepted ones are redefined; the answer is
    // JavaControllerClient's.
    void redefineClasses(agent::communication::ByteBuffer& payload, int32_t count) override;
    // The base, then the agent interface's method of the same name (unless instrumentation is in state 7).
    void controlChannelConnected(bool reconnected) override;
    void controlChannelDisconnected() override;
    // The base, then "agent.exclude" to the agent's class exclusions.
    bool genericProperties(const util::Properties& properties) override;

    // ---- added virtual operations

    // Copies the payload's remaining bytes (from its position) into the direct buffer, growing it first when
    // they do not fit, and sets the window to them.
    virtual void copyToDirectBuffer(agent::communication::ByteBuffer& payload);
    // limit(length) and position(0) on the direct buffer, when there is one.
    virtual void setDirectBufferWindow(int32_t length);

    // Whether Controller.handleCommand or the measure methods see the command first.
    static bool isForwardedCommand(int32_t code);
    // Whether the command is one of the measure commands (72, 73, 91 to 94).
    static bool isMeasureCommand(int32_t code);

    // ---- state of the controller thread (read by tests after the thread's operations)

    // The agent interface's global reference, or null.
    jobject getJavaController() const { return m_javaController.load(std::memory_order_acquire); }
    // The direct buffer's capacity in bytes (0 without one).
    int32_t getDirectBufferCapacity() const { return m_directCapacity.load(std::memory_order_acquire); }
    JavaAgent* getJavaAgent() const { return m_javaAgent; }

private:
    JavaControllerClient& javaClient();
    // Registers the thread with the Java side and keeps the agent interface.
    void registerWithJavaSide(JNIEnv* env);
    // The handshake properties.
    void setHandshakeProperties(JNIEnv* env);
    // The Java side's part of preprocessCommand inside its local frame.
    int32_t forwardCommand(JNIEnv* env, int32_t code, int32_t value, jobject buffer);
    // Writes a Java string as a text frame (null: the null frame) and a byte array raw (null: nothing).
    void writeJavaText(JNIEnv* env, jstring text);
    void writeJavaBytes(JNIEnv* env, jbyteArray bytes);
    // Drops the direct buffer's reference.
    void releaseDirectBuffer(JNIEnv* env);

    JavaAgent* m_javaAgent;
    JavaConfiguration* m_javaConfiguration;
    // The controller thread's attachment and its JNIEnv (null while the thread is not attached).
    std::unique_ptr<AutoJniAttach> m_attachment;
    JNIEnv* m_env;
    // Global references of the controller thread.
    std::atomic<jobject> m_javaController;
    jobject m_directBuffer;
    jclass m_controllerClass;
    void* m_directAddress;
    std::atomic<int32_t> m_directCapacity;
    jmethodID m_handleCommand;
    jmethodID m_bufferLimit;
    jmethodID m_bufferPosition;
};

}  // namespace java
}  // namespace technology
