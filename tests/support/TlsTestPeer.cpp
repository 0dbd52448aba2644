/*
 * Builds a throwaway certificate authority in memory and runs the server end of TLS sessions with
 * certificates it signs. A test takes a context from the authority and hands it to a script, which
 * makes one session object per connection; the handshake runs in that object's constructor, and
 * the script then loops on reads. What the handshake showed reaches the test through a
 * mutex-guarded recording. The authority owns its keys, certificates and contexts, so it has to
 * outlive the scripts that start sessions from them.
 */
#include "support/TlsTestPeer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Takes the oldest entry from this thread's OpenSSL error queue and then empties the queue, so
// that leftovers are not blamed on a later call. With an empty queue the text is "no OpenSSL
// error".
std::string openSSLError(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = "no OpenSSL error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return what + ": " + text;
}

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(openSSLError(what));
    }
}

// Parses value in the syntax of OpenSSL's configuration files, for example "critical,CA:TRUE". The
// context supplies the issuer and subject certificates for values computed from them, such as
// "hash".
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext appends a copy, so the extension still has to be freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for the key with the common name, signed by the issuer (itself when issuer is null).
TestIdentity makeIdentity(const std::string& commonName, const TestIdentity* issuer,
                          const std::vector<std::string>& dnsNames, long serial) {
    TestIdentity identity;
    identity.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(identity.key != nullptr, "EVP_PKEY_Q_keygen");
    X509* cert = X509_new();
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until 24 hours from now; the hour back absorbs small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
    X509_set_pubkey(cert, identity.key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate signs itself: its own subject becomes the issuer name and
    // its own key signs. The subject must therefore be filled in before this point.
    X509* issuerCert = issuer != nullptr ? issuer->certificate : cert;
    EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key : identity.key;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    if (issuer == nullptr) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken over the subject's public key, so the key must already be set.
        addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        std::string names;
        for (const std::string& dns : dnsNames) {
            // Builds a list such as "DNS:a.test,DNS:b.test"; with no names the extension is left
            // out.
            names += (names.empty() ? "DNS:" : ",DNS:") + dns;
        }
        if (!names.empty()) {
            addExtension(cert, issuerCert, NID_subject_alt_name, names);
        }
    }
    // Signing comes last, because the signature covers the fields and extensions set above.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "X509_sign");
    identity.certificate = cert;
    return identity;
}

void freeIdentity(TestIdentity& identity) {
    X509_free(identity.certificate);
    EVP_PKEY_free(identity.key);
    // Null pointers make a second call harmless, since both free functions accept null.
    identity = TestIdentity();
}

void setSocketTimeouts(int fd, int timeoutMs) {
    timeval tv;
    // 1500 ms becomes 1 s and 500000 microseconds. A value of 0 would mean no time-out at all.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// ---- TestPki

TestPki::TestPki(const std::string& caName) : m_ca(makeIdentity(caName, nullptr, {}, 1)) {}

TestPki::~TestPki() {
    // The contexts hold their own references to certificate and key, so they do not depend on
    // being freed before the identities.
    for (SSL_CTX* ctx : m_contexts) {
        SSL_CTX_free(ctx);
    }
    for (TestIdentity& identity : m_issued) {
        freeIdentity(identity);
    }
    freeIdentity(m_ca);
}

std::string TestPki::caPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_ca.certificate);
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
    // BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

bool TestPki::writeCaFile(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << caPem();
    return static_cast<bool>(out);
}

SSL_CTX* TestPki::serverContext(const std::vector<std::string>& dnsNames) {
    // The CA has serial 1, so the first server certificate gets 0 + 2 = 2 and the next 3, which
    // keeps serials unique under this issuer. The first DNS name doubles as the common name, with
    // "server" when there is none.
    TestIdentity server = makeIdentity(dnsNames.empty() ? "server" : dnsNames.front(), &m_ca, dnsNames,
                                       static_cast<long>(m_issued.size()) + 2);
    m_issued.push_back(server);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "SSL_CTX_new");
    // Stored before the checks below, so that the destructor frees it even if one of them throws.
    m_contexts.push_back(ctx);
    check(SSL_CTX_use_certificate(ctx, server.certificate) == 1, "SSL_CTX_use_certificate");
    check(SSL_CTX_use_PrivateKey(ctx, server.key) == 1, "SSL_CTX_use_PrivateKey");
    return ctx;
}

// ---- TlsRecording

void TlsRecording::setServerName(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_serverName = name;
}

// Returns a copy made under the lock, so the caller's string is unaffected by later writes from
// the script thread.
std::string TlsRecording::serverName() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_serverName;
}

void TlsRecording::setCipher(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cipher = name;
}

std::string TlsRecording::cipher() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_cipher;
}

void TlsRecording::setHandshakeError(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_handshakeError = text;
}

std::string TlsRecording::handshakeError() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handshakeError;
}

// ---- TlsPeer

TlsPeer::TlsPeer(PeerSocket& peer, SSL_CTX* context, const std::shared_ptr<TlsRecording>& recording,
                 int timeoutMs)
    : m_ssl(SSL_new(context)) {
    if (m_ssl == nullptr) {
        throw std::runtime_error(openSSLError("SSL_new"));
    }
    // The session's writes may meet a client that has gone: EPIPE, not a signal, on this script thread.
    sigset_t pipe;
    // The block applies to the calling thread only and stays in place after the constructor.
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    setSocketTimeouts(peer.fd(), timeoutMs);
    SSL_set_fd(m_ssl, peer.fd());
    // An older entry in the queue would otherwise be reported as the handshake's error.
    ERR_clear_error();
    if (SSL_accept(m_ssl) != 1) {
        std::string error = openSSLError("SSL_accept");
        if (recording) {
            recording->setHandshakeError(error);
        }
        // The destructor does not run when the constructor throws, so the session is freed here.
        SSL_free(m_ssl);
        throw PeerError(error);
    }
    if (recording) {
        // Null when the client sent no server name; that is recorded as an empty string.
        const char* name = SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name);
        recording->setServerName(name != nullptr ? name : "");
        recording->setCipher(SSL_CIPHER_get_name(SSL_get_current_cipher(m_ssl)));
    }
}

TlsPeer::~TlsPeer() {
    // Does not wait for the client's own close notification. The socket stays open, because
    // SSL_set_fd leaves it with its owner.
    SSL_shutdown(m_ssl);
    SSL_free(m_ssl);
    ERR_clear_error();
}

std::string TlsPeer::readSome() {
    char buffer[16384];
    // SSL_get_error also looks at the thread's error queue, so the queue must be empty before the
    // read.
    ERR_clear_error();
    int n = SSL_read(m_ssl, buffer, sizeof buffer);
    if (n > 0) {
        return std::string(buffer, static_cast<size_t>(n));
    }
    int error = SSL_get_error(m_ssl, n);
    // The client closed in an orderly way; callers learn of the end from the empty string.
    if (error == SSL_ERROR_ZERO_RETURN) {
        return std::string();
    }
    if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        throw PeerError("TLS read timed out");
    }
    // A client that closes without a close notification ends the session as well.
    ERR_clear_error();
    return std::string();
}

std::string TlsPeer::readExact(size_t n) {
    std::string result;
    while (result.size() < n) {
        std::string part = readSome();
        if (part.empty()) {
            throw PeerError("TLS peer ended the session after " + std::to_string(result.size()) + " bytes");
        }
        result += part;
    }
    return result;
}

void TlsPeer::writeAll(const std::string& bytes) {
    size_t sent = 0;
    // An empty string skips the loop, as SSL_write is not defined for a length of zero. After a
    // partial write the next round goes on from sent.
    while (sent < bytes.size()) {
        ERR_clear_error();
        int n = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) {
            throw PeerError(openSSLError("SSL_write"));
        }
        sent += static_cast<size_t>(n);
    }
}

PeerScript tlsEcho(SSL_CTX* context, std::shared_ptr<TlsRecording> recording) {
    // The script shares ownership of the recording but holds the context as a bare pointer, which
    // the PKI must keep alive.
    return [context, recording](PeerSocket& peer) {
        TlsPeer tls(peer, context, recording);
        for (;;) {
            std::string bytes = tls.readSome();
            if (bytes.empty()) {
                return;
            }
            tls.writeAll(bytes);
        }
    };
}

PeerScript tlsSilent(SSL_CTX* context, std::shared_ptr<TlsRecording> recording) {
    return [context, recording](PeerSocket& peer) {
        TlsPeer tls(peer, context, recording);
        // Reading on drains the socket, so the client's writes do not stall on full buffers.
        while (!tls.readSome().empty()) {
        }
    };
}

}  // namespace testsupport
