#pragma once

namespace technology {
namespace java {

// Keeps the agent core mapped for the rest of the process: the VM's entry points call it first, since a VM
// unloads a library whose load or attach failed while callbacks or threads of it may still run. The core
// opens itself once more with RTLD_NOLOAD | RTLD_NODELETE (and closes that handle again: the flag stays), so
// no later dlclose unmaps it. Only the VM's entry points pin: the launcher unloads and reloads the core on a
// restart. False when the core's own file or handle cannot be found (the core then stays as it was).
bool pinCoreLibrary();

}  // namespace java
}  // namespace technology
