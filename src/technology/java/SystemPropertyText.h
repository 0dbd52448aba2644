#pragma once

#include <jni.h>

#include <cstdlib>
#include <cstring>

#include "technology/java/JniUtil.h"

namespace technology {
namespace java {

class JavaAgent;

// A system property of the VM read through JNI (System.getProperty), freed when the object goes; null when
// the property is unset. JniUtil's failures pass to the caller.
class SystemPropertyText {
public:
    SystemPropertyText(JavaAgent* agent, JNIEnv* env, const char* name)
        : m_text(JniUtil::getSystemProperty(agent, env, name)) {}
    ~SystemPropertyText() { std::free(m_text); }
    SystemPropertyText(const SystemPropertyText&) = delete;
    SystemPropertyText& operator=(const SystemPropertyText&) = delete;

    const char* get() const { return m_text; }
    bool equals(const char* text) const { return m_text != nullptr && std::strcmp(m_text, text) == 0; }
    bool contains(const char* part) const { return m_text != nullptr && std::strstr(m_text, part) != nullptr; }

private:
    char* m_text;
};

}  // namespace java
}  // namespace technology
