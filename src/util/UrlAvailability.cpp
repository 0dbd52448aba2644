/*
 * Probes a list of HTTP(S) URLs in parallel on the calling thread and maps them to a status. check
 * refuses malformed URLs without any traffic, gives each remaining one its own libcurl easy
 * handle, drives them all through one multi handle until none is running, and then turns the
 * finished transfers into results. HandleSet owns the handles and frees them on return as well as
 * on an exception. The handles point into the texts of the caller's list, which must therefore
 * stay unchanged during the call.
 */
#include "util/UrlAvailability.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>
#include <exception>

#include "util/CurlException.h"
#include "util/Log.h"
#include "util/TransportException.h"

namespace util {

namespace {

const char kProtocols[] = "http,https";
const char kCipherList[] = "HIGH";
constexpr long kMultiWaitMs = 100;
// Longest libcurl debug text taken into the log.
constexpr size_t kMaxDebugText = 4096;
// The largest time-out a long holds on every target (about 24 days).
constexpr long kMaxTimeoutMs = 0x7fffffffL;

// Allows TLS 1.2 and newer only, whatever libcurl's own defaults are.
CURLcode sslContextCallback(CURL*, void* context, void*) {
    // libcurl calls this after applying its own TLS options and before the handshake, so what is
    // set here has the last word. A result other than CURLE_OK would end the transfer.
    SSL_CTX* ssl = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_options(ssl, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    SSL_CTX_set_min_proto_version(ssl, TLS1_2_VERSION);
    return CURLE_OK;
}

// libcurl's informational texts and headers to the log at debug level, tagged with the handle.
int curlDebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* userData) {
    // The caller is C code, through which no exception may pass.
    try {
        Log* log = static_cast<Log*>(userData);
        if (log == nullptr || !log->isLoggable(Log::kDebug) || data == nullptr) {
            return 0;
        }
        const char* direction;
        switch (type) {
            case CURLINFO_TEXT:
                direction = "";
                break;
            case CURLINFO_HEADER_IN:
                direction = "< ";
                break;
            case CURLINFO_HEADER_OUT:
                direction = "> ";
                break;
            // Body and raw TLS data are not logged.
            default:
                return 0;
        }
        // The data has no terminating NUL, so its size decides; the cap also keeps the cast to int
        // in range.
        String text(data, static_cast<int>(size < kMaxDebugText ? size : kMaxDebugText));
        text.trim();
        uintptr_t tag = reinterpret_cast<uintptr_t>(handle);
        // An address with its top bit set is complemented; the cast below then keeps the low 32
        // bits, enough to tell handles apart in the log.
        if ((tag >> (sizeof(tag) * 8 - 1)) != 0) {
            tag = ~tag;
        }
        log->logFormatted(Log::kDebug, "[cURL/%08x] %s%s", static_cast<unsigned>(tag), direction,
                          text.c_str());
    } catch (const std::exception&) {
        // A debug line is not worth a failed transfer.
    }
    return 0;
}

// Whole milliseconds, held between the two limits: 2,500,000 microseconds give 2500. The lower
// limit matters because libcurl takes a total time-out of 0 as no limit at all, so a zero or
// negative input must not reach it.
long toTimeoutMs(int64_t timeoutMicros) {
    const int64_t ms = timeoutMicros / 1000;
    if (ms < UrlAvailability::kMinTimeoutMs) {
        return UrlAvailability::kMinTimeoutMs;
    }
    return ms > kMaxTimeoutMs ? kMaxTimeoutMs : static_cast<long>(ms);
}

// curl_easy_setopt is variadic and converts nothing, so T must already be the type the option
// expects. Number options therefore need a long (1L, not 1); an array passed here decays to a
// pointer.
template <typename T>
void setOption(CURL* easy, CURLoption option, T value, const char* errorText) {
    throwOnCurlError(errorText, static_cast<int32_t>(curl_easy_setopt(easy, option, value)));
}

}  // namespace

UrlAvailability::HandleSet::HandleSet() : m_multi(curl_multi_init()), m_easyHandles(16) {
    // The destructor does not run when the constructor throws, but at this point there is no
    // handle to free.
    if (m_multi == nullptr) {
        throw TransportException("unable to initialize cURL");
    }
}

// libcurl wants each easy handle taken out of the multi handle before it is cleaned up, and the
// multi handle closed last. The result of the removal is ignored because the list may also hold a
// handle that could not be added.
UrlAvailability::HandleSet::~HandleSet() {
    CURLM* multi = static_cast<CURLM*>(m_multi);
    for (void* easy : m_easyHandles) {
        curl_multi_remove_handle(multi, static_cast<CURL*>(easy));
        curl_easy_cleanup(static_cast<CURL*>(easy));
    }
    curl_multi_cleanup(multi);
}

// The returned handle stays owned by the set. Once it is in the list the destructor frees it, so
// only a failure of that step needs a clean-up here. It joins the multi handle before its options
// are set, which is fine because no transfer starts before curl_multi_perform.
void* UrlAvailability::HandleSet::addEasyHandle() {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw TransportException("unable to initialize cURL");
    }
    try {
        m_easyHandles.add(easy);
    } catch (...) {
        curl_easy_cleanup(easy);
        throw;
    }
    throwOnCurlmError("unable to multi_add_handle",
                      static_cast<int32_t>(curl_multi_add_handle(static_cast<CURLM*>(m_multi), easy)));
    return easy;
}

// verbose is kept as a pointer and read at each check, so a later change of the flag takes effect.
// Neither it nor log is freed here; both must outlive this object.
UrlAvailability::UrlAvailability(const String& proxy, const String& caFile, const bool* verbose, Log* log,
                                 bool verifyPeer)
    : m_proxy(proxy), m_caFile(caFile), m_verbose(verbose), m_log(log), m_verifyPeer(verifyPeer) {}

UrlAvailability::~UrlAvailability() = default;

const char* UrlAvailability::getStatusName(int32_t status) {
    switch (status) {
        case kOk:
            return "OK";
        case kUnavailable:
            return "UNAVAILABLE";
        case kCertCheckFailed:
            return "CERT_CHK_FAILED";
        default:
            return "INVALID";
    }
}

bool UrlAvailability::isValidUrl(const String& url) {
    const int length = url.length();
    // A NUL inside the text would make libcurl see a shorter URL than the one tested here, so the
    // two lengths must agree.
    if (length == 0 || length > kMaxUrlLength || std::strlen(url.c_str()) != static_cast<size_t>(length)) {
        return false;
    }
    for (int i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 on pass instead of counting as negative and thus below
        // the space.
        const unsigned char c = static_cast<unsigned char>(url.c_str()[i]);
        // ';' and ',' separate URLs in the lists that carry them (the endpoints file, option texts).
        if (c <= ' ' || c == 0x7f || c == ';' || c == ',') {
            return false;
        }
    }
    int hostStart;
    if (String::indexOfIgnoreCase(url, String("http://")) == 0) {
        hostStart = 7;
    } else if (String::indexOfIgnoreCase(url, String("https://")) == 0) {
        hostStart = 8;
    } else {
        return false;
    }
    // The authority ends at the path, query or fragment; the host follows any user part and comes before
    // the port.
    int authorityEnd = hostStart;
    // strchr would also match a NUL, but the loop above has ruled that out.
    while (authorityEnd < length && std::strchr("/?#", url.charAt(authorityEnd)) == nullptr) {
        ++authorityEnd;
    }
    int host = hostStart;
    for (int i = hostStart; i < authorityEnd; ++i) {
        if (url.charAt(i) == '@') {
            host = i + 1;
        }
    }
    return host < authorityEnd && url.charAt(host) != ':';
}

void UrlAvailability::setOptions(void* handle, const String& url, long timeoutMs, bool verbose) {
    CURL* easy = static_cast<CURL*>(handle);
    // An empty proxy text switches proxies off, those of the environment included.
    setOption(easy, CURLOPT_PROXY, m_proxy.c_str(), "unable to set PROXY");
    // Sends HEAD requests: the status is wanted, not the content.
    setOption(easy, CURLOPT_NOBODY, 1L, "unable to set NOBODY");
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    setOption(easy, CURLOPT_NOSIGNAL, 1L, "unable to set NOSIGNAL");
    if (!m_caFile.isEmpty()) {
        setOption(easy, CURLOPT_CAINFO, m_caFile.c_str(), "unable to set CAINFO");
    }
    // With redirects followed, the status judged is that of the last response. The second protocol
    // list below applies to redirect targets, so a server cannot lead the probe to another scheme
    // such as file.
    setOption(easy, CURLOPT_FOLLOWLOCATION, 1L, "unable to set FOLLOWLOCATION");
    setOption(easy, CURLOPT_MAXREDIRS, kMaxRedirects, "unable to set MAXREDIRS");
    setOption(easy, CURLOPT_PROTOCOLS_STR, kProtocols, "unable to set PROTOCOLS_STR");
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols, "unable to set REDIR_PROTOCOLS_STR");
    setOption(easy, CURLOPT_URL, url.c_str(), "unable to set URL");
    // The caller's list outlives the handles, so its text can name the transfer.
    setOption(easy, CURLOPT_PRIVATE, url.c_str(), "unable to set PRIVATE");
    // The total time-out includes connecting and all redirects, so a probe is bounded by timeoutMs
    // and not by twice that.
    setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs, "unable to set CONNECTTIMEOUT_MS");
    setOption(easy, CURLOPT_TIMEOUT_MS, timeoutMs, "unable to set TIMEOUT_MS");
    // Closes the connection after the transfer, since the handles live for one check only.
    setOption(easy, CURLOPT_FORBID_REUSE, 1L, "unable to set FORBID_REUSE");
    // Both tests go on or off together: the first covers the certificate chain, the second the
    // host name, for which libcurl's value is 2.
    setOption(easy, CURLOPT_SSL_VERIFYPEER, m_verifyPeer ? 1L : 0L, "unable to set SSL_VERIFYPEER");
    setOption(easy, CURLOPT_SSL_VERIFYHOST, m_verifyPeer ? 2L : 0L, "unable to set SSL_VERIFYHOST");
    setOption(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2),
              "unable to set SSLVERSION");
    setOption(easy, CURLOPT_SSL_CIPHER_LIST, kCipherList, "unable to set SSL_CIPHER_LIST");
    setOption(easy, CURLOPT_SSL_CTX_FUNCTION, &sslContextCallback, "unable to set SSL_CTX_FUNCTION");
    setOption(easy, CURLOPT_VERBOSE, verbose ? 1L : 0L, "unable to set VERBOSE");
    // m_log may be null; the callback tests for it.
    setOption(easy, CURLOPT_DEBUGDATA, static_cast<void*>(m_log), "unable to set DEBUGDATA");
    setOption(easy, CURLOPT_DEBUGFUNCTION, &curlDebugCallback, "unable to set DEBUGFUNCTION");
}

UrlAvailability::ResultMap UrlAvailability::check(const ArrayList<String>& urls, int64_t timeoutMicros) {
    HandleSet handles;
    CURLM* multi = static_cast<CURLM*>(handles.getMultiHandle());
    const long timeoutMs = toTimeoutMs(timeoutMicros);
    const bool verbose = m_verbose != nullptr && *m_verbose;
    ResultMap results(ResultMap::kDefaultBucketCount);
    int probed = 0;
    // Refused URLs get an entry but do not count towards kMaxUrls. When the limit is reached the
    // loop ends, so URLs from there on have no entry at all and a caller must expect missing keys.
    // A URL listed twice is probed twice.
    for (const String& url : urls) {
        if (!isValidUrl(url)) {
            results.put(url, kUnavailable);
            continue;
        }
        if (probed == kMaxUrls) {
            if (m_log != nullptr && m_log->isLoggable(Log::kWarning)) {
                m_log->logFormatted(Log::kWarning, "Probing only the first %d of %d URLs", kMaxUrls,
                                    urls.size());
            }
            break;
        }
        ++probed;
        setOptions(handles.addEasyHandle(), url, timeoutMs, verbose);
    }

    int running = 0;
    throwOnCurlmError("unable to multi_perform", static_cast<int32_t>(curl_multi_perform(multi, &running)));
    // The wait returns early on network activity and otherwise after 100 ms, which avoids a busy
    // loop. The loop ends because each transfer has a time-out; without a probed URL it is not
    // entered.
    while (running > 0) {
        throwOnCurlmError("unable to multi_wait",
                          static_cast<int32_t>(curl_multi_wait(multi, nullptr, 0, kMultiWaitMs, nullptr)));
        throwOnCurlmError("unable to multi_perform",
                          static_cast<int32_t>(curl_multi_perform(multi, &running)));
    }

    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Points to the list's text set as CURLOPT_PRIVATE, so the result is filed under the URL
        // as the caller wrote it, even after redirects.
        char* url = nullptr;
        if (curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &url) != CURLE_OK || url == nullptr) {
            continue;
        }
        Status status;
        // Only a failed certificate check has its own status; refused connections, time-outs and
        // too many redirects all count as unavailable. A completed transfer needs a 2xx code: 204
        // is kOk, 404 is not.
        if (message->data.result == CURLE_PEER_FAILED_VERIFICATION) {
            status = kCertCheckFailed;
        } else if (message->data.result != CURLE_OK) {
            status = kUnavailable;
        } else {
            long responseCode = 0;
            throwOnCurlError("unable to get RESPONSE_CODE",
                             static_cast<int32_t>(curl_easy_getinfo(message->easy_handle,
                                                                    CURLINFO_RESPONSE_CODE, &responseCode)));
            status = responseCode >= 200 && responseCode <= 299 ? kOk : kUnavailable;
        }
        results.put(String(url), status);
    }
    return results;
}

// Failure to set up libcurl still throws, so kUnavailable speaks of the URL and not of the
// library.
UrlAvailability::Status UrlAvailability::checkUrl(const String& url, int64_t timeoutMicros) {
    ArrayList<String> urls(1);
    urls.add(url);
    const ResultMap results = check(urls, timeoutMicros);
    Status status = kUnavailable;
    results.get(url, status);
    return status;
}

}  // namespace util
