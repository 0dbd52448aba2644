#pragma once

#include "util/CoreLibraryPin.h"

namespace technology {
namespace java {

// Keeps the agent core mapped for the rest of the process (util::pinCoreLibrary): the VM's entry points call
// it first, since a VM unloads a library whose load or attach failed while callbacks or threads of it may
// still run. Only the VM's entry points pin: the launcher unloads and reloads the core on a restart.
inline bool pinCoreLibrary() {
    return util::pinCoreLibrary();
}

}  // namespace java
}  // namespace technology
