#pragma once

// The Java agent of the benchmarks that run in a JVM of their own: initialised for a VM with a private storage
// folder and no log output, its event sender's pool sending to a loopback reader (nothing waits for a
// Collector).

#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackSink.h"
#include "SinkChannel.h"
#include "agent/communication/EventSender.h"
#include "technology/java/EventNatives.h"
#include "technology/java/JavaAgent.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

namespace benchsupport {

// Creates the benchmark's JVM with the test classes on its class path and the given further options; the
// program ends when the VM cannot be made.
inline JNIEnv* createBenchJvm(std::vector<std::string> extraOptions, JavaVM** vm) {
    // Kept for the program's life: the VM may hold on to its option texts.
    static std::vector<std::string> texts;
    texts.assign(1, std::string("-Djava.class.path=") + QV_TEST_JAVA_CLASSES);
    texts.insert(texts.end(), extraOptions.begin(), extraOptions.end());
    std::vector<JavaVMOption> options(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        options[i].optionString = &texts[i][0];
        options[i].extraInfo = nullptr;
    }
    JavaVMInitArgs arguments;
    arguments.version = JNI_VERSION_1_8;
    arguments.nOptions = static_cast<jint>(options.size());
    arguments.options = options.data();
    arguments.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(vm, reinterpret_cast<void**>(&env), &arguments) != JNI_OK) {
        std::fprintf(stderr, "cannot create the JVM\n");
        std::exit(1);
    }
    return env;
}

class SinkJavaAgent : public technology::java::JavaAgent {
public:
    SinkJavaAgent(JavaVM* vm, const std::string& storage) {
        const std::string options = "storage=" + storage + ",loglevelcon=none,loglevelfile=none,hirestimer=os";
        if (init(kInterfaceJvmti, vm, options.c_str()) != 0) {
            std::fprintf(stderr, "the agent did not initialise\n");
            std::exit(1);
        }
        getLog()->setConsoleLevel(util::Log::kNone);
        if (m_connection.connect(util::SocketConnection::kSocketPlain) != 0) {
            std::fprintf(stderr, "cannot connect to the sink\n");
            std::exit(1);
        }
        auto* strategy = new technology::shared::NonBlockingSendStrategy(&m_channel);
        strategy->attachConnection();
        m_sender.reset(new agent::communication::EventSender(this, getConfiguration(), strategy));
        m_sender->getBufferManager()->start();
        setEventSender(m_sender.get());
    }
    ~SinkJavaAgent() override {
        shutdown();
        setEventSender(nullptr);
        technology::java::forgetEventBufferHandles(m_sender->getBufferManager());
        m_sender.reset();
        m_connection.close();
    }
    technology::shared::FixedSizeBufferManager& pool() { return *m_sender->getBufferManager(); }
    // A sampling engine of the benchmark's making.
    using JavaAgent::setSampling;

private:
    Sink m_sink;
    util::SocketConnection m_connection{nullptr, "127.0.0.1", m_sink.port(), 0, 0, 65536};
    SinkChannel m_channel{m_connection};
    std::unique_ptr<agent::communication::EventSender> m_sender;
};

}  // namespace benchsupport
