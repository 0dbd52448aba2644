#include "util/OpenSsl.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <new>

namespace util {

namespace {

#if OPENSSL_VERSION_MAJOR < 3
#error "the agent is built against OpenSSL 3 or later"
#endif

#define QV_OPENSSL_TEXT(x) #x
#define QV_OPENSSL_SONAME(name, version) "lib" name ".so." QV_OPENSSL_TEXT(version)

// The shared libraries of the OpenSSL whose headers the build used (same major version, same interface).
constexpr const char* kCryptoLibrary = QV_OPENSSL_SONAME("crypto", OPENSSL_SHLIB_VERSION);
constexpr const char* kSslLibrary = QV_OPENSSL_SONAME("ssl", OPENSSL_SHLIB_VERSION);

// What was loaded; each step once for the process.
struct Loaded {
    std::mutex m_mutex;
    bool m_cryptoTried = false;
    void* m_crypto = nullptr;
    bool m_tried = false;
    bool m_complete = false;
    OpenSsl m_functions{};
    String m_problem;
    // The version text, kept once read.
    const char* m_version = nullptr;
};

Loaded& loaded() {
    // Never destroyed: the functions may be called from threads that outlive the static objects' end. Made in
    // the library's own storage rather than on the heap: a host that unloads the library (the launcher's
    // service) would otherwise be left with a block nothing points at.
    alignas(Loaded) static unsigned char storage[sizeof(Loaded)];
    static Loaded* instance = new (storage) Loaded();
    return *instance;
}

// The library of that name (already loaded or loaded now, its symbols kept to itself); null with the loader's
// reason in problem.
void* openLibrary(const char* name, String& problem) {
    void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        problem.format("%s cannot be loaded: %s", name, reason != nullptr ? reason : "no reason given");
    }
    return handle;
}

void* openCrypto(Loaded& state) {
    if (!state.m_cryptoTried) {
        state.m_cryptoTried = true;
        state.m_crypto = openLibrary(kCryptoLibrary, state.m_problem);
    }
    return state.m_crypto;
}

template <typename Function>
bool resolve(void* library, const char* library_name, const char* name, Function& slot, String& problem) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        problem.format("%s has no %s", library_name, name);
        return false;
    }
    slot = reinterpret_cast<Function>(symbol);
    return true;
}

bool loadAll(Loaded& state) {
    void* crypto = openCrypto(state);
    if (crypto == nullptr) {
        return false;
    }
    void* ssl = openLibrary(kSslLibrary, state.m_problem);
    if (ssl == nullptr) {
        return false;
    }
    OpenSsl& f = state.m_functions;
    String& p = state.m_problem;
    const char* c = kCryptoLibrary;
    const char* s = kSslLibrary;
#define QV_RESOLVE(library, name, function) resolve(library, name, #function, f.function, p)
    return QV_RESOLVE(crypto, c, OpenSSL_version) && QV_RESOLVE(crypto, c, ERR_get_error) &&
           QV_RESOLVE(crypto, c, ERR_error_string_n) && QV_RESOLVE(crypto, c, ERR_clear_error) &&
           QV_RESOLVE(crypto, c, RAND_status) && QV_RESOLVE(crypto, c, a2i_IPADDRESS) &&
           QV_RESOLVE(crypto, c, ASN1_OCTET_STRING_free) &&
           QV_RESOLVE(crypto, c, X509_VERIFY_PARAM_set1_ip_asc) &&
           QV_RESOLVE(crypto, c, X509_verify_cert_error_string) && QV_RESOLVE(ssl, s, OPENSSL_init_ssl) &&
           QV_RESOLVE(ssl, s, TLS_client_method) && QV_RESOLVE(ssl, s, SSL_CTX_new) &&
           QV_RESOLVE(ssl, s, SSL_CTX_free) && QV_RESOLVE(ssl, s, SSL_CTX_set_options) &&
           QV_RESOLVE(ssl, s, SSL_CTX_ctrl) && QV_RESOLVE(ssl, s, SSL_CTX_set_default_verify_paths) &&
           QV_RESOLVE(ssl, s, SSL_CTX_load_verify_locations) && QV_RESOLVE(ssl, s, SSL_CTX_set_verify) &&
           QV_RESOLVE(ssl, s, SSL_new) && QV_RESOLVE(ssl, s, SSL_free) && QV_RESOLVE(ssl, s, SSL_ctrl) &&
           QV_RESOLVE(ssl, s, SSL_get_cipher_list) && QV_RESOLVE(ssl, s, SSL_set_fd) &&
           QV_RESOLVE(ssl, s, SSL_get_verify_mode) && QV_RESOLVE(ssl, s, SSL_get0_param) &&
           QV_RESOLVE(ssl, s, SSL_set1_host) && QV_RESOLVE(ssl, s, SSL_connect) &&
           QV_RESOLVE(ssl, s, SSL_get_error) && QV_RESOLVE(ssl, s, SSL_get_verify_result) &&
           QV_RESOLVE(ssl, s, SSL_read) && QV_RESOLVE(ssl, s, SSL_write) &&
           QV_RESOLVE(ssl, s, SSL_shutdown) && QV_RESOLVE(ssl, s, SSL_get_current_cipher) &&
           QV_RESOLVE(ssl, s, SSL_CIPHER_get_name);
#undef QV_RESOLVE
}

}  // namespace

const OpenSsl* OpenSsl::get(String* problem) {
    Loaded& state = loaded();
    std::lock_guard<std::mutex> lock(state.m_mutex);
    if (!state.m_tried) {
        state.m_tried = true;
        state.m_complete = loadAll(state);
    }
    if (!state.m_complete && problem != nullptr) {
        *problem = state.m_problem;
    }
    return state.m_complete ? &state.m_functions : nullptr;
}

const char* OpenSsl::versionText() {
    Loaded& state = loaded();
    std::lock_guard<std::mutex> lock(state.m_mutex);
    if (state.m_version == nullptr) {
        // Only a library in the process already (the agent's TLS channel or the program loaded it): loading it
        // for this text alone would cost every start several milliseconds.
        void* crypto = state.m_crypto;
        if (crypto == nullptr) {
            crypto = ::dlopen(kCryptoLibrary, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
            if (crypto != nullptr) {
                // Held, so that the text stays while the agent lives.
                state.m_cryptoTried = true;
                state.m_crypto = crypto;
            }
        }
        void* symbol = crypto != nullptr ? ::dlsym(crypto, "OpenSSL_version") : nullptr;
        if (symbol != nullptr) {
            state.m_version = reinterpret_cast<decltype(&::OpenSSL_version)>(symbol)(OPENSSL_VERSION);
        }
    }
    return state.m_version != nullptr ? state.m_version : OPENSSL_VERSION_TEXT;
}

}  // namespace util
