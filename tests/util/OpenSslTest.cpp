#include "util/OpenSsl.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A banner that asks for the version while the library is still being loaded ahead gets the same text as one
// that asks after: the library's own, read once.
TEST(OpenSslTest, TheVersionLoadedAheadIsTheLibrarysOwnTextWhenEverItIsAskedFor) {
    std::vector<std::string> seen(4);
    {
        util::OpenSsl::VersionPrefetch prefetch;
        std::vector<std::thread> readers;
        for (std::string& text : seen) {
            readers.emplace_back([&text] { text = util::OpenSsl::versionText(); });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
    }
    for (const std::string& text : seen) {
        EXPECT_EQ(OpenSSL_version(OPENSSL_VERSION), text);
    }
    // A second load ahead, once the text is known, changes nothing and ends at once.
    { util::OpenSsl::VersionPrefetch again; }
    EXPECT_EQ(OpenSSL_version(OPENSSL_VERSION), std::string(util::OpenSsl::versionText()));
}

}  // namespace
