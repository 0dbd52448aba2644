#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

#include "util/String.h"

namespace technology {
namespace java {
namespace jvmti {

// The directory of agent class files that the JVMTI agent adds to the bootstrap class loader search (the
// bootstrap class path workaround). Whatever lies in it is loaded by the bootstrap loader, so it must be the
// agent's own: it belongs to the process's user, nobody else may write it or any directory below it, and
// every file in it holds exactly the bytes the agent wrote (a file whose bytes differ is replaced
// atomically, never left as found).
class BootstrapClassDirectory {
public:
    // Creates the directory and its missing parents (mode 0700) and checks that it is trusted: owned by the
    // process's user (or root), not writable by group or others, reached through no directory that others
    // may write without the sticky bit. Throws util::AprException when it cannot be created and
    // util::IllegalStateException when it is not trusted.
    BootstrapClassDirectory(const util::String& directory, apr_pool_t* pool);

    const util::String& getPath() const { return m_directory; }

    // Writes the class file of an agent class (name in internal form, '/' separated: packages become
    // sub-directories of mode 0700) read-only for everybody, unless a regular file with exactly these bytes
    // is there already. True when the file was written. A name that would leave the directory (absolute,
    // empty components, "." or "..", a backslash) or a sub-directory that is not trusted throws
    // util::IllegalStateException; a failure to write throws util::AprException.
    bool writeClass(const util::String& name, const uint8_t* bytes, size_t length);

    // Whether a class name stays inside the directory as a relative file name.
    static bool isSafeClassName(const util::String& name);
    // Whether the regular file at path (never followed through a link) holds exactly these bytes.
    static bool hasContent(const char* path, const uint8_t* bytes, size_t length);

private:
    // Creates and checks a directory below the class directory (once per directory in a row).
    void ensureTrusted(const util::String& directory);

    util::String m_directory;
    apr_pool_t* m_pool;
    util::String m_lastChecked;
};

}  // namespace jvmti
}  // namespace java
}  // namespace technology
