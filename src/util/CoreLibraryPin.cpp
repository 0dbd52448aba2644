/*
 * Finds the loaded file that contains its own function's address, then marks that library as not
 * to be unloaded.
 */
#include "util/CoreLibraryPin.h"

#include <dlfcn.h>

namespace util {

bool pinCoreLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&pinCoreLibrary), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    // RTLD_NOLOAD gives null instead of mapping the file anew.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

}  // namespace util
