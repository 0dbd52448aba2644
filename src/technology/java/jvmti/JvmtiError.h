#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "util/Exceptions.h"

namespace util {
class Log;
class String;
}  // namespace util

namespace technology {
namespace java {
namespace jvmti {

// A failed JVMTI call: the environment that produced it, the JVMTI error code and a message made of the
// caller's text and the error's name, "<text> (<name>)", or "<text> (<code>)" when the error has no name.
// The one exception type for failed JVMTI calls; boundaries catch it and log what().
//
// The message lives in the exception itself (cut at util::ExceptionText::kCapacity - 1 bytes), so building,
// copying and throwing one never allocates.
class JvmtiError : public std::exception {
public:
    // Names of the two codes that the agent words itself instead of asking the environment.
    static constexpr const char* kNotAvailableName =
        "The functionality is not available in this virtual machine.";
    static constexpr const char* kMustPossessCapabilityName =
        "The capability being used is false in this environment.";

    // The name is asked from env (GetErrorName) unless the code is 98 or 99; a null env gives no name.
    JvmtiError(jvmtiEnv* env, jint code, const char* text) noexcept;
    ~JvmtiError() override = default;

    const char* what() const noexcept override { return m_message.get(); }
    jvmtiEnv* getJvmtiEnv() const noexcept { return m_env; }
    jint getErrorCode() const noexcept { return m_code; }

private:
    jvmtiEnv* m_env;
    jint m_code;
    util::ExceptionText m_message;
};

// The error's name: the fixed texts for 98 and 99, else what env's GetErrorName answers (copied, then
// deallocated). Null when env is null or GetErrorName fails.
std::unique_ptr<util::String> getJvmtiErrorName(jvmtiEnv* env, jint code);

// Logs a failed JVMTI call. Code 0 (no error) writes nothing and gives false; any other code gives true and,
// when the log takes the level, writes text, or with withName "<text> <name>" (the decimal code when the
// error has no name).
bool logJvmtiError(jvmtiEnv* env, util::Log* log, int32_t level, jint code, const char* text, bool withName);

// A heap copy (freed with free) of the JVMTI system property's value, or null when the property is unknown
// to the VM (error 98) or has no value (and without env or name). Any other failure throws JvmtiError "Error
// getting system property."; a failed Deallocate of the VM's copy throws JvmtiError "Couldn't deallocate
// system property.".
char* getSystemPropertyJvmti(jvmtiEnv* env, const char* name);

// The source line of a byte code location in a JVMTI line number table: the line of the entry with the
// largest start location not above location (locations compare as signed 64-bit values; of entries with the
// same start, the later one). The table may come in any order. -1 for an empty or missing table, or when
// every entry starts after location.
jint findLineNumber(jint entryCount, const jvmtiLineNumberEntry* table, jlocation location);

// A new Java com.vantorell.diagnostics.agent.JvmtiException (a local reference) with the error's message and
// code; throwing it into Java is the caller's business. A step that fails throws technology::java::JniError
// naming it, with no Java exception left pending.
jobject createJvmtiException(const JvmtiError& error, JNIEnv* env);

}  // namespace jvmti
}  // namespace java
}  // namespace technology
