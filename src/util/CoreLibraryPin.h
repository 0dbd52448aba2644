#pragma once

namespace util {

// Keeps the agent core mapped for the rest of the process: the core opens itself once more with
// RTLD_NOLOAD | RTLD_NODELETE (and closes that handle again: the flag stays), so no later dlclose unmaps it.
// For code of the core that may still run when its owner would unload it: a VM unloads a library whose load
// or attach failed while callbacks or threads of it may still run, and a thread left in a call that does not
// return (a look at a file system that does not answer) returns into the core whenever it returns. False
// when the core's own file or handle cannot be found (the core then stays as it was).
bool pinCoreLibrary();

}  // namespace util
