// Arbitrary bytes into both trace tag readers, as they arrive inside an application's messages. The input is
// read once as the text form (NUL-terminated copy) and once as the binary form (exactly the input's bytes, so a
// read past them is caught by the sanitizer), through the static conversions and through a tag of an agent.
// Whatever one conversion accepts must come back unchanged through the other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/TraceTag.h"
#include "util/Log.h"

namespace {

using agent::TraceTag;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

agent::BaseAgent& fuzzAgent() {
    static agent::BaseAgent* agent = [] {
        auto* made = new agent::BaseAgent(agent::BaseAgent::kNativeAgent, nullptr);
        made->getLog()->setConsoleLevel(util::Log::kNone);
        return made;
    }();
    return *agent;
}

void checkText(const char* text) {
    uint8_t binary[TraceTag::kBinarySize];
    const int32_t written = TraceTag::stringToBinary(text, binary, sizeof binary);
    require(written == -1 || written == TraceTag::kBinarySize);
    if (written == TraceTag::kBinarySize) {
        char back[TraceTag::kMaxTextLength + 1];
        const int32_t length = TraceTag::binaryToString(binary, sizeof binary, back, sizeof back);
        require(length > 0 && static_cast<size_t>(length) == std::strlen(back));
        uint8_t again[TraceTag::kBinarySize];
        require(TraceTag::stringToBinary(back, again, sizeof again) == TraceTag::kBinarySize);
        require(std::memcmp(binary, again, sizeof binary) == 0);
    }
    TraceTag tag(&fuzzAgent(), -1);
    tag.parseString(text);
    // The agent has no Server, so every tag is refused and the tag stays as it was made.
    require(tag.getTagId() == -1 && tag.getSequenceNumber() == 1 && tag.getFlags() == 0);
}

void checkBinary(const uint8_t* bytes, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);
    char text[TraceTag::kMaxTextLength + 1];
    const int32_t textLength = TraceTag::binaryToString(bytes, length, text, sizeof text);
    if (textLength >= 0) {
        require(size >= static_cast<size_t>(TraceTag::kBinarySize));
        uint8_t back[TraceTag::kBinarySize];
        require(TraceTag::stringToBinary(text, back, sizeof back) == TraceTag::kBinarySize);
        require(std::memcmp(bytes, back, sizeof back) == 0);
    }
    TraceTag tag(&fuzzAgent(), -1);
    tag.parseBinary(bytes, length);
    require(tag.getTagId() == -1 && tag.getSequenceNumber() == 1 && tag.getFlags() == 0);
}

}  // namespace

// The agent is made before the first input: its start-up (the system's trusted certificates are loaded) is
// no part of any input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    checkText(text.data());
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(bytes.get(), data, size);
    }
    checkBinary(bytes.get(), size);
    return 0;
}
