// Messages and codes of the libcurl exceptions and their throw helpers.
#include "util/CurlException.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The optional third argument is the error buffer filled by libcurl. Where it is not given, the
// detail after the colon comes from curl_easy_strerror, or from curl_multi_strerror for the multi
// interface, whose codes are a separate set.
TEST(CurlExceptionTest, MessageTakesErrorBufferElseLibcurlText) {
    const util::CurlException plain("unable to set URL", CURLE_OUT_OF_MEMORY);
    EXPECT_EQ(std::string("unable to set URL: ") + curl_easy_strerror(CURLE_OUT_OF_MEMORY), plain.what());
    EXPECT_EQ(CURLE_OUT_OF_MEMORY, plain.getCode());

    const util::CurlException buffered("unable to set URL", CURLE_URL_MALFORMAT,
                                       "Port number was not a decimal");
    EXPECT_STREQ("unable to set URL: Port number was not a decimal", buffered.what());

    // An empty buffer counts as none; otherwise the message would end after "x: " and say nothing
    // of the cause.
    const util::CurlException emptyBuffer("x", CURLE_COULDNT_CONNECT, "");
    EXPECT_EQ(std::string("x: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT), emptyBuffer.what());

    const util::CurlmException multi("unable to multi_wait", CURLM_BAD_HANDLE);
    EXPECT_EQ(std::string("unable to multi_wait: ") + curl_multi_strerror(CURLM_BAD_HANDLE), multi.what());
    EXPECT_EQ(CURLM_BAD_HANDLE, multi.getCode());
}

TEST(CurlExceptionTest, HelpersThrowOnlyForFailures) {
    EXPECT_NO_THROW(util::throwOnCurlError("x", CURLE_OK));
    EXPECT_THROW(util::throwOnCurlError("x", CURLE_COULDNT_CONNECT), util::CurlException);
    EXPECT_NO_THROW(util::throwOnCurlmError("x", CURLM_OK));
    // This code asks for another call and reports no failure, so it passes like CURLM_OK.
    EXPECT_NO_THROW(util::throwOnCurlmError("x", CURLM_CALL_MULTI_PERFORM));
    try {
        // Caught below by the more general type, through which the code and the message stay
        // available.
        util::throwOnCurlmError("unable to multi_add_handle", CURLM_ADDED_ALREADY);
        FAIL();
    } catch (const util::HttpTransportException& e) {
        EXPECT_EQ(CURLM_ADDED_ALREADY, e.getCode());
        EXPECT_EQ(0, std::string(e.what()).find("unable to multi_add_handle: "));
    }
    // libcurl counts its global initialisations, so each needs its own cleanup.
    util::curlGlobalInit();
    util::curlGlobalCleanup();
}

}  // namespace
