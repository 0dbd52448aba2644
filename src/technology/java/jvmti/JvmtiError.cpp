#include "technology/java/jvmti/JvmtiError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    if (env != nullptr && isJvmtiErrorCode(code) &&
        env->GetErrorName(static_cast<jvmtiError>(code), &name) == JVMTI_ERROR_NONE && name != nullptr) {
        std::snprintf(buffer, size, "%s", name);
        env->Deallocate(reinterpret_cast<unsigned char*>(name));
        return;
    }
    std::snprintf(buffer, size, "%d", static_cast<int>(code));
}

}  // namespace

JvmtiError::JvmtiError(jvmtiEnv* env, jint code, const char* text) noexcept : m_env(env), m_code(code) {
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
    if (env == nullptr || !isJvmtiErrorCode(code) ||
        env->GetErrorName(static_cast<jvmtiError>(code), &name) != JVMTI_ERROR_NONE || name == nullptr) {
        return nullptr;
    }
    std::unique_ptr<util::String> copy;
    try {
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
        return true;
    }
    if (!withName) {
        log->log(level, text != nullptr ? text : "");
        return true;
    }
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
    if (error == JVMTI_ERROR_NOT_AVAILABLE) {
        return nullptr;
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(env, error, "Error getting system property.");
    }
    if (value == nullptr) {
        return nullptr;
    }
    char* copy = nullptr;
    try {
        copy = util::checkedStrdup(value);
    } catch (...) {
        env->Deallocate(reinterpret_cast<unsigned char*>(value));
        throw;
    }
    const jvmtiError freed = env->Deallocate(reinterpret_cast<unsigned char*>(value));
    if (freed != JVMTI_ERROR_NONE) {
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

}  // namespace jvmti
}  // namespace java
}  // namespace technology
