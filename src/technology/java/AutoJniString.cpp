/*
 * Ties one Java string, or the characters borrowed from one, to a block, and turns Java exceptions
 * into C++ ones at both ends. Each constructor checks its arguments, makes its JNI call, looks for
 * a pending exception and only then for a null result. The destructor gives back what was taken,
 * then runs the same exception check.
 */
#include "technology/java/AutoJniString.h"

#include <cstring>
#include <exception>

#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/ModifiedUtf8.h"
#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology {
namespace java {

AutoJniString::AutoJniString(JavaAgent* agent, JNIEnv* env, const char* text)
    : m_holdsCharacters(false),
      m_agent(agent),
      m_env(env),
      m_string(nullptr),
      m_text(text),
      m_uncaughtAtStart(std::uncaught_exceptions()) {
    if (env == nullptr) {
        throw util::NullPointerException("AutoJniString: env is NULL!");
    }
    if (text == nullptr) {
        throw util::NullPointerException("AutoJniString: text is NULL!");
    }
    m_string = env->NewStringUTF(text);
    if (env->ExceptionCheck()) {
        // The destructor does not run for a guard whose constructor throws, so a reference already
        // made is deleted here by hand.
        if (m_string != nullptr) {
            env->DeleteLocalRef(m_string);
        }
        JniExceptionHelper::throwIfPending(agent, env, true);
    }
    // After this check m_string is never null, so the destructor can release it without testing.
    if (m_string == nullptr) {
        throw JniError("AutoJniString: the VM made no string");
    }
}

AutoJniString::AutoJniString(JavaAgent* agent, JNIEnv* env, jstring string)
    : m_holdsCharacters(true),
      m_agent(agent),
      m_env(env),
      m_string(string),
      m_text(nullptr),
      m_uncaughtAtStart(std::uncaught_exceptions()) {
    if (env == nullptr) {
        throw util::NullPointerException("AutoJniString: env is NULL!");
    }
    if (string == nullptr) {
        throw util::NullPointerException("AutoJniString: string is NULL!");
    }
    m_text = env->GetStringUTFChars(string, nullptr);
    if (env->ExceptionCheck()) {
        if (m_text != nullptr) {
            env->ReleaseStringUTFChars(string, m_text);
        }
        JniExceptionHelper::throwIfPending(agent, env, true);
    }
    if (m_text == nullptr) {
        throw JniError("AutoJniString: the VM gave no characters");
    }
}

const char* AutoJniString::getStandardText() {
    if (!m_standard) {
        m_standard.emplace(m_text);
    }
    return m_standard->get();
}

AutoJniString::~AutoJniString() noexcept(false) {
    if (m_holdsCharacters) {
        m_env->ReleaseStringUTFChars(m_string, m_text);
    } else {
        m_env->DeleteLocalRef(m_string);
    }
    // Counts are compared, not tested for zero: a guard made during unwinding starts at 1 and may
    // still throw at 1, but not at 2.
    if (std::uncaught_exceptions() <= m_uncaughtAtStart) {
        JniExceptionHelper::throwIfPending(m_agent, m_env, true);
        return;
    }
    // Another exception is leaving the block: this one is only reported.
    if (m_env->ExceptionCheck()) {
        // An exception that escapes a destructor during unwinding ends the process through
        // std::terminate, so it is caught here.
        try {
            JniExceptionHelper::throwIfPending(m_agent, m_env, true);
        } catch (const std::exception& e) {
            m_env->ExceptionClear();
            if (m_agent != nullptr) {
                m_agent->getLog()->logFormatted(
                    util::Log::kWarning,
                    "AutoJniString: Java exception dropped while another exception "
                    "propagates: %s",
                    e.what());
            }
        }
    }
}

}  // namespace java
}  // namespace technology
