#pragma once

// TLS test peers: a certificate authority and server certificates made in the test with the OpenSSL API,
// and the server side of a TLS session on a LoopbackServer connection.

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport {

// A private key with a certificate.
struct TestIdentity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// A certificate authority of its own (P-256 keys, SHA-256 signatures) that issues server certificates.
class TestPki {
public:
    explicit TestPki(const std::string& caName = "qvagent test CA");
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The CA certificate in PEM.
    std::string caPem() const;
    // Writes caPem() to the file; false on failure.
    bool writeCaFile(const std::string& path) const;
    // A server context whose certificate, issued by this CA, names the DNS names (subject alternative
    // names). Owned by the PKI; valid until it goes away.
    SSL_CTX* serverContext(const std::vector<std::string>& dnsNames);

private:
    TestIdentity m_ca;
    std::vector<TestIdentity> m_issued;
    std::vector<SSL_CTX*> m_contexts;
};

// What a TLS peer saw, shared between its script thread and the test.
class TlsRecording {
public:
    void setServerName(const std::string& name);
    std::string serverName() const;
    void setCipher(const std::string& name);
    std::string cipher() const;
    void setHandshakeError(const std::string& text);
    std::string handshakeError() const;

private:
    mutable std::mutex m_mutex;
    std::string m_serverName;
    std::string m_cipher;
    std::string m_handshakeError;
};

// The server end of one TLS session on an accepted connection. The handshake runs in the constructor
// (PeerError on failure); each blocking call waits at most the time-out.
class TlsPeer {
public:
    TlsPeer(PeerSocket& peer, SSL_CTX* context, const std::shared_ptr<TlsRecording>& recording,
            int timeoutMs = 10000);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // Exactly n bytes; PeerError when the peer ends the session first or on time-out.
    std::string readExact(size_t n);
    // What arrives next (at least one byte); empty when the peer ended the session.
    std::string readSome();
    void writeAll(const std::string& bytes);

private:
    SSL* m_ssl;
};

// Scripts for a LoopbackServer: a TLS handshake with the context, then
// - tlsEcho: sends back whatever arrives until the client ends the session;
// - tlsSilent: reads and drops everything, never answers.
PeerScript tlsEcho(SSL_CTX* context, std::shared_ptr<TlsRecording> recording);
PeerScript tlsSilent(SSL_CTX* context, std::shared_ptr<TlsRecording> recording);

}  // namespace testsupport
