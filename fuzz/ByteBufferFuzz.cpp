// Arbitrary bytes into every reader of the byte buffers, as a control command payload reaches them. The
// buffer lies directly over the fuzzer's input, so a read past it is caught by the sanitizer. Each step takes
// one byte that chooses the reader, then the reader takes what it wants from the same input. A failing
// reader must raise a buffer exception and leave the position where it was (the CCSID mismatch of the UTF-8
// readers consumes the CCSID); nothing may be allocated beyond what the input can fill.

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/communication/OverlayByteBuffer.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/String.h"

namespace {

using agent::communication::Buffer;
using agent::communication::OverlayByteBuffer;

// Checks an invariant of the run; a violation is a finding.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void runReader(OverlayByteBuffer& b, int op, uint32_t size) {
    util::String text;
    util::Bin bin;
    char raw[64];
    switch (op % 17) {
        case 0:
            b.get();
            break;
        case 1:
            b.getBoolean();
            break;
        case 2:
            b.getShort();
            break;
        case 3:
            b.getInt();
            break;
        case 4:
            b.getLong();
            break;
        case 5:
            b.getFloat();
            break;
        case 6:
            b.getDouble();
            break;
        case 7:
            b.get(raw, static_cast<uint32_t>(op) % 64);
            break;
        case 8:
            b.getString16(text);
            require(static_cast<uint32_t>(text.length()) <= size);
            break;
        case 9:
            b.getUTF8(text);
            require(static_cast<uint32_t>(text.length()) <= size);
            break;
        case 10: {
            b.getUTF8Lenient(text);
            require(static_cast<uint32_t>(text.length()) <= size);
            break;
        }
        case 11: {
            int32_t n = -1;
            const char* p = b.getUTF8(&n);
            require(n >= 0 && static_cast<uint32_t>(n) <= size);
            require((p == nullptr) == (n == 0));
            if (p != nullptr) {
                // Touch the last byte: it must lie inside the input.
                volatile char last = p[n - 1];
                (void)last;
            }
            break;
        }
        case 12: {
            int32_t n = b.getBin(bin);
            require(n >= 0 && static_cast<uint32_t>(n) <= size);
            require(n == 0 || bin.getCapacity() == static_cast<uint32_t>(n));
            break;
        }
        case 13: {
            std::unique_ptr<util::Bitset> set(b.getBitset());
            require(set != nullptr && set->size() % 8 == 0 &&
                    static_cast<uint32_t>(set->byteCount()) <= size);
            break;
        }
        case 14:
            b.getInt(static_cast<uint32_t>(b.getInt()));
            break;
        case 15: {
            // Position control with values from the input: refused or kept inside the buffer.
            const uint32_t value = static_cast<uint32_t>(b.getShort()) & 0xffffu;
            switch (value % 4) {
                case 0:
                    b.mark();
                    break;
                case 1:
                    b.reset();
                    break;
                case 2:
                    b.setLimit(value);
                    break;
                default:
                    b.setPosition(value);
                    break;
            }
            break;
        }
        default:
            b.skip(static_cast<uint32_t>(op) % 16);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return apr_initialize() == APR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xffffff) {
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    // Only readers run: the fuzzer's bytes are never written.
    OverlayByteBuffer b(n, const_cast<uint8_t*>(data));
    // Failures are the expensive part of a run (an exception each), so a run ends after a few of them.
    int failures = 0;
    for (int step = 0; step < 2000 && failures < 16 && b.remaining() > 0; ++step) {
        const int op = b.get();
        const uint32_t before = b.position();
        try {
            runReader(b, op, n);
        } catch (const Buffer::UTFDataFormatException&) {
            ++failures;
            require(b.position() == before + 2);
        } catch (const Buffer::BufferCorruptionException&) {
            ++failures;
            // Readers that fail after a successful first read (cases 14 and 15) moved past that read only.
            require(b.position() == before || (op % 17 == 14 && b.position() == before + 4) ||
                    (op % 17 == 15 && b.position() == before + 2));
        }
        require(b.position() <= b.limit() && b.limit() <= b.capacity());
        require(b.remaining() == b.limit() - b.position());
    }
    return 0;
}
