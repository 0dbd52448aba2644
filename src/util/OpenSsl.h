#pragma once

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "util/String.h"

namespace util {

// The functions of OpenSSL's libraries that this code calls, from the libraries themselves, loaded at the
// first call that needs them (the shared libraries of the OpenSSL the build's headers belong to): a process
// that never opens a TLS channel never maps them, which spares every program the agent is loaded into their
// loading at its start. Loaded once for the process and never unloaded.
struct OpenSsl {
    // libcrypto
    decltype(&::OpenSSL_version) OpenSSL_version;
    decltype(&::ERR_get_error) ERR_get_error;
    decltype(&::ERR_error_string_n) ERR_error_string_n;
    decltype(&::ERR_clear_error) ERR_clear_error;
    decltype(&::RAND_status) RAND_status;
    decltype(&::a2i_IPADDRESS) a2i_IPADDRESS;
    decltype(&::ASN1_OCTET_STRING_free) ASN1_OCTET_STRING_free;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
    // libssl
    decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl;
    decltype(&::TLS_client_method) TLS_client_method;
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_set_options) SSL_CTX_set_options;
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
    decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_ctrl) SSL_ctrl;
    decltype(&::SSL_get_cipher_list) SSL_get_cipher_list;
    decltype(&::SSL_set_fd) SSL_set_fd;
    decltype(&::SSL_get_verify_mode) SSL_get_verify_mode;
    decltype(&::SSL_get0_param) SSL_get0_param;
    decltype(&::SSL_set1_host) SSL_set1_host;
    decltype(&::SSL_connect) SSL_connect;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result;
    decltype(&::SSL_read) SSL_read;
    decltype(&::SSL_write) SSL_write;
    decltype(&::SSL_shutdown) SSL_shutdown;
    decltype(&::SSL_get_current_cipher) SSL_get_current_cipher;
    decltype(&::SSL_CIPHER_get_name) SSL_CIPHER_get_name;

    // Both libraries' functions, loaded at the first call; null when they cannot be loaded (then and at every
    // later call), with the reason in problem when given.
    static const OpenSsl* get(String* problem = nullptr);
    // The version text of the OpenSSL in the process (OpenSSL_version(OPENSSL_VERSION)) once libcrypto is
    // loaded (by a TLS channel or by the program); before that, that of the OpenSSL the agent was built with
    // (OPENSSL_VERSION_TEXT): the library is not loaded for this text.
    static const char* versionText();
};

}  // namespace util
