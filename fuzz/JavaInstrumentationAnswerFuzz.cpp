// Arbitrary bytes as the Collector's answers on the Java instrumentation channel, through an in-memory
// connection: the first byte chooses the reader (blacklist, agent class list, transformation answer with or
// without processing time and recovery blobs), the rest is the answer. A reader either reads a well-formed
// answer or raises util::ConnectionError after closing the connection; nothing is sized by a count or length
// beyond what the input holds plus one read piece, and what it returns keeps the protocol's bounds.

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/support/MemoryConnection.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "util/Bin.h"
#include "util/ConnectionError.h"

namespace {

using technology::java::JavaInstrumentorClient;
using technology::java::TransformationResult;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool hasNoDots(const util::String& name) {
    return name.indexOf('.') < 0;
}

void readOne(testsupport::MemoryConnection& connection, int mode, size_t size) {
    switch (mode % 4) {
        case 0: {
            std::vector<technology::shared::MetaClassKey> entries;
            JavaInstrumentorClient::readBlacklist(connection, entries);
            // Each entry took at least its length word and digest from the input.
            require(entries.size() * 18 <= size);
            for (const auto& entry : entries) {
                require(hasNoDots(entry.m_name));
            }
            break;
        }
        case 1: {
            agent::AgentClassCache cache;
            JavaInstrumentorClient::readAgentClassList(connection, cache);
            require(cache.getCount() <= JavaInstrumentorClient::kMaxAgentClasses);
            for (int32_t i = 0; i < cache.getCount(); ++i) {
                const util::Bin* bytes = cache.getBytes(i);
                require(bytes == nullptr || (bytes->getLength() > 0 && bytes->getLength() <= size));
                require(bytes == nullptr || hasNoDots(cache.getName(i)));
            }
            break;
        }
        default: {
            TransformationResult result;
            std::unique_ptr<util::Bin> apiStrings;
            JavaInstrumentorClient::readTransformationAnswer(connection, (mode & 4) != 0, (mode & 8) != 0,
                                                             result, apiStrings);
            require(result.newBytes == nullptr ||
                    (result.newBytes->getLength() > 0 && result.newBytes->getLength() <= size));
            require(result.extraClass == nullptr || result.extraClass->getLength() <= size);
            require(result.additionalClasses.size() * 2 <= size);
            require(result.recoveryInfo == nullptr || (mode & 8) != 0);
            require(apiStrings == nullptr || result.recoveryInfo != nullptr);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return apr_initialize() == APR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    testsupport::MemoryConnection connection;
    connection.setInput(data + 1, size - 1);
    try {
        readOne(connection, data[0], size - 1);
        require(connection.isConnected());
    } catch (const util::ConnectionError&) {
        // A broken answer ends the channel: the connection was closed before the error left the reader.
        require(!connection.isConnected());
    }
    return 0;
}
