#pragma once

#include <sys/types.h>

#include "util/String.h"

namespace launcher {

// What the launcher checks of a library file before it hands it to the dynamic loader: a library that its
// digest describes may still be cut short (a Collector that sent part of it with the digest of that part),
// and the loader maps segments past the end of such a file, so that the first touch of them kills the
// process with SIGBUS.
class ElfObject {
public:
    // True when the file open on fd is a complete shared object for the machine and word size of this
    // build: the ELF header, every program header and every loadable segment lie inside the file. Otherwise
    // false with the reason ("truncated program headers", "machine 62", ...). Reads with pread: the file
    // position stays where it was.
    static bool isCompleteSharedObject(int fd, util::String& reason);
};

}  // namespace launcher
