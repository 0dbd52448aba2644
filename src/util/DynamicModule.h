#pragma once

#include <apr_dso.h>
#include <apr_pools.h>

namespace util {

// True when stat of path succeeds.
bool pathExists(const char* path);

// A loaded shared library and the symbols resolved in it. The library is unloaded by unload or when the
// object goes away: addresses resolved from it must not be used after that.
class DynamicModule {
public:
    DynamicModule() = default;
    ~DynamicModule();
    DynamicModule(const DynamicModule&) = delete;
    DynamicModule& operator=(const DynamicModule&) = delete;

    // Loads the library at path (a library loaded before is unloaded first). Throws AprException with
    // "Could not create APR pool: <APR text>" or "Could not load module <path>: <APR text>".
    void load(const char* path);
    // The address of the symbol. Throws AprException "Could not resolve symbol <name>: <loader error>/<APR
    // text>" when it is not found or nothing is loaded.
    void* resolve(const char* name);
    // Unloads the library and frees the pool; nothing when nothing is loaded.
    void unload();

    bool isLoaded() const { return m_handle != nullptr; }

private:
    apr_pool_t* m_pool = nullptr;
    apr_dso_handle_t* m_handle = nullptr;
};

// Looks name up in the running program and the libraries it has loaded: true with the address stored, false
// (address untouched) when no loaded object defines it.
bool findProcessSymbol(const char* name, void** address);

}  // namespace util
