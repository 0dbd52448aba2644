#include "util/OpenSsl.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// In a process that has libcrypto (this test links it) the version is the library's own text, the same for
// every thread that asks, first or not.
TEST(OpenSslTest, TheVersionOfALoadedLibraryIsItsOwnText) {
    std::vector<std::string> seen(4);
    std::vector<std::thread> readers;
    for (std::string& text : seen) {
        readers.emplace_back([&text] { text = util::OpenSsl::versionText(); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const std::string& text : seen) {
        EXPECT_EQ(OpenSSL_version(OPENSSL_VERSION), text);
    }
}

}  // namespace
