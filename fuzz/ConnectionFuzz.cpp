// Arbitrary bytes into every reader of util::Connection through an in-memory transport. Each step takes one
// byte that chooses the reader, then the reader takes what it wants from the same input; a ConnectionError
// (short input, protocol error) ends the run as it ends a channel. No crash, no read past the input, and no
// allocation beyond what the input can fill.

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../tests/support/MemoryConnection.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/String.h"

namespace {

// Checks an invariant of the run; a violation is a finding.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void runReaders(testsupport::MemoryConnection& conn, size_t size) {
    util::Bin reused(16, 0);
    util::String text("unchanged");
    char buffer[300];
    for (int step = 0; step < 10000 && conn.isConnected(); ++step) {
        int op = conn.readByte();
        switch (op % 11) {
            case 0:
                conn.readByte();
                break;
            case 1:
                conn.readBoolean();
                break;
            case 2:
                conn.readShort();
                break;
            case 3:
                conn.readInt();
                break;
            case 4:
                conn.readLong();
                break;
            case 5:
                conn.readString(text);
                break;
            case 6: {
                unsigned bufferSize = static_cast<unsigned>(op) + 44u;  // 44 .. 299
                int n = conn.readString(buffer, bufferSize);
                require(n >= 0 && static_cast<unsigned>(n) <= bufferSize);
                break;
            }
            case 7: {
                util::Bin* bin = nullptr;
                int n = conn.readBin(bin);
                std::unique_ptr<util::Bin> owned(bin);
                require(n >= 0);
                require(n == 0 ? bin == nullptr
                               : bin != nullptr && bin->getLength() == static_cast<uint32_t>(n));
                require(n == 0 || bin->getCapacity() <= size);
                break;
            }
            case 8: {
                util::Bin* target = &reused;
                int n = conn.readBin(target);
                require(target == &reused && n >= 0);
                require(n == 0 || reused.getCapacity() == static_cast<uint32_t>(n));
                break;
            }
            case 9: {
                std::unique_ptr<util::Bitset> set(conn.readBitset());
                require(set != nullptr && set->size() % 8 == 0 && set->size() / 8 <= static_cast<int>(size));
                break;
            }
            default: {
                char raw[64];
                conn.receiveExact(raw, op % 64, false);
                break;
            }
        }
        require(conn.consumed() <= size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return apr_initialize() == APR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testsupport::MemoryConnection conn(64);
    // The transport reads the fuzzer's own buffer, so a read past the input is caught by the sanitizer.
    conn.setInput(data, size);
    try {
        runReaders(conn, size);
    } catch (const util::ConnectionError&) {
        require(!conn.isConnected());
    }
    require(conn.consumed() <= size);
    return 0;
}
