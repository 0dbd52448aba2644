/*
 * Turns JVMTI error codes into names, log lines, C++ exceptions and a Java exception, and reads
 * system properties and line number tables. An error's name is looked up in a fixed order: the
 * agent's own wording first, then GetErrorName of the environment. Strings received from the VM
 * are copied and then handed back with Deallocate, also when the copying throws, so callers never
 * hold VM memory.
 */
#include "technology/java/jvmti/JvmtiError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JniError.h"
#include "technology/java/JniUtil.h"
#include "technology/java/ModifiedUtf8.h"
#include "util/Log.h"
#include "util/Platform.h"
#include "util/String.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// The fixed name of code, or null when the environment names it.
const char* fixedErrorName(jint code) {
    switch (code) {
        case JVMTI_ERROR_NOT_AVAILABLE:
            return JvmtiError::kNotAvailableName;
        case JVMTI_ERROR_MUST_POSSESS_CAPABILITY:
            return JvmtiError::kMustPossessCapabilityName;
        default:
            return nullptr;
    }
}

// Codes outside JVMTI's range have no name to ask for (nor a value of the jvmtiError type).
bool isJvmtiErrorCode(jint code) {
    // Both ends count as valid. Callers test this before the cast to jvmtiError.
    return code >= JVMTI_ERROR_NONE && code <= JVMTI_ERROR_MAX;
}

// Writes the error's name into buffer (cut to its size), or the decimal code when it has none. Allocates
// nothing of its own.
void formatErrorName(jvmtiEnv* env, jint code, char* buffer, std::size_t size) noexcept {
    const char* fixed = fixedErrorName(code);
    if (fixed != nullptr) {
        std::snprintf(buffer, size, "%s", fixed);
        return;
    }
    char* name = nullptr;
    // The order matters: env is checked before it is used, and the range before code is cast.
    if (env != nullptr && isJvmtiErrorCode(code) &&
        env->GetErrorName(static_cast<jvmtiError>(code), &name) == JVMTI_ERROR_NONE && name != nullptr) {
        std::snprintf(buffer, size, "%s", name);
        env->Deallocate(reinterpret_cast<unsigned char*>(name));
        return;
    }
    // Reached for a null env, a code out of range or a failed look-up: code 112 with a null env
    // gives "112".
    std::snprintf(buffer, size, "%d", static_cast<int>(code));
}

}  // namespace

JvmtiError::JvmtiError(jvmtiEnv* env, jint code, const char* text) noexcept : m_env(env), m_code(code) {
    // A stack buffer keeps the constructor free of allocation, as noexcept requires when memory is
    // short. With the text "Read failed" and a name that falls back to 112, the message becomes
    // "Read failed (112)".
    char name[util::ExceptionText::kCapacity];
    formatErrorName(env, code, name, sizeof name);
    m_message.format("%s (%s)", text != nullptr ? text : "", name);
}

std::unique_ptr<util::String> getJvmtiErrorName(jvmtiEnv* env, jint code) {
    const char* fixed = fixedErrorName(code);
    if (fixed != nullptr) {
        return std::unique_ptr<util::String>(new util::String(fixed));
    }
    char* name = nullptr;
    // Unlike formatErrorName, this gives null instead of the decimal code, so the caller can tell
    // that there is no name.
    if (env == nullptr || !isJvmtiErrorCode(code) ||
        env->GetErrorName(static_cast<jvmtiError>(code), &name) != JVMTI_ERROR_NONE || name == nullptr) {
        return nullptr;
    }
    std::unique_ptr<util::String> copy;
    try {
        // Creating the copy may throw, and the VM's buffer must be given back on that path too.
        copy.reset(new util::String(name));
    } catch (...) {
        env->Deallocate(reinterpret_cast<unsigned char*>(name));
        throw;
    }
    env->Deallocate(reinterpret_cast<unsigned char*>(name));
    return copy;
}

bool logJvmtiError(jvmtiEnv* env, util::Log* log, int32_t level, jint code, const char* text, bool withName) {
    if (code == JVMTI_ERROR_NONE) {
        return false;
    }
    if (log == nullptr || !log->isLoggable(level)) {
        // The result tells whether code was an error, not whether a line was written, so a null
        // log or a disabled level still gives true. Returning here also spares the GetErrorName
        // call.
        return true;
    }
    if (!withName) {
        log->log(level, text != nullptr ? text : "");
        return true;
    }
    // A name longer than 255 bytes is cut; the text in front of it is not limited by this buffer.
    char name[256];
    formatErrorName(env, code, name, sizeof name);
    log->logFormatted(level, "%s %s", text != nullptr ? text : "", name);
    return true;
}

char* getSystemPropertyJvmti(jvmtiEnv* env, const char* name) {
    if (env == nullptr || name == nullptr) {
        return nullptr;
    }
    char* value = nullptr;
    const jvmtiError error = env->GetSystemProperty(name, &value);
    // Must come before the general failure test, which would otherwise throw for a property that
    // is merely unknown.
    if (error == JVMTI_ERROR_NOT_AVAILABLE) {
        return nullptr;
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(env, error, "Error getting system property.");
    }
    if (value == nullptr) {
        return nullptr;
    }
    // Declared outside the try block because the copy is still needed after it, to be returned or,
    // if Deallocate fails, freed.
    char* copy = nullptr;
    try {
        // The VM's text is modified UTF-8; the agent's properties go to the Collector.
        copy = util::checkedStrdup(StandardUtf8Text(value).get());
    } catch (...) {
        env->Deallocate(reinterpret_cast<unsigned char*>(value));
        throw;
    }
    const jvmtiError freed = env->Deallocate(reinterpret_cast<unsigned char*>(value));
    if (freed != JVMTI_ERROR_NONE) {
        // The exception leaves the caller without a pointer, so the copy has to be freed here.
        std::free(copy);
        throw JvmtiError(env, freed, "Couldn't deallocate system property.");
    }
    return copy;
}

jint findLineNumber(jint entryCount, const jvmtiLineNumberEntry* table, jlocation location) {
    if (entryCount <= 0 || table == nullptr) {
        return -1;
    }
    // The VM does not promise an order, so every entry is looked at.
    const jvmtiLineNumberEntry* best = nullptr;
    for (jint i = 0; i < entryCount; ++i) {
        const jvmtiLineNumberEntry& entry = table[i];
        if (static_cast<int64_t>(entry.start_location) <= static_cast<int64_t>(location) &&
            (best == nullptr ||
             static_cast<int64_t>(entry.start_location) >= static_cast<int64_t>(best->start_location))) {
            best = &entry;
        }
    }
    return best != nullptr ? best->line_number : -1;
}

jobject createJvmtiException(const JvmtiError& error, JNIEnv* env) {
    if (env == nullptr) {
        throw JniError("Couldn't find class com.vantorell.diagnostics.agent.JvmtiException!");
    }
    // A failed look-up leaves its Java error pending: it is cleared, the agent's exception says what failed.
    AutoJniLocalRef<jclass> type(env, env->FindClass("com/vantorell/diagnostics/agent/JvmtiException"));
    if (type.get() == nullptr) {
        JniUtil::clearPendingException(env);
        throw JniError("Couldn't find class com.vantorell.diagnostics.agent.JvmtiException!");
    }
    // The signature stands for a constructor taking a String and an int, in the order in which
    // NewObject passes them below.
    jmethodID constructor = env->GetMethodID(type.get(), "<init>", "(Ljava/lang/String;I)V");
    if (constructor == nullptr) {
        JniUtil::clearPendingException(env);
        throw JniError("Couldn't find constructor JvmtiException(String, int) in JvmtiException!");
    }
    AutoJniLocalRef<jstring> message(env, env->NewStringUTF(error.what()));
    // A pending Java exception must be cleared before further JNI calls such as NewObject. The
    // null test that follows covers a failure that left nothing pending.
    if (JniUtil::clearPendingException(env)) {
        throw JniError("Exception occoured while creating JvmtiException message!");
    }
    if (message.get() == nullptr) {
        throw JniError("Couldn't create error message for JvmtiException!");
    }
    jobject exception =
        env->NewObject(type.get(), constructor, message.get(), static_cast<jint>(error.getErrorCode()));
    // A null result skips the second test, so an exception raised by the constructor may still be
    // pending inside this block; the clear further down takes care of it.
    if (exception == nullptr || JniUtil::clearPendingException(env)) {
        if (exception != nullptr) {
            env->DeleteLocalRef(exception);
        }
        JniUtil::clearPendingException(env);
        throw JniError("Couldn't create com.vantorell.diagnostics.agent.JvmtiException instance!");
    }
    // Handed out as a plain local reference, while type and message release theirs when the
    // function returns.
    return exception;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
