/*
 * Runs the agent's controller thread inside the JVM and carries commands between the control
 * channel and the agent's Java side. The thread attaches itself first, then looks up the Java
 * controller object and publishes the handshake properties; the JNI environment and the cached
 * references it gains this way serve the later calls and are given back before it detaches. An
 * incoming command is offered to Java through one reused direct buffer, and its result goes back
 * as a return code or as data written through the client. Class redefinition requests are handled
 * natively: decode, find loaders and classes, redefine in steps, then answer with either one
 * failure code or the lists of freed loaders and errors.
 */
#include "technology/java/JavaController.h"

#include <jvmti.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/ClassRedefinition.h"
#include "technology/java/ClassTransformation.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaControllerClient.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/String.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {

namespace {

using agent::communication::ByteBuffer;

constexpr const char* kSourcePath = "src/technology/java/JavaController";
constexpr int32_t kStatusColumn = 30;
// The largest piece, in bytes, that writeJavaBytes copies out of a Java array at a time.
constexpr int32_t kMeasureTagChunk = 65536;

// The system properties the control channel's handshake carries, under the same keys.
const char* const kHandshakeProperties[] = {
    "os.name",      "os.version",   "java.vm.version", "java.vm.vendor",
    "java.vm.name", "java.vm.info", "java.version",    "java.vendor",
};

// Codes whose commands the Java side sees before the generic dispatch (besides the measure commands).
const int32_t kForwardedCodes[] = {
    1,  14, 19, 20, 24, 25, 26, 28, 29, 31, 33, 34, 35, 37,  38,  39,  40,  42,  49,  51,  52,  54,  55,
    56, 57, 58, 59, 63, 64, 65, 78, 90, 95, 96, 97, 99, 100, 101, 103, 104, 106, 107, 111, 113, 114,
};

// A class name the Collector may send: well-formed UTF-8 without a NUL byte (it goes to the VM in the VM's
// form, where a character outside the basic plane becomes its surrogate pair).
bool isUsableClassName(const util::String& name) {
    // The NUL check matters because the name is later passed on as a C string: "a.B", NUL, "x"
    // would be cut to "a.B" and find a different class than the one named.
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.c_str());
    const uint32_t length = static_cast<uint32_t>(name.length());
    return std::memchr(bytes, 0, length) == nullptr && ByteBuffer::isValidUTF8(bytes, length);
}

// The division truncates, so 1999 µs is reported as 1 ms and anything under 1000 µs as 0.
int64_t ticksToMillis(util::TimeProvider* time, int64_t ticks) {
    return ClassTransformation::ticksToMicros(ticks, time->getFrequency()) / 1000;
}

// The class loaders of one hot sensor placement request by id (global references), deleted at its end.
class LoaderCache {
public:
    // The environment belongs to the thread that builds the cache, so the cache has to be used and
    // destroyed on that same thread.
    explicit LoaderCache(JNIEnv* env) : m_env(env) {}
    ~LoaderCache() {
        for (const auto& loader : m_loaders) {
            m_env->DeleteGlobalRef(loader.second);
        }
    }
    // A copy would delete the same global references a second time in its destructor.
    LoaderCache(const LoaderCache&) = delete;
    LoaderCache& operator=(const LoaderCache&) = delete;

    // Null means that this id has not been resolved yet in this request; the caller then asks the
    // registry and calls add.
    jobject find(int32_t id) const {
        const auto found = m_loaders.find(id);
        return found != m_loaders.end() ? found->second : nullptr;
    }
    // Keeps a global reference of the local one (which stays the caller's).
    jobject add(int32_t id, jobject local) {
        // The id must be new: for a known id emplace would keep the old entry, and nothing would
        // own the reference made here. The placement loop ensures this by calling find first.
        jobject global = m_env->NewGlobalRef(local);
        if (global == nullptr) {
            throw std::bad_alloc();
        }
        // Inserting into the map can throw. Until it succeeds the destructor does not know the
        // reference, so it is deleted here.
        try {
            m_loaders.emplace(id, global);
        } catch (...) {
            m_env->DeleteGlobalRef(global);
            throw;
        }
        return global;
    }

private:
    JNIEnv* m_env;
    std::map<int32_t, jobject> m_loaders;
};

// Deletes the accepted classes' global references of a request when the request ends.
struct AcceptedClassesRelease {
    // Works by scope: it is declared inside the try block of redefineClasses, so the references go
    // on the normal path as well as when an exception leaves the block.
    JNIEnv* m_env;
    RedefinitionRequest& m_request;
    ~AcceptedClassesRelease() { m_request.releaseClasses(m_env); }
};

}  // namespace

// The JNI members start out null because they can only be filled on the controller thread, once it
// is attached. Null therefore means "not available yet", which the methods below test before they
// call into Java.
JavaController::JavaController(JavaAgent* agent, JavaConfiguration* configuration)
    : SharedController(agent, configuration),
      m_javaAgent(agent),
      m_javaConfiguration(configuration),
      m_env(nullptr),
      m_javaController(nullptr),
      m_directBuffer(nullptr),
      m_controllerClass(nullptr),
      m_directAddress(nullptr),
      m_directCapacity(0),
      m_handleCommand(nullptr),
      m_bufferLimit(nullptr),
      m_bufferPosition(nullptr) {}

JavaController::~JavaController() {
    // The thread uses the members below: it ends (and detaches) before they go.
    shutdown();
    // exitControllerThread empties m_attachment, so one that is still set here means the thread
    // never got that far. Giving up the pointer keeps its destructor from running on the wrong
    // thread.
    if (m_attachment) {
        // Only the thread itself may detach; one that never ran its exit keeps its attachment.
        m_attachment.release();
    }
}

// The cast is unchecked and relies on createControllerClient, which builds exactly this type. A
// change there has to keep the two in step.
JavaControllerClient& JavaController::javaClient() {
    return *static_cast<JavaControllerClient*>(getClient());
}

agent::ControllerClient* JavaController::createControllerClient() {
    return new JavaControllerClient(m_javaAgent, getConfiguration(), this);
}

// These commands are answered by instance methods of the Java controller, so preprocessCommand
// demands that object for them. The other forwarded codes need only a static method.
bool JavaController::isMeasureCommand(int32_t code) {
    return code == kTestMetricJmx || code == kTestMetricPmi ||
           (code >= 91 && code <= kRequestMeasurementTagValue);
}

bool JavaController::isForwardedCommand(int32_t code) {
    return isMeasureCommand(code) || std::find(std::begin(kForwardedCodes), std::end(kForwardedCodes),
                                               code) != std::end(kForwardedCodes);
}

// ---- the thread

void JavaController::initControllerThread() {
    // Has to run on the controller thread itself, since attaching applies to the calling thread
    // and the environment it yields is valid on that thread alone.
    debugMessage("Attaching controller thread to JVM");
    JavaVM* vm = m_javaAgent->getJavaVM();
    if (vm == nullptr) {
        throw util::NullPointerException("JavaController::initControllerThread(): no JavaVM");
    }
    m_attachment.reset(new AutoJniAttach(vm, kControllerThreadName, m_javaAgent->getThreadGroup()));
    m_env = m_attachment->getEnv();
    // Without the agent classes there is nothing to register with. m_javaController then stays
    // null, and the methods that need it return early or answer without it.
    if (m_javaAgent->areAgentClassesDefined()) {
        try {
            registerWithJavaSide(m_env);
        } catch (const std::exception& e) {
            // The handshake properties are set all the same.
            logMessage(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, __LINE__, e.what());
        }
    }
    debugMessage("Getting and adding controller system properties");
    // This call is outside the try block above, so an exception from it leaves
    // initControllerThread.
    setHandshakeProperties(m_env);
    debugMessage("Controller thread initialized");
}

// Tells the Java side which thread this is and fetches its controller object. A null instance is
// accepted: the field stays null and the remaining registration still runs.
void JavaController::registerWithJavaSide(JNIEnv* env) {
    AutoJniLocalFrame frame(env);
    JniUtil::callStaticMethod(m_javaAgent, env, kAgentClass, "setCurrentThreadIntrospecting", "()V", 'v');
    jobject instance =
        JniUtil::callStaticMethod(m_javaAgent, env, kAgentClass, "getInstance", kAgentInterfaceSignature, 'l')
            .l;
    if (instance != nullptr) {
        // The local reference dies with the frame at the end of this method, while the object is
        // needed for as long as the thread runs.
        jobject global = env->NewGlobalRef(instance);
        if (global == nullptr) {
            JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
            throw std::bad_alloc();
        }
        // The release order makes the finished reference visible to a thread that reads the
        // pointer with acquire order.
        m_javaController.store(global, std::memory_order_release);
    }
    // JNI permits very few calls while an exception is pending, so one left over from the steps
    // above is turned into a C++ exception before the next call.
    JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
    JniUtil::callStaticMethod(m_javaAgent, env, kJmxIntrospectionClass, "setAgentControlStreamThread", "()V",
                              'v');
}

// A system property the VM does not have is left out of the handshake, whereas the computed
// entries further down are set in each case.
void JavaController::setHandshakeProperties(JNIEnv* env) {
    AutoJniLocalFrame frame(env);
    for (const char* key : kHandshakeProperties) {
        char* value = JniUtil::getSystemProperty(m_javaAgent, env, key);
        if (value != nullptr) {
            // The text is copied first because the buffer has to be freed here, and
            // setAgentProperty may throw before a later free would be reached.
            const util::String text(value);
            free(value);
            setAgentProperty(util::String(key), text);
        }
    }
    AutoJniLocalRef<jobject> runtime(
        env, JniUtil::callStaticMethod(m_javaAgent, env, "java/lang/Runtime", "getRuntime",
                                       "()Ljava/lang/Runtime;", 'l')
                 .l);
    // A VM without a heap limit returns Long.MAX_VALUE here, so the property can hold
    // 9223372036854775807.
    const jlong maxMemory = JniUtil::callMethod(m_javaAgent, env, runtime.get(), "maxMemory", "()J", 'j').j;
    util::String text;
    setAgentProperty(util::String("runtime.maxmemory"),
                     text.format("%lld", static_cast<long long>(maxMemory)));
    util::TimeProvider* time = m_javaAgent->getTimeProvider();
    // With no time provider the clock counts as not high resolution.
    const bool highResolution = time != nullptr && time->isHighResolution();
    setAgentProperty(util::String("clock.ishires"), util::String(highResolution ? "true" : "false"));
    // The flag is read once, at this moment. The capability negotiation has to be finished before
    // the thread starts for the handshake to show its result.
    const bool redefine =
        m_javaConfiguration != nullptr && m_javaConfiguration->isHotSensorPlacementAvailable();
    setAgentProperty(util::String("java.capability.redefineclasses"),
                     util::String(redefine ? "true" : "false"));
}

// A second call, or one after a failed attach, finds no attachment and does nothing. Otherwise the
// order is fixed: global references can only be deleted through the environment, which is gone
// after the detach at the end.
void JavaController::exitControllerThread() {
    if (!m_attachment) {
        return;
    }
    JNIEnv* env = m_env;
    // The pointer is swapped for null before the reference is deleted, so a reader that comes
    // later sees null and not a dead reference.
    jobject controller = m_javaController.exchange(nullptr, std::memory_order_acq_rel);
    if (controller != nullptr) {
        env->DeleteGlobalRef(controller);
    }
    releaseDirectBuffer(env);
    if (m_controllerClass != nullptr) {
        env->DeleteGlobalRef(m_controllerClass);
        m_controllerClass = nullptr;
        // A method id is valid only while its class stays loaded, which the global reference
        // guaranteed. Both are dropped together so that forwardCommand looks them up again as a
        // pair.
        m_handleCommand = nullptr;
    }
    m_env = nullptr;
    // Detaches: the thread is about to end, and one that ends attached leaves a Java thread behind.
    m_attachment.reset();
}

// ---- the direct buffer

void JavaController::releaseDirectBuffer(JNIEnv* env) {
    // The address points into memory owned by the Java buffer and may become invalid once the
    // reference is gone. Reference, address and capacity are therefore cleared together; capacity
    // 0 makes the next non-empty payload allocate afresh.
    if (m_directBuffer != nullptr) {
        env->DeleteGlobalRef(m_directBuffer);
    }
    m_directBuffer = nullptr;
    m_directAddress = nullptr;
    m_directCapacity.store(0, std::memory_order_release);
}

// Makes the payload's remaining bytes readable for Java without a new buffer for each command. The
// buffer only grows: a request larger than its capacity replaces it, a smaller one reuses it and
// narrows the window.
void JavaController::copyToDirectBuffer(ByteBuffer& payload) {
    JNIEnv* env = m_env;
    if (env == nullptr) {
        throw util::NullPointerException("JavaController::copyToDirectBuffer(): the thread is not attached");
    }
    const uint32_t n = payload.remaining();
    if (static_cast<uint32_t>(m_directCapacity.load(std::memory_order_relaxed)) < n) {
        // The old buffer goes before the new one is requested. If the allocation then fails, the
        // members consistently say "no buffer" and the next command can try again.
        releaseDirectBuffer(env);
        const jint size = static_cast<jint>(std::max<uint32_t>(n, kMinDirectBufferSize));
        AutoJniLocalFrame frame(env);
        jobject local = JniUtil::callStaticMethod(m_javaAgent, env, "java/nio/ByteBuffer", "allocateDirect",
                                                  "(I)Ljava/nio/ByteBuffer;", 'l', size)
                            .l;
        // JNI returns null for an object that is no direct buffer and on a VM without direct
        // buffer access, so a null address also covers a missing buffer object.
        void* address = local != nullptr ? env->GetDirectBufferAddress(local) : nullptr;
        if (address == nullptr) {
            JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
            throw JniExceptionHelper::JniException(m_javaAgent, env, nullptr, false);
        }
        jobject global = env->NewGlobalRef(local);
        if (global == nullptr) {
            JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
            throw std::bad_alloc();
        }
        // The members are set only after every step that can fail, so they describe either a
        // complete buffer or none.
        m_directBuffer = global;
        m_directAddress = address;
        m_directCapacity.store(size, std::memory_order_release);
    }
    if (n > 0) {
        // Copies from the current position without moving it, so the generic dispatch can still
        // read the same payload if the command is handed back.
        std::memcpy(m_directAddress, payload.array() + payload.position(), n);
    }
    setDirectBufferWindow(static_cast<int32_t>(n));
}

// Sets the range Java may read: from 0 up to length. If Java left the position at 40 after the
// last command and 100 bytes follow now, the limit becomes 100 and the position 0. The length must
// not exceed the capacity, or Buffer.limit throws; copyToDirectBuffer ensures that.
void JavaController::setDirectBufferWindow(int32_t length) {
    JNIEnv* env = m_env;
    if (m_directBuffer == nullptr || env == nullptr) {
        return;
    }
    AutoJniLocalFrame frame(env);
    if (m_bufferLimit == nullptr || m_bufferPosition == nullptr) {
        // Both methods are looked up on Buffer, not ByteBuffer, because newer Java versions
        // override them in ByteBuffer with a different return type. The ids may outlive the
        // thread's other cached state, since the VM does not unload this core class.
        AutoJniLocalRef<jclass> type(env, JniUtil::findClass(m_javaAgent, env, "java/nio/Buffer"));
        m_bufferLimit = JniUtil::getMethodID(m_javaAgent, env, type.get(), "limit", "(I)Ljava/nio/Buffer;");
        m_bufferPosition =
            JniUtil::getMethodID(m_javaAgent, env, type.get(), "position", "(I)Ljava/nio/Buffer;");
    }
    // Each call returns the buffer itself as a new local reference, which the wrapper deletes.
    AutoJniLocalRef<jobject> limited(
        env, JniUtil::callMethodById(m_javaAgent, env, m_directBuffer, m_bufferLimit, 'l', length).l);
    AutoJniLocalRef<jobject> positioned(
        env, JniUtil::callMethodById(m_javaAgent, env, m_directBuffer, m_bufferPosition, 'l', 0).l);
}

// ---- commands the Java side sees first

int32_t JavaController::preprocessCommand(int32_t code, int32_t value, ByteBuffer& payload) {
    // kAnswerUnsupported means that Java has not handled the command. It is returned for codes
    // that are not forwarded and for each state in which Java cannot be called.
    if (!isForwardedCommand(code)) {
        return kAnswerUnsupported;
    }
    JNIEnv* env = m_env;
    if (env == nullptr || !m_javaAgent->areAgentClassesDefined() ||
        m_javaAgent->getInstrumentationState() == JavaInstrumentorClient::kStateOutOfMemory) {
        return kAnswerUnsupported;
    }
    // Other forwarded codes go on without the controller object, because the static handleCommand
    // does not use it.
    if (isMeasureCommand(code) && getJavaController() == nullptr) {
        return kAnswerUnsupported;
    }
    AutoJniLocalFrame frame(env);
    jobject buffer = nullptr;
    // An empty payload is passed as a null buffer. Otherwise m_directBuffer may be read only after
    // the copy, which can replace it.
    if (payload.remaining() > 0) {
        copyToDirectBuffer(payload);
        buffer = m_directBuffer;
    }
    return forwardCommand(env, code, value, buffer);
}

// There are two kinds of answer. For the measure codes the result is written to the client here
// and kAnswerOk is returned; for the rest Java's handleCommand supplies the return value, which is
// passed on unchanged.
int32_t JavaController::forwardCommand(JNIEnv* env, int32_t code, int32_t value, jobject buffer) {
    jobject controller = getJavaController();
    switch (code) {
        case kTestMetricJmx:
        case kTestMetricPmi:
            writeJavaText(
                env, static_cast<jstring>(JniUtil::callMethod(m_javaAgent, env, controller, "probeMeasure",
                                                              "(Ljava/nio/ByteBuffer;)Ljava/lang/String;",
                                                              'l', buffer)
                                              .l));
            return kAnswerOk;
        case 91:
            writeJavaBytes(
                env,
                static_cast<jbyteArray>(
                    JniUtil::callMethod(m_javaAgent, env, controller, "getAllMeasureTags", "()[B", 'l').l));
            return kAnswerOk;
        // The two codes share a signature and differ only in the method name: 92 asks for the base
        // tags, 93 for the sub tags.
        case 92:
        case 93:
            writeJavaBytes(env,
                           static_cast<jbyteArray>(
                               JniUtil::callMethod(m_javaAgent, env, controller,
                                                   code == 92 ? "getBaseMeasureTags" : "getSubMeasureTags",
                                                   "(Ljava/nio/ByteBuffer;)[B", 'l', buffer)
                                   .l));
            return kAnswerOk;
        case kRequestMeasurementTagValue:
            writeJavaText(env,
                          static_cast<jstring>(
                              JniUtil::callMethod(m_javaAgent, env, controller, "getMeasureTagValue",
                                                  "(Ljava/nio/ByteBuffer;)Ljava/lang/String;", 'l', buffer)
                                  .l));
            return kAnswerOk;
        default:
            break;
    }
    // The class and its method are looked up on the first such command and kept until the thread
    // exits.
    if (m_controllerClass == nullptr) {
        AutoJniLocalRef<jclass> type(env, JniUtil::findClass(m_javaAgent, env, kControllerClass));
        jmethodID method = JniUtil::getStaticMethodID(m_javaAgent, env, type.get(), "handleCommand",
                                                      kHandleCommandSignature);
        jclass global = static_cast<jclass>(env->NewGlobalRef(type.get()));
        if (global == nullptr) {
            JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
            throw std::bad_alloc();
        }
        // Both members are set last, so a lookup that throws leaves the cache empty and the next
        // command repeats it.
        m_controllerClass = global;
        m_handleCommand = method;
    }
    return JniUtil::callStaticMethodById(m_javaAgent, env, m_controllerClass, m_handleCommand, 'i', code,
                                         value, buffer)
        .i;
}

// Takes over the local reference and deletes it on return. A null text is still written, as a null
// string, so the answer keeps its field.
void JavaController::writeJavaText(JNIEnv* env, jstring text) {
    AutoJniLocalRef<jstring> reference(env, text);
    if (text == nullptr) {
        javaClient().writeString(nullptr);
        return;
    }
    AutoJniString characters(m_javaAgent, env, text);
    javaClient().writeString(characters.getStandardText());
}

// Takes over the local reference like writeJavaText, but a null array adds nothing to the answer.
void JavaController::writeJavaBytes(JNIEnv* env, jbyteArray bytes) {
    AutoJniLocalRef<jbyteArray> reference(env, bytes);
    if (bytes == nullptr) {
        return;
    }
    const jsize length = env->GetArrayLength(bytes);
    // Written in pieces: the answer never needs a second copy of a large array.
    std::vector<jbyte> chunk(static_cast<size_t>(std::min<jsize>(length, kMeasureTagChunk)));
    // An array of 150000 bytes goes out as 65536, 65536 and 18928 bytes. An empty one never enters
    // the loop, so the empty chunk is not touched.
    for (jsize offset = 0; offset < length;) {
        const jsize n = std::min<jsize>(length - offset, kMeasureTagChunk);
        env->GetByteArrayRegion(bytes, offset, n, chunk.data());
        // The check comes before the write, so a failed copy does not send the chunk's previous
        // content.
        JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
        javaClient().writeBytes(chunk.data(), n);
        offset += n;
    }
}

// ---- commands of the Java agent

void JavaController::writeLiveObjects(bool runGarbageCollector) {
    // Only the fully enabled state is accepted here, while the channel notifications below merely
    // exclude the out-of-memory state.
    if (m_javaAgent->getInstrumentationState() != agent::BaseAgent::kInstrumentationEnabled) {
        logMessage(util::Log::kWarning,
                   "Writing live objects is not available (instrumentation is disabled)");
        return;
    }
    if (runGarbageCollector) {
        logMessage(util::Log::kInfo, "Run Garbage Collector");
        // The collection comes first so that garbage is less likely to show up among the objects
        // written below.
        m_javaAgent->runGarbageCollector();
    }
    jobject controller = getJavaController();
    if (controller == nullptr || m_env == nullptr) {
        return;
    }
    AutoJniLocalFrame frame(m_env);
    JniUtil::callMethod(m_javaAgent, m_env, controller, "writeLiveObjects", "()V", 'v');
}

// Sends an answer in every case. Without a controller object, or when Java throws, both values
// stay -1.
void JavaController::getStatistics() {
    int64_t freeMemory = -1;
    int64_t totalMemory = -1;
    jobject controller = getJavaController();
    if (controller != nullptr && m_env != nullptr) {
        try {
            AutoJniLocalFrame frame(m_env);
            // Both values are read into locals before either is stored. If the second call throws,
            // the answer holds -1 twice and never a mix of a real and an unknown value.
            const jlong freeBytes =
                JniUtil::callMethod(m_javaAgent, m_env, controller, "getFreeMemory", "()J", 'j').j;
            const jlong totalBytes =
                JniUtil::callMethod(m_javaAgent, m_env, controller, "getTotalMemory", "()J", 'j').j;
            freeMemory = freeBytes;
            totalMemory = totalBytes;
        } catch (const std::exception& e) {
            // The answer keeps its layout: the values are unknown.
            logMessage(util::Log::kWarning, "Caught exception at %s:%i - %s", kSourcePath, __LINE__,
                       e.what());
        }
    }
    getClient()->sendStatistics(freeMemory, totalMemory);
}

// The base class handles the event first, even when Java cannot be told. The conditions match
// those in controlChannelDisconnected, but the state can change in between, so Java may hear only
// one of the two events.
void JavaController::controlChannelConnected(bool reconnected) {
    SharedController::controlChannelConnected(reconnected);
    jobject controller = getJavaController();
    if (controller == nullptr || m_env == nullptr ||
        m_javaAgent->getInstrumentationState() == JavaInstrumentorClient::kStateOutOfMemory) {
        return;
    }
    AutoJniLocalFrame frame(m_env);
    JniUtil::callMethod(m_javaAgent, m_env, controller, "controlChannelConnected", "(Z)V", 'v',
                        static_cast<jboolean>(reconnected ? JNI_TRUE : JNI_FALSE));
}

void JavaController::controlChannelDisconnected() {
    SharedController::controlChannelDisconnected();
    jobject controller = getJavaController();
    if (controller == nullptr || m_env == nullptr ||
        m_javaAgent->getInstrumentationState() == JavaInstrumentorClient::kStateOutOfMemory) {
        return;
    }
    AutoJniLocalFrame frame(m_env);
    JniUtil::callMethod(m_javaAgent, m_env, controller, "controlChannelDisconnected", "()V", 'v');
}

// Returns the base's result alone; adding exclusions does not change it. The exclusions are added
// even when the base returns false.
bool JavaController::genericProperties(const util::Properties& properties) {
    const bool done = SharedController::genericProperties(properties);
    const util::String key("agent.exclude");
    if (properties.containsKey(key)) {
        ClassExclusions* exclusions = m_javaAgent->getClassExclusions();
        if (exclusions != nullptr) {
            exclusions->addExclusions(properties.getString(key, "").c_str());
        }
    }
    return done;
}

// The extra line follows the base's report and is built only when the log accepts info.
void JavaController::getStatusReport() {
    SharedController::getStatusReport();
    util::Log* log = m_javaAgent->getLog();
    if (log == nullptr || !log->isLoggable(util::Log::kInfo)) {
        return;
    }
    const bool available =
        m_javaConfiguration != nullptr && m_javaConfiguration->isHotSensorPlacementAvailable();
    log->logAligned(util::Log::kInfo, kStatusColumn, "Hot Sensor Placement", "%s",
                    available ? "available" : "not available");
}

// ---- hot sensor placement

void JavaController::redefineClasses(ByteBuffer& payload, int32_t count) {
    // Other VM interfaces are left to the base class, which gets the payload before anything has
    // been read from it.
    if (m_javaAgent->getInterfaceKind() != JavaAgent::kInterfaceJvmti) {
        SharedController::redefineClasses(payload, count);
        return;
    }
    util::TimeProvider* time = m_javaAgent->getTimeProvider();
    const int64_t start = time->getTicks();
    const uint32_t payloadStart = payload.position();
    RedefinitionRequest request;
    // A request that does not decode ends the connection before anything is looked up or answered.
    request.read(payload, count);
    const uint32_t bytesRead = payload.position() - payloadStart;

    // Missing support does not end the request here. The classes are still looked up, so that the
    // answer can name an error for each one found.
    ClassRedefinition* redefinition = m_javaAgent->getClassRedefinition();
    const bool canRedefine = redefinition != nullptr && m_javaConfiguration != nullptr &&
                             m_javaConfiguration->isHotSensorPlacementAvailable();
    std::set<int32_t> freedLoaders;
    int64_t t1 = 0;
    int64_t t2 = 0;
    int32_t steps = 0;
    int32_t failure = JVMTI_ERROR_NONE;
    JNIEnv* env = m_env;
    try {
        if (env == nullptr) {
            throw jvmti::JvmtiError(nullptr, JVMTI_ERROR_UNATTACHED_THREAD,
                                    "The controller thread is not attached to the VM.");
        }
        if (redefinition != nullptr) {
            // Forgets the classes remembered for the previous request, so that the list holds only
            // those accepted below.
            redefinition->clearRedefinedClasses();
        }
        AutoJniLocalFrame frame(env);
        LoaderCache loaders(env);
        // Scope exit runs in reverse order: first the class references, then the loader
        // references, then the local frame. All of them are gone before the answer is sent, while
        // the errors and the accepted count are still read from the request afterwards.
        AcceptedClassesRelease release{env, request};
        // If the registry is of another type the cast gives null, and each loader id other than 0
        // is then treated as freed.
        auto* registry = dynamic_cast<jvmti::JvmtiLoadedClasses*>(m_javaAgent->getLoadedClasses());
        for (const RedefinitionClass& record : request.getClasses()) {
            const char* name = record.m_name.c_str();
            const int32_t id = record.m_loaderId;
            // Spares repeated lookups: if three classes name the freed loader 7, the first one
            // discovers it and the other two stop here. The Collector gets the id once. Id 0 never
            // enters the set.
            if (freedLoaders.count(id) != 0) {
                logMessage(
                    util::Log::kFine,
                    "Skipping Class %s for Hot Sensor Placement, because classloader with id %i has been "
                    "freed! (black list)",
                    name, static_cast<int>(id));
                continue;
            }
            // The system class loader is asked each time (it is not cached); other loaders once per request.
            AutoJniLocalRef<jobject> systemLoader(
                env, id == 0
                         ? JniUtil::callStaticMethod(m_javaAgent, env, "java/lang/ClassLoader",
                                                     "getSystemClassLoader", "()Ljava/lang/ClassLoader;", 'l')
                               .l
                         : nullptr);
            jobject loader = systemLoader.get();
            if (id != 0) {
                loader = loaders.find(id);
                if (loader == nullptr) {
                    AutoJniLocalRef<jobject> found(
                        env, registry != nullptr ? registry->getClassLoaderForId(id) : nullptr);
                    if (found.get() == nullptr) {
                        logMessage(
                            util::Log::kFine,
                            "Skipping Class %s for Hot Sensor Placement, because classloader with id %i has "
                            "been freed!",
                            name, static_cast<int>(id));
                        freedLoaders.insert(id);
                        continue;
                    }
                    // The local reference ends with this block, so the loop continues with the
                    // cached global one.
                    loader = loaders.add(id, found.get());
                }
            }
            jclass local = nullptr;
            try {
                // Thrown inside the try block on purpose: a malformed name skips this one class,
                // just like a class that is not found, and the request goes on.
                if (!isUsableClassName(record.m_name)) {
                    throw util::GenericError("the class name is not valid UTF-8");
                }
                AutoJniString javaName(m_javaAgent, env, toModifiedUtf8(name).c_str());
                // The false argument keeps Class.forName from running the static initializers, so
                // the lookup does not start application code in the class itself.
                local = static_cast<jclass>(
                    JniUtil::callStaticMethod(m_javaAgent, env, "java/lang/Class", "forName",
                                              "(Ljava/lang/String;ZLjava/lang/ClassLoader;)"
                                              "Ljava/lang/Class;",
                                              'l', javaName.getJavaString(), JNI_FALSE, loader)
                        .l);
            } catch (const std::exception& e) {
                logMessage(
                    util::Log::kFine,
                    "Skipping Class %s for Hot Sensor Placement, because the class could not be found!",
                    name);
                logMessage(util::Log::kFine, "%s", e.what());
                continue;
            }
            AutoJniLocalRef<jclass> found(env, local);
            if (local == nullptr) {
                continue;
            }
            jclass global = static_cast<jclass>(env->NewGlobalRef(local));
            if (global == nullptr) {
                JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
                throw std::bad_alloc();
            }
            // From here the request owns the global reference, and AcceptedClassesRelease deletes
            // it. The record's address stays usable because it lies in the request's own list.
            request.accept(&record, global);
            if (redefinition != nullptr) {
                redefinition->rememberRedefinedClass(env, global);
            }
        }

        // Separates the class lookup from the redefinition, which the log reports on its own as t2
        // - t1.
        t1 = time->getTicks();
        const int32_t accepted = request.getAcceptedCount();
        if (canRedefine) {
            steps = redefinition->redefineClassesInSteps(env, request, 0, accepted);
        } else if (accepted > 0) {
            // Nothing can be redefined here: every accepted class failed, and the Collector hears so.
            for (int32_t index = 0; index < accepted; ++index) {
                // With three accepted classes this records three errors and counts one step. The
                // test below then compares 3 with 3 and leaves the API strings alone.
                request.putError(index, JVMTI_ERROR_NOT_AVAILABLE);
            }
            steps = 1;
        }
        // Fewer errors than accepted classes means that at least one class was redefined, and only
        // then is the request's string data handed to the agent.
        if (static_cast<int32_t>(request.getErrors().size()) < accepted) {
            const util::Bin& apiStrings = request.getApiStrings();
            m_javaAgent->setApiStringData(apiStrings.getData(), static_cast<int32_t>(apiStrings.getLength()));
        }
        t2 = time->getTicks();
    } catch (const jvmti::JvmtiError& e) {
        // Handled separately so that the VM's own error code reaches the Collector; other
        // exceptions are reported as an internal error.
        failure = e.getErrorCode();
        logMessage(util::Log::kWarning, "Hot sensor placement failed (%i).", static_cast<int>(failure));
    } catch (const std::exception& e) {
        failure = JVMTI_ERROR_INTERNAL;
        logMessage(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, __LINE__, e.what());
    }
    JavaControllerClient& client = javaClient();
    // A failure replaces the whole answer: neither the freed loaders nor single class errors are
    // sent. Otherwise both lists go out, in this order, even when they are empty.
    if (failure != JVMTI_ERROR_NONE) {
        client.sendRedefinitionFailure(failure);
        return;
    }
    client.sendFreedClassLoaders(freedLoaders);
    client.sendRedefinitionErrors(request.getErrors());
    if (isLoggable(util::Log::kInfo)) {
        const int32_t errors = static_cast<int32_t>(request.getErrors().size());
        logMessage(util::Log::kInfo, "Hot sensor placement request for %i class(es) (%i KiB) took %lldms.",
                   static_cast<int>(count), static_cast<int>(bytesRead / 1024),
                   static_cast<long long>(ticksToMillis(time, time->getTicks() - start)));
        logMessage(util::Log::kInfo, "  redefineClasses took %lldms.",
                   static_cast<long long>(ticksToMillis(time, t2 - t1)));
        // Skipped classes count in the total but not as errors. With 10 requested, 7 accepted and
        // 2 errors, the line reports 2 errors and 5/10 classes redefined.
        logMessage(util::Log::kInfo, "  %u error(s) occurred, %u/%i class(es) redefined in %i step(s).",
                   static_cast<unsigned>(errors), static_cast<unsigned>(request.getAcceptedCount() - errors),
                   static_cast<int>(count), static_cast<int>(steps));
    }
}

}  // namespace java
}  // namespace technology
