// Feeds arbitrary bytes to both sides of the exchange with the file system probe program, as a program that
// is not the probe (or a broken one) could send them to the agent: no crash, no read past the bytes, and what
// is taken as complete lies within them and reads the same once written again.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics/FileSystemLookWire.h"

namespace {

void require(bool condition) {
    if (!condition) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using util::FileSystemLook;
    using util::FileSystemLookWire;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const uint32_t sequence = size > 0 ? data[0] : 0;
    for (bool askedDevice : {false, true}) {
        FileSystemLook look;
        size_t consumed = 0;
        if (FileSystemLookWire::parseAnswer(bytes.data(), bytes.size(), sequence, askedDevice, look,
                                            consumed) == FileSystemLookWire::Parse::kComplete) {
            require(consumed >= FileSystemLookWire::kAnswerFixedBytes && consumed <= size &&
                    consumed <= FileSystemLookWire::kMaxAnswerBytes);
            require(look.deviceIsLink == !look.deviceTarget.empty());
            std::string again;
            FileSystemLookWire::encodeAnswer(sequence, look, again);
            require(again == bytes.substr(0, consumed));
        }
    }
    uint32_t number = 0;
    FileSystemLook::Target target;
    size_t consumed = 0;
    if (FileSystemLookWire::parseRequest(bytes.data(), bytes.size(), number, target, consumed) ==
        FileSystemLookWire::Parse::kComplete) {
        require(consumed <= size && consumed <= FileSystemLookWire::kMaxRequestBytes);
        std::string again;
        require(FileSystemLookWire::encodeRequest(number, target, again));
        require(again == bytes.substr(0, consumed));
    }
    FileSystemLookWire::parseGreeting(bytes.data(), bytes.size());
    return 0;
}
