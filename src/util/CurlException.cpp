/*
 * Turns libcurl result codes into exceptions: the two throwing helpers test the code, and the
 * exception constructors join the caller's text with a detail. Starting libcurl goes through the
 * same check.
 */
#include "util/CurlException.h"

#include <curl/curl.h>

namespace util {

namespace {

// An empty buffer counts like a missing one, because libcurl may fail without writing a text to
// it.
const char* detailOf(const char* errorBuffer, const char* fallback) {
    return errorBuffer != nullptr && errorBuffer[0] != '\0' ? errorBuffer : fallback;
}

}  // namespace

CurlException::CurlException(const char* text, int32_t code, const char* errorBuffer) noexcept
    : HttpTransportException(code) {
    m_text.format("%s: %s", text != nullptr ? text : "",
                  detailOf(errorBuffer, curl_easy_strerror(static_cast<CURLcode>(code))));
}

CurlmException::CurlmException(const char* text, int32_t code, const char* errorBuffer) noexcept
    : HttpTransportException(code) {
    m_text.format("%s: %s", text != nullptr ? text : "",
                  detailOf(errorBuffer, curl_multi_strerror(static_cast<CURLMcode>(code))));
}

void curlGlobalInit() {
    throwOnCurlError("curl_global_init failed", static_cast<int32_t>(curl_global_init(CURL_GLOBAL_ALL)));
}

void curlGlobalCleanup() {
    curl_global_cleanup();
}

void throwOnCurlError(const char* text, int32_t code, const char* errorBuffer) {
    if (code != 0) {
        throw CurlException(text, code, errorBuffer);
    }
}

void throwOnCurlmError(const char* text, int32_t code, const char* errorBuffer) {
    // Tests for above 0, unlike the easy variant, because CURLM_CALL_MULTI_PERFORM is -1 and only
    // asks for another call.
    if (code > 0) {
        throw CurlmException(text, code, errorBuffer);
    }
}

}  // namespace util
