#pragma once

#include <cstdint>

#include "util/TransportException.h"

namespace util {

// A libcurl easy call failed. The message is the caller's text, ": " and a detail: libcurl's error buffer
// when it holds a text, else curl_easy_strerror of the code.
class CurlException : public HttpTransportException {
public:
    CurlException(const char* text, int32_t code, const char* errorBuffer = nullptr) noexcept;
    ~CurlException() override = default;
};

// A libcurl multi call failed; the detail comes from curl_multi_strerror unless the error buffer holds one.
class CurlmException : public HttpTransportException {
public:
    CurlmException(const char* text, int32_t code, const char* errorBuffer = nullptr) noexcept;
    ~CurlmException() override = default;
};

// curl_global_init with every subsystem; a failure throws CurlException "curl_global_init failed". libcurl
// counts the calls; each is paired with one curlGlobalCleanup. Not to be called while another thread uses
// libcurl.
void curlGlobalInit();
void curlGlobalCleanup();

// Nothing for code 0 (CURLE_OK); otherwise throws CurlException with the text.
void throwOnCurlError(const char* text, int32_t code, const char* errorBuffer = nullptr);
// Nothing for codes of 0 or less (CURLM_OK, CURLM_CALL_MULTI_PERFORM); otherwise throws CurlmException.
void throwOnCurlmError(const char* text, int32_t code, const char* errorBuffer = nullptr);

}  // namespace util
