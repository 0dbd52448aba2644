/*
 * Renders pending Java exceptions into text, throws them on as C++ exceptions, and raises one Java
 * exception of the agent's own. Control enters at throwIfPending, which builds a JniException; its
 * constructor clears the Java exception, then takes either the toString text or the whole cause
 * chain from describeThrowableChain. The file-local helpers fetch classes and method ids through
 * the JniCache and clear what a failed look-up or call leaves pending, so a failure shortens the
 * text instead of ending the rendering. Clearing has to come first, because JNI permits only a few
 * calls while an exception is pending.
 */
#include "technology/java/JniExceptionHelper.h"

#include <new>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniUtil.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

constexpr const char* kBufferOverflowExceptionClass =
    "com/vantorell/diagnostics/agent/BufferOverflowException";
constexpr const char* kBufferOverflowMessage = "No next buffer available.";

// Looks an empty method entry up on the class; a failed look-up leaves it empty.
void lookUpMethod(JNIEnv* env, jclass type, JniCache::MethodEntry& entry, const char* name,
                  const char* signature) {
    if (entry.get() == nullptr) {
        jmethodID id = env->GetMethodID(type, name, signature);
        // GetMethodID raises NoSuchMethodError for a missing method. It is dropped here, and since
        // the entry stays empty, the next rendering tries again.
        env->ExceptionClear();
        if (id != nullptr) {
            entry.set(id);
        }
    }
}

// Finds a class into an empty class entry; a failed look-up leaves it empty. Never throws.
jclass lookUpClass(JNIEnv* env, JniCache::ClassEntry& entry, const char* name) {
    jclass stored = entry.get();
    if (stored == nullptr) {
        AutoJniLocalRef<jclass> local(env, env->FindClass(name));
        env->ExceptionClear();
        // With a null local class publish stores nothing and returns what the entry holds by now,
        // which may be a class another thread published since the test above.
        stored = entry.publish(env, local.get());
        env->ExceptionClear();
    }
    return stored;
}

// java.lang.Throwable and its three methods; false when the class is not available.
bool lookUpThrowable(JNIEnv* env, JniCache& cache) {
    jclass throwable = lookUpClass(env, cache.throwableClass(), "java/lang/Throwable");
    if (throwable == nullptr) {
        return false;
    }
    // The outcome of the three look-ups is not reported: the class alone decides the return value,
    // so callers must still test the id they want for null.
    lookUpMethod(env, throwable, cache.throwableToString(), "toString", "()Ljava/lang/String;");
    lookUpMethod(env, throwable, cache.throwableGetStackTrace(), "getStackTrace",
                 "()[Ljava/lang/StackTraceElement;");
    lookUpMethod(env, throwable, cache.throwableGetCause(), "getCause", "()Ljava/lang/Throwable;");
    return true;
}

// The characters of a Java string copied into text; false (text untouched) when they cannot be had. The
// string reference stays the caller's.
bool copyJavaString(JNIEnv* env, jstring value, util::String& text) {
    if (value == nullptr) {
        return false;
    }
    const char* chars = env->GetStringUTFChars(value, nullptr);
    env->ExceptionClear();
    if (chars == nullptr) {
        return false;
    }
    // The destructor releases the characters on each way out, also when the assignment to text
    // throws.
    struct Release {
        JNIEnv* env;
        jstring value;
        const char* chars;
        ~Release() { env->ReleaseStringUTFChars(value, chars); }
    } release{env, value, chars};
    text = chars;
    return true;
}

// The result of a toString method on the object into text.
bool callToString(JNIEnv* env, jobject object, jmethodID toString, util::String& text) {
    if (object == nullptr || toString == nullptr) {
        return false;
    }
    AutoJniLocalRef<jstring> value(env, static_cast<jstring>(env->CallObjectMethod(object, toString)));
    // A toString method is arbitrary Java code and may throw. The clear keeps the string calls
    // that follow legal, and copyJavaString turns a null result into false.
    env->ExceptionClear();
    return copyJavaString(env, value.get(), text);
}

// Appends "\n\tat <element>" for every element of the throwable's stack trace.
void appendStackTrace(JNIEnv* env, JniCache& cache, jthrowable throwable, util::String& text) {
    jmethodID getStackTrace = cache.throwableGetStackTrace().get();
    if (getStackTrace == nullptr) {
        return;
    }
    AutoJniLocalRef<jobjectArray> elements(
        env, static_cast<jobjectArray>(env->CallObjectMethod(throwable, getStackTrace)));
    env->ExceptionClear();
    if (elements.get() == nullptr) {
        return;
    }
    const jsize count = env->GetArrayLength(elements.get());
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return;
    }
    jclass elementClass = lookUpClass(env, cache.stackTraceElementClass(), "java/lang/StackTraceElement");
    if (elementClass != nullptr) {
        lookUpMethod(env, elementClass, cache.stackTraceElementToString(), "toString",
                     "()Ljava/lang/String;");
    }
    // Null when the class or its method was not found. callToString then fails for each element,
    // and a trace of three elements becomes three "unknown" lines, which still shows its depth.
    const jmethodID elementToString = cache.stackTraceElementToString().get();
    for (jsize i = 0; i < count; ++i) {
        // The reference ends with each pass, so a trace of a thousand elements holds one element
        // reference at a time.
        AutoJniLocalRef<jobject> element(env, env->GetObjectArrayElement(elements.get(), i));
        env->ExceptionClear();
        util::String elementText;
        text += "\n\tat ";
        if (callToString(env, element.get(), elementToString, elementText)) {
            text += elementText;
        } else {
            text += "unknown";
        }
    }
}

// Holds the local frame of a rendering; PopLocalFrame when the rendering ends.
class RenderingFrame {
public:
    // A refused PushLocalFrame leaves an OutOfMemoryError pending. It is cleared and the rendering
    // goes on in the caller's frame; m_pushed then keeps the destructor from popping a frame that
    // was not pushed here.
    RenderingFrame(JNIEnv* env, jint capacity) : m_env(env), m_pushed(env->PushLocalFrame(capacity) == 0) {
        if (!m_pushed) {
            m_env->ExceptionClear();
        }
    }
    ~RenderingFrame() {
        if (m_pushed) {
            m_env->PopLocalFrame(nullptr);
        }
    }
    RenderingFrame(const RenderingFrame&) = delete;
    RenderingFrame& operator=(const RenderingFrame&) = delete;

private:
    JNIEnv* m_env;
    bool m_pushed;
};

}  // namespace

JniExceptionHelper::JniException::JniException(JavaAgent* agent, JNIEnv* env, jthrowable throwable,
                                               bool withStack) {
    // Must precede the FindClass and IsInstanceOf calls below, which are not allowed with an
    // exception pending. The throwable stays usable, because the caller holds its own reference to
    // it.
    env->ExceptionClear();
    if (throwable == nullptr) {
        m_message = "Unknown exception occurred.";
        return;
    }
    {
        // The block ends the class reference before the rendering starts. IsInstanceOf also
        // accepts subclasses of OutOfMemoryError.
        AutoJniLocalRef<jclass> outOfMemory(env, env->FindClass("java/lang/OutOfMemoryError"));
        env->ExceptionClear();
        if (agent != nullptr &&
            (outOfMemory.get() == nullptr || env->IsInstanceOf(throwable, outOfMemory.get()))) {
            agent->countOutOfMemory();
        }
    }
    if (withStack) {
        m_message = describeThrowableChain(agent, env, throwable);
        return;
    }
    m_message = "Exception ";
    util::String text;
    if (throwableToString(agent, env, throwable, text)) {
        m_message += text;
    }
}

void JniExceptionHelper::throwIfPending(JavaAgent* agent, JNIEnv* env, bool withStack) {
    if (env == nullptr) {
        throw util::NullPointerException("JniExceptionHelper::throwIfPending: env is NULL!");
    }
    if (!env->ExceptionCheck()) {
        return;
    }
    // Taken while the exception is still pending, since the constructor below clears it and
    // ExceptionOccurred would then give null. The reference ends during unwinding, when the text
    // is already in the JniException.
    AutoJniLocalRef<jthrowable> throwable(env, env->ExceptionOccurred());
    throw JniException(agent, env, throwable.get(), withStack);
}

bool JniExceptionHelper::throwableToString(JavaAgent* agent, JNIEnv* env, jthrowable throwable,
                                           util::String& text) {
    JniCache& cache = JniCache::of(agent);
    if (throwable == nullptr || !lookUpThrowable(env, cache)) {
        return false;
    }
    return callToString(env, throwable, cache.throwableToString().get(), text);
}

jthrowable JniExceptionHelper::getCause(JavaAgent* agent, JNIEnv* env, jthrowable throwable) {
    JniCache& cache = JniCache::of(agent);
    if (throwable == nullptr || !lookUpThrowable(env, cache) || cache.throwableGetCause().get() == nullptr) {
        return nullptr;
    }
    jthrowable cause =
        static_cast<jthrowable>(env->CallObjectMethod(throwable, cache.throwableGetCause().get()));
    env->ExceptionClear();
    return cause;
}

void JniExceptionHelper::appendThrowable(JavaAgent* agent, JNIEnv* env, jthrowable throwable,
                                         util::String& text) {
    JniCache& cache = JniCache::of(agent);
    if (throwable == nullptr || !lookUpThrowable(env, cache)) {
        return;
    }
    // Collected apart from text, so that a throwable whose toString fails adds nothing here and
    // still gets its stack appended.
    util::String own;
    if (callToString(env, throwable, cache.throwableToString().get(), own)) {
        text += own;
    }
    appendStackTrace(env, cache, throwable, text);
}

util::String JniExceptionHelper::describeThrowableChain(JavaAgent* agent, JNIEnv* env, jthrowable throwable) {
    env->ExceptionClear();
    util::String text("Exception ");
    // Every throwable of the chain stays referenced until the end (to recognise a cause seen before); a few
    // more references live at a time while one throwable is rendered.
    RenderingFrame frame(env, kMaxCauseDepth + 8);
    jthrowable chain[kMaxCauseDepth];
    int32_t length = 0;
    jthrowable current = throwable;
    for (;;) {
        appendThrowable(agent, env, current, text);
        jthrowable cause = getCause(agent, env, current);
        if (cause == nullptr) {
            break;
        }
        // The array holds causes only, not the starting throwable: 63 stored causes and the start
        // make 64 rendered throwables. A 64th cause yields just the closing line, so the array is
        // never overrun.
        if (length == kMaxCauseDepth - 1) {
            text += "\nCaused by ... (further causes not shown)";
            env->DeleteLocalRef(cause);
            break;
        }
        // The start is compared separately because it is not in chain. For A caused by B caused by
        // A, the first pass stores B and the second finds A equal to throwable, which ends the
        // loop.
        bool seen = env->IsSameObject(cause, throwable) == JNI_TRUE;
        for (int32_t i = 0; i < length && !seen; ++i) {
            seen = env->IsSameObject(cause, chain[i]) == JNI_TRUE;
        }
        if (seen) {
            util::String causeText;
            throwableToString(agent, env, cause, causeText);
            text += "\nCaused by [CIRCULAR REFERENCE: ";
            text += causeText;
            text += "]";
            env->DeleteLocalRef(cause);
            break;
        }
        // The reference must outlive this pass: the next one renders it as current, and later ones
        // compare against it.
        chain[length++] = cause;
        text += "\nCaused by ";
        current = cause;
    }
    // This matters when the frame could not be pushed, because the references then lie in the
    // caller's frame.
    for (int32_t i = 0; i < length; ++i) {
        env->DeleteLocalRef(chain[i]);
    }
    return text;
}

void JniExceptionHelper::throwBufferOverflowException(JavaAgent* agent, JNIEnv* env) {
    try {
        JniCache::ClassEntry& entry = JniCache::of(agent).bufferOverflowExceptionClass();
        jclass type = entry.get();
        if (type == nullptr) {
            // findClass reports failure by a JniError or a JniException, and both reach the
            // handler below.
            AutoJniLocalRef<jclass> local(env, JniUtil::findClass(agent, env, kBufferOverflowExceptionClass));
            type = entry.publish(env, local.get());
            if (type == nullptr) {
                env->ExceptionClear();
                // Thrown only to reach the handler, so that a refused global reference ends in the
                // same log line as a class not found.
                throw std::bad_alloc();
            }
        }
        // The exception is left pending on purpose: Java code sees it once the calling native
        // returns.
        env->ThrowNew(type, kBufferOverflowMessage);
    } catch (const std::exception& e) {
        if (agent != nullptr) {
            agent->getLog()->logFormatted(util::Log::kSevere, "Could not find BufferOverflowException! %s",
                                          e.what());
        }
    }
}

}  // namespace java
}  // namespace technology
