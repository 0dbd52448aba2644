/*
 * Loads shared libraries through APR and looks up symbols in them or in the running process. Each
 * loaded module has its own pool, which must outlive the APR handle, so the pool is created first
 * and destroyed last. Failures become exceptions whose format is built in two steps: the path,
 * symbol or loader text goes in first, and a placeholder remains for the APR error text.
 */
#include "util/DynamicModule.h"

#include <apr_errno.h>
#include <sys/stat.h>

#include "util/AprException.h"
#include "util/Platform.h"
#include "util/String.h"

namespace util {

namespace {

// text with every '%' doubled, so that it can be part of a format.
String escapePercent(const char* text) {
    String escaped;
    for (const char* p = text != nullptr ? text : "(null)"; *p != '\0'; ++p) {
        escaped += *p;
        if (*p == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

}  // namespace

bool pathExists(const char* path) {
    struct stat info;
    // stat follows links, so a link whose target is gone counts as missing, while a directory
    // counts as existing.
    return path != nullptr && ::stat(path, &info) == 0;
}

DynamicModule::~DynamicModule() {
    unload();
}

void DynamicModule::load(const char* path) {
    // The old module is gone even when the new load fails, as the members are set only after
    // success.
    unload();
    apr_pool_t* pool = nullptr;
    apr_status_t status = createAprPool(&pool);
    if (status != APR_SUCCESS) {
        throw AprException::withFormat("Could not create APR pool: %s", status);
    }
    apr_dso_handle_t* handle = nullptr;
    // A null path is refused here because APR would open the running program for it, as
    // findProcessSymbol does on purpose.
    status = path != nullptr ? apr_dso_load(&handle, path, pool) : APR_EINVAL;
    if (status != APR_SUCCESS) {
        apr_pool_destroy(pool);
        String format;
        // The doubled %%s comes out as %s for withFormat to fill. A path "a%b" enters as "a%%b"
        // and is "a%b" again in the final message.
        format.format("Could not load module %s: %%s", escapePercent(path).c_str());
        throw AprException::withFormat(format.c_str(), status);
    }
    m_pool = pool;
    m_handle = handle;
}

void* DynamicModule::resolve(const char* name) {
    apr_dso_handle_sym_t address = nullptr;
    apr_status_t status = APR_EINVAL;
    // This text stays when the lookup is not tried, which includes a null name.
    char loaderError[1024] = "module not loaded";
    if (m_handle != nullptr && name != nullptr) {
        status = apr_dso_sym(&address, m_handle, name);
        if (status != APR_SUCCESS) {
            apr_dso_error(m_handle, loaderError, sizeof(loaderError));
        }
    }
    if (status != APR_SUCCESS) {
        String format;
        format.format("Could not resolve symbol %s: %s/%%s", escapePercent(name).c_str(),
                      escapePercent(loaderError).c_str());
        throw AprException::withFormat(format.c_str(), status);
    }
    return reinterpret_cast<void*>(address);
}

void DynamicModule::unload() {
    if (m_handle != nullptr) {
        apr_dso_unload(m_handle);
        m_handle = nullptr;
    }
    if (m_pool != nullptr) {
        apr_pool_destroy(m_pool);
        m_pool = nullptr;
    }
}

bool findProcessSymbol(const char* name, void** address) {
    if (name == nullptr || address == nullptr) {
        return false;
    }
    apr_pool_t* pool = nullptr;
    if (createAprPool(&pool) != APR_SUCCESS) {
        return false;
    }
    bool found = false;
    apr_dso_handle_t* handle = nullptr;
    // The null path opens the program itself. Handle and pool are only needed for the lookup and
    // are released on every path below.
    if (apr_dso_load(&handle, nullptr, pool) == APR_SUCCESS) {
        apr_dso_handle_sym_t symbol = nullptr;
        if (apr_dso_sym(&symbol, handle, name) == APR_SUCCESS) {
            *address = reinterpret_cast<void*>(symbol);
            found = true;
        }
        apr_dso_unload(handle);
    }
    apr_pool_destroy(pool);
    return found;
}

}  // namespace util
