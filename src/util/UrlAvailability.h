#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/Map.h"
#include "util/String.h"

namespace util {

class Log;

// Asks a list of HTTP(S) URLs at the same time whether they answer, through one libcurl multi handle driven
// by the calling thread (no thread of its own). Every URL gets a HEAD request on a connection of its own that
// follows at most kMaxRedirects redirects, only ever over http or https, with TLS 1.2 or newer; the server's
// certificate and host name are checked unless the owner turned that off. No proxy is taken from the
// environment. Connection and whole transfer are each bounded by the time-out, so a probe takes about one
// time-out, however many URLs do not answer.
class UrlAvailability {
public:
    enum Status : int32_t {
        kOk = 0,               // an HTTP status 200 to 299
        kUnavailable = 1,      // any transfer error but a failed certificate check, or another HTTP status
        kCertCheckFailed = 2,  // the server's certificate or host name did not verify
    };
    // URL -> status; 16 buckets when new.
    typedef Map<String, Status> ResultMap;

    // URLs probed by one check; the rest of a longer list is left out of the result.
    static constexpr int kMaxUrls = 64;
    static constexpr long kMaxRedirects = 5;
    static constexpr int kMaxUrlLength = 2048;
    // Time-outs are at least this long: libcurl reads 0 as "no time-out".
    static constexpr long kMinTimeoutMs = 1;

    // The handles of one check: a multi handle and the easy handles added to it. The destructor removes and
    // cleans up every easy handle, then the multi handle, also when the check throws.
    class HandleSet {
    public:
        // TransportException "unable to initialize cURL" when libcurl cannot make the multi handle.
        HandleSet();
        ~HandleSet();
        HandleSet(const HandleSet&) = delete;
        HandleSet& operator=(const HandleSet&) = delete;

        // A new easy handle, already added to the multi handle and owned by the set.
        void* addEasyHandle();
        void* getMultiHandle() const { return m_multi; }

    private:
        void* m_multi;
        ArrayList<void*> m_easyHandles;
    };

    // proxy: CURLOPT_PROXY (empty: no proxy at all, the environment's included); caFile: the trusted
    // certificates (PEM; empty: libcurl's default bundle); verbose (may be null): read when the handles are
    // set up, libcurl's debug output then goes to the log at debug level; verifyPeer false turns the
    // certificate and host name checks off.
    UrlAvailability(const String& proxy, const String& caFile, const bool* verbose, Log* log,
                    bool verifyPeer = true);
    ~UrlAvailability();
    UrlAvailability(const UrlAvailability&) = delete;
    UrlAvailability& operator=(const UrlAvailability&) = delete;

    // Probes the URLs (time-out in microseconds, at least kMinTimeoutMs) and returns a status per URL; an URL
    // listed twice has one entry. A URL that isValidUrl refuses is kUnavailable without a transfer. libcurl
    // failures outside the single transfers throw TransportException, CurlException or CurlmException.
    ResultMap check(const ArrayList<String>& urls, int64_t timeoutMicros);
    // check of one URL; kUnavailable when it has no result.
    Status checkUrl(const String& url, int64_t timeoutMicros);

    // "OK", "UNAVAILABLE", "CERT_CHK_FAILED", "INVALID" for any other value.
    static const char* getStatusName(int32_t status);
    // An http:// or https:// URL (scheme in any case) with a host, at most kMaxUrlLength characters, without
    // blanks, control characters, NUL, ';' or ','.
    static bool isValidUrl(const String& url);

private:
    // Sets the options of one transfer; CurlException with the option's text when one is refused.
    void setOptions(void* easy, const String& url, long timeoutMs, bool verbose);

    String m_proxy;
    String m_caFile;
    const bool* m_verbose;
    Log* m_log;
    bool m_verifyPeer;
};

}  // namespace util
