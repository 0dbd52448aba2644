#pragma once

#include "technology/java/jvmpi/JvmpiInterface.h"

namespace technology {
namespace java {
namespace jvmpi {

// Keeps the virtual machine's garbage collection off for a scope (DisableGC now, EnableGC when the scope
// ends, whichever way it ends): object ids stay valid and objects stay where they are meanwhile. The VM
// counts the calls, so scopes nest. A null interface does nothing.
class AutoGcDisabled {
public:
    explicit AutoGcDisabled(JVMPI_Interface* jvmpi) : m_jvmpi(jvmpi) {
        if (m_jvmpi != nullptr) {
            m_jvmpi->DisableGC();
        }
    }
    ~AutoGcDisabled() {
        if (m_jvmpi != nullptr) {
            m_jvmpi->EnableGC();
        }
    }
    AutoGcDisabled(const AutoGcDisabled&) = delete;
    AutoGcDisabled& operator=(const AutoGcDisabled&) = delete;

private:
    JVMPI_Interface* m_jvmpi;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
