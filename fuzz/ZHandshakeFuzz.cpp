// Arbitrary bytes as the peer's half of the z remote agent handshake, read through an in-memory connection.
// The first byte chooses: bit 0 the client side instead of the server side, bit 1 a record that sends the
// version 7.2.0.1697 (so the platform properties and the processor count are read) instead of this build's,
// bit 2 logging. Whatever the bytes: no crash, no read past the input, texts within their limit, and a
// handshake that reports success only with what it needs.

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../tests/support/MemoryConnection.h"
#include "agent/zagent/ZHandshake.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/Version.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A record that sends a fixed version in place of this build's.
class RecordOfVersion : public agent::zagent::ZHandshake {
public:
    util::Version writeVersion(util::Connection* connection) override {
        const util::Version version(7, 2, 0, 1697);
        sendVersion(connection, version);
        return version;
    }
};

bool withinLimit(const util::String& text) {
    return text.length() >= 0 && text.length() <= agent::zagent::ZHandshake::kMaxTextLength;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return apr_initialize() == APR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    // Lines are formatted but not printed: no console, and no file yet (the pending lines are capped).
    util::Log log(nullptr);
    log.setConsoleLevel(util::Log::kNone);
    log.setFileLevel((mode & 4) != 0 ? util::Log::kFinest : util::Log::kNone);

    testsupport::MemoryConnection connection(64);
    // The transport reads the fuzzer's own buffer, so a read past the input is caught by the sanitizer.
    connection.setInput(data + 1, size - 1);

    agent::zagent::ZHandshake plain;
    RecordOfVersion versioned;
    agent::zagent::ZHandshake& handshake = (mode & 2) != 0 ? versioned : plain;
    bool completed;
    if ((mode & 1) != 0) {
        handshake.setChannelType(agent::zagent::ZHandshake::kBootstrapChannel);
        handshake.setName("fuzz");
        completed = handshake.clientHandshake(&connection, &log, nullptr);
        require(completed || !handshake.isTypeAccepted());
    } else {
        completed = handshake.serverHandshake(&connection, &log, 1);
        if (completed) {
            require(agent::zagent::ZHandshake::isChannelTypeValid(handshake.getChannelType()));
            require(agent::zagent::ZHandshake::isVersionSupported(handshake.getLocalAgentVersion(),
                                                                  handshake.getChannelType()));
        }
        require(withinLimit(handshake.getName()));
        require(withinLimit(handshake.getOsName()));
        require(withinLimit(handshake.getMachine()));
        require(withinLimit(handshake.getOsVersion()));
        require(withinLimit(handshake.getBuildDescription()));
        require(withinLimit(handshake.getPlatform()));
    }
    require(connection.consumed() <= size - 1);
    // The first part of the exchange needs at least its fixed-size fields.
    require(!completed || connection.consumed() >= 16 + 4);
    return 0;
}
