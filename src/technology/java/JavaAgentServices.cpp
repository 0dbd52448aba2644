// The Java agent's services to the natives of its Java side: metric browse, the weak-reference dump, and the
// defaults of the operations that the virtual machine interfaces implement.

#include <exception>
#include <new>
#include <vector>

#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/MetricBrowseClient.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaHeap.h"
#include "technology/java/JniUtil.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/Sampling.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {

using agent::communication::MetricBrowseClient;

namespace {

// JNI matches this descriptor exactly, return type included: if getInstance() on the Java side
// returns another type, the lookup fails until this text is changed with it.
constexpr const char* kAgentInstanceSignature = "()Lcom/vantorell/diagnostics/agent/AgentInterface;";

// Agent.getInstance() as a new local reference (null when the Java side has none).
jobject agentInstance(JavaAgent* agent, JNIEnv* env) {
    // The 'l' asks for an object result, which is then read from the jvalue member of the same
    // name; callers hold it in an AutoJniLocalRef.
    return JniUtil::callStaticMethod(agent, env, JavaAgent::kAgentClass, "getInstance",
                                     kAgentInstanceSignature, 'l')
        .l;
}

}  // namespace

// ---- metric browse

void JavaAgent::browseMetrics(int32_t request) {
    // Only requests 0 and 1 are passed to the Java side, with the number unchanged; every other
    // value is left to the base class.
    if (request != 0 && request != 1) {
        shared::SharedAgent::browseMetrics(request);
        return;
    }
    util::Log* log = getLog();
    try {
        JNIEnv* env = getJniEnv();
        if (env == nullptr) {
            return;
        }
        log->log(util::Log::kInfo, "JavaAgent::metricBrowse() ... start metric browse.");
        // Stays 0 until this call has installed a client. A failure before that point makes
        // closeMetricBrowse do nothing, so a session opened by another call is left alone.
        uint64_t serial = 0;
        try {
            {
                // Held from the test through the connect to the installation, so two calls cannot
                // both find the pointer null and open two sessions.
                util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
                if (m_metricBrowseClient != nullptr) {
                    log->log(
                        util::Log::kSevere,
                        "Only one browse session is allowed but browseclient already exists, aborting call.");
                    return;
                }
                // Kept in a local pointer until it is connected: when connect fails, the throw
                // destroys it, m_metricBrowseClient stays null and a later browse can start.
                std::unique_ptr<MetricBrowseClient> client(new MetricBrowseClient(this, getConfiguration()));
                const int status = client->connect(agent::Client::kReasonRegister);
                if (status != 0) {
                    throw util::ConnectionError("Connect failed.", status);
                }
                m_metricBrowseClient = std::move(client);
                // Counted under the lock that installs the client, so the number and the client
                // always change together.
                serial = ++m_metricBrowseSerial;
            }
            // No lock is held across the call into Java: the Java side may answer on this very thread.
            AutoJniLocalRef<jobject> instance(env, agentInstance(this, env));
            JniUtil::callMethod(this, env, instance.get(), "browseMetrics", "(I)V", 'v',
                                static_cast<jint>(request));
            log->log(util::Log::kInfo, "JavaAgent::metricBrowse() ... call sent to java agent.");
        } catch (const util::ConnectionError& e) {
            log->logFormatted(util::Log::kSevere, "Error while sending metric browse ... info:<%s>",
                              e.what());
            // The Java side may have ended this session before the error arrived, and another call
            // may have opened the next one; the serial keeps that newer client open.
            closeMetricBrowse(serial);
        } catch (const std::exception& e) {
            log->logFormatted(util::Log::kWarning, "metricBrowse() ... %s", e.what());
            closeMetricBrowse(serial);
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
}

// Drops the client only if it still belongs to the session numbered serial. If a call opened
// session 3, the Java side ended it and another thread opened session 4, then 3 differs from 4 and
// the client stays. If session 3 ended without a successor, the numbers match but the pointer is
// already null and the reset has no effect.
void JavaAgent::closeMetricBrowse(uint64_t serial) {
    util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
    if (serial != 0 && m_metricBrowseSerial == serial) {
        m_metricBrowseClient.reset();
    }
}

// Only asks the Java side to cancel. The client stays open here; it is closed when
// sendEndMetricBrowse or sendAbortMetricBrowse is called. A failure is logged and not passed on.
void JavaAgent::cancelBrowseMetrics() {
    util::Log* log = getLog();
    try {
        log->log(util::Log::kInfo, "JavaAgent::cancelBrowseMetrics()");
        JNIEnv* env = getJniEnv();
        if (env == nullptr) {
            return;
        }
        AutoJniLocalRef<jobject> instance(env, agentInstance(this, env));
        JniUtil::callMethod(this, env, instance.get(), "cancelBrowseMetrics", "()V", 'v');
        log->log(util::Log::kInfo, "JavaAgent::cancelBrowseMetrics() ... call sent to java agent.");
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kWarning, "JavaAgent::cancelBrowseMetrics() ... %s", e.what());
    }
}

void JavaAgent::sendStartMetricBrowse(int32_t value, int32_t itemCount) {
    getLog()->logFormatted(util::Log::kInfo, "JavaAgent::sendStartMetricBrowse() ... items: <%d>", itemCount);
    // Held across the send as well as the test, so that an end or abort on another thread cannot
    // destroy the client while it is in use.
    util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
    if (m_metricBrowseClient == nullptr) {
        getLog()->log(util::Log::kWarning, "JavaAgent::sendStartMetricBrowse(): no metric browse is open");
        return;
    }
    m_metricBrowseClient->sendStartBrowse(value, itemCount);
}

bool JavaAgent::sendMetricBrowseData(const void* data, int32_t length) {
    util::Log* log = getLog();
    if (log->isLoggable(util::Log::kFiner)) {
        log->logFormatted(util::Log::kFiner,
                          "JavaAgent::sendMetricBrowseData() ... sending data, length: <%d>", length);
    }
    util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
    // Data that arrive with no browse open are dropped with a warning, while an open browse
    // ignores a length of zero or less without one.
    if (m_metricBrowseClient == nullptr) {
        log->log(util::Log::kWarning, "JavaAgent::sendMetricBrowseData(): no metric browse is open");
    } else if (length > 0) {
        m_metricBrowseClient->sendBytes(data, length);
    }
    return true;
}

void JavaAgent::sendEndMetricBrowse() {
    getLog()->log(util::Log::kInfo, "JavaAgent::sendEndMetricBrowse()");
    util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
    if (m_metricBrowseClient == nullptr) {
        getLog()->log(util::Log::kWarning, "JavaAgent::sendEndMetricBrowse(): no metric browse is open");
        return;
    }
    // The end message needs the client, so it goes out before the reset. Once the pointer is null,
    // browseMetrics accepts the next session.
    m_metricBrowseClient->sendEndBrowse();
    m_metricBrowseClient.reset();
}

void JavaAgent::sendAbortMetricBrowse(int32_t reason) {
    getLog()->log(util::Log::kInfo, "JavaAgent::sendAbortMetricBrowse()");
    util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
    if (m_metricBrowseClient == nullptr) {
        getLog()->log(util::Log::kWarning, "JavaAgent::sendAbortMetricBrowse(): no metric browse is open");
        return;
    }
    // Only the low byte of the reason is sent: 259 goes out as 3, and -1 as 255.
    m_metricBrowseClient->sendCancelBrowse(reason & 0xff);
    m_metricBrowseClient.reset();
}

// The answer can be outdated as soon as the lock is released, which is why the send methods test
// the pointer again under their own lock.
bool JavaAgent::isMetricBrowseOpen() {
    util::AutoLock<util::Mutex> lock(*m_metricBrowseMutex);
    return m_metricBrowseClient != nullptr;
}

// ---- weak-reference dump

bool JavaAgent::startWeakRefDump(JNIEnv* env) {
    util::Log* log = getLog();
    // Held through the connect and the start record, so writes and finishes on other threads wait
    // until the dump is either installed or given up.
    util::AutoLock<util::Mutex> lock(*m_weakRefDumpMutex);
    if (m_weakRefDump != nullptr) {
        return false;
    }
    const agent::Configuration* configuration = getConfiguration();
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    if (flags != nullptr && flags->debugMemdumpNative.get()) {
        log->log(util::Log::kDebug, "Starting weakrefdump");
    }
    try {
        // Lives in a local pointer until the start record is out: each early return destroys it
        // and leaves m_weakRefDump null, so a later start can try again.
        std::unique_ptr<JavaHeap> dump(new JavaHeap(this, env));
        const int connected = dump->connectClient();
        if (connected != 0) {
            log->logFormatted(util::Log::kWarning,
                              "JavaAgent::startWeakRefDump(): Could not connect the heap dump channel (%d)",
                              connected);
            return false;
        }
        // A version class that is neither of the two tested gets kWeakRefDumpKindOther, so the
        // start record has a kind in every case.
        const int32_t versionClass = getJavaVersionClass();
        const int32_t kind =
            versionClass == kJavaVersion14
                ? kWeakRefDumpKind14
                : (versionClass == kJavaVersion5 ? kWeakRefDumpKind5 : kWeakRefDumpKindOther);
        if (dump->sendHeapDumpStart(kind, getTimeProvider()->getTicks(), -1) != 0) {
            return false;
        }
        m_weakRefDump = std::move(dump);
        return true;
    } catch (const std::bad_alloc&) {
        // Only a failed allocation is turned into a result of false; other exceptions reach the
        // caller, and unwinding frees the lock and the local dump.
        log->log(util::Log::kSevere, "BaseAgent::startWeakRefDump(): Out of memory.");
        return false;
    }
}

void JavaAgent::writeWeakRefDump(const void* bytes, int64_t count) {
    util::AutoLock<util::Mutex> lock(*m_weakRefDumpMutex);
    if (m_weakRefDump == nullptr) {
        getLog()->log(util::Log::kWarning, "WeakRefDump tried to write to already closed WeakRefHeap");
        return;
    }
    if (count <= 0) {
        return;
    }
    try {
        m_weakRefDump->sendBytes(bytes, count);
    } catch (const std::bad_alloc&) {
        getLog()->log(util::Log::kSevere, "BaseAgent::writeWeakRefDump(): Out of memory.");
        // A block that could not be sent ends the dump without an end record; later writes and the
        // finish then find no dump and only log a warning.
        m_weakRefDump.reset();
    }
}

void JavaAgent::finishWeakRefDump(JNIEnv* env) {
    util::AutoLock<util::Mutex> lock(*m_weakRefDumpMutex);
    if (m_weakRefDump == nullptr) {
        getLog()->log(util::Log::kWarning, "WeakRefDump tried to finish already closed WeakRefHeap");
        return;
    }
    try {
        m_weakRefDump->sendMemoryDumpEnd(env);
    } catch (const std::bad_alloc&) {
        getLog()->log(util::Log::kSevere, "BaseAgent::finishWeakRefDump(): Out of memory.");
    }
    // Also reached when the end record ran out of memory, so the dump is closed either way and a
    // new one can start.
    m_weakRefDump.reset();
}

bool JavaAgent::isWeakRefDumpOpen() {
    util::AutoLock<util::Mutex> lock(*m_weakRefDumpMutex);
    return m_weakRefDump != nullptr;
}

// ---- operations of the virtual machine interfaces

void JavaAgent::writeStackTrace(JNIEnv* env, agent::communication::EventBuffer* buffer, int32_t maxFrames,
                                int32_t skipFrames) {
    // Writes a frame count and then two values for each frame, the method's index and the line:
    // three frames give the count 3 and six values. Each path that produces no trace still writes
    // the count, as 0, so the event keeps its layout.
    util::Log* log = getLog();
    if (isShuttingDown()) {
        buffer->putVarInt(0);
        log->log(util::Log::kFine, "agent is already shutting down: stack trace skipped");
        return;
    }
    // The method indexes come from the sampling engine's map, so without a running engine no frame
    // could be expressed.
    shared::thread::Sampling* sampling = getSampling();
    if (sampling == nullptr || !sampling->isRunning()) {
        buffer->putVarInt(0);
        log->log(util::Log::kFine, "sampling thread is not running: stack trace skipped");
        return;
    }
    // Every index is known before anything is written: a failure on the way leaves one count of 0.
    std::vector<int32_t> fields;
    try {
        util::ArrayList<JavaStackFrame> frames;
        createStackTrace(env, maxFrames, true, skipFrames, frames);
        fields.reserve(static_cast<size_t>(frames.size()) * 2);
        shared::thread::MethodMap& methods = sampling->getMethodMap();
        for (int32_t index = 0; index < frames.size(); ++index) {
            const JavaStackFrame& frame = frames.get(index);
            fields.push_back(methods.getIndex(static_cast<int64_t>(reinterpret_cast<intptr_t>(frame.m_method)), env));
            fields.push_back(frame.m_line);
        }
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kFine, "exception: %s", e.what());
        buffer->putVarInt(0);
        return;
    }
    // Each frame added two entries, so six entries mean a count of 3.
    buffer->putVarInt(static_cast<int32_t>(fields.size() / 2));
    for (int32_t field : fields) {
        buffer->putVarInt(field);
    }
}

// Leaves the list empty, which makes writeStackTrace write a count of 0 unless an override fills
// it.
void JavaAgent::createStackTrace(JNIEnv*, int32_t, bool, int32_t, util::ArrayList<JavaStackFrame>&) {}

void JavaAgent::describeJvmpiFrame(JNIEnv*, const JavaStackFrame&, JavaStackFrameTexts&) {}

void JavaAgent::invalidateThreadInfo(JNIEnv*, jobject) {}

bool JavaAgent::fakeLoadClass(JNIEnv*, const uint8_t*, int32_t) {
    return false;
}

void JavaAgent::captureTransactionStacks(int32_t, const shared::thread::TransactionEntry*) {}

}  // namespace java
}  // namespace technology
