// Arbitrary sequences of encoder operations into one event record, over pools of small and odd block sizes,
// so that fields land on every offset of a block and chains run into an exhausted pool. The record's bytes
// (the used bytes of its blocks in chain order) must equal what a plain model of the encodings gives, no
// block may count more than its data area, the bytes the pool sends must be the sealed record, and a pool
// that runs dry must raise "no buffer available" and take the chain back. The pools are kept from run to
// run (one per block size and count) and flushed through a send strategy that keeps what it is given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "FuzzAgent.h"
#include "agent/BaseAgent.h"
#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/Buffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/SendStrategy.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace {

using agent::communication::Buffer;
using agent::communication::EventBuffer;
using technology::shared::FixedSizeBufferManager;

using fuzzsupport::FuzzAgent;
using fuzzsupport::require;

FuzzAgent& fuzzAgent() {
    static FuzzAgent* agent = new FuzzAgent();
    return *agent;
}

// Always connected; keeps the bytes it is asked to send.
class KeepingStrategy : public agent::communication::SendStrategy {
public:
    KeepingStrategy() : SendStrategy(nullptr) {}
    bool isConnected() override { return true; }
    int32_t send(agent::communication::AbstractByteBuffer& buffer) override {
        const uint32_t n = buffer.remaining();
        sent.append(reinterpret_cast<const char*>(buffer.array() + buffer.position()), n);
        buffer.clear();
        return static_cast<int32_t>(n);
    }
    std::string sent;
};

struct KeptPool {
    KeepingStrategy strategy;
    std::unique_ptr<FixedSizeBufferManager> pool;
};

// The pool of a block size and count, made on first use.
KeptPool& keptPool(int32_t bufferSize, int32_t count) {
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<KeptPool>>* pools =
        new std::map<std::pair<int32_t, int32_t>, std::unique_ptr<KeptPool>>();
    std::unique_ptr<KeptPool>& kept = (*pools)[{bufferSize, count}];
    if (!kept) {
        kept.reset(new KeptPool());
        kept->pool.reset(new FixedSizeBufferManager(&fuzzAgent(), &kept->strategy, 80, bufferSize, count));
    }
    return *kept;
}

// Takes bytes from the input; zeros when it is used up.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_at < m_size; }
    uint64_t take(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 8) | (m_at < m_size ? m_data[m_at++] : 0);
        }
        return v;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The model: big-endian integers and Protocol Buffers varints appended to a string.
struct Model {
    std::string bytes;
    void be(uint64_t v, int n) {
        for (int s = (n - 1) * 8; s >= 0; s -= 8) {
            bytes.push_back(static_cast<char>((v >> s) & 0xff));
        }
    }
    void var(uint64_t v) {
        while (v >= 0x80) {
            bytes.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        bytes.push_back(static_cast<char>(v));
    }
};

void writeOne(EventBuffer* head, Input& in, Model& model, const std::string& filler) {
    const int op = static_cast<int>(in.take(1) % 12);
    switch (op) {
        case 0: {
            const uint8_t b = static_cast<uint8_t>(in.take(1));
            head->put(b);
            model.be(b, 1);
            break;
        }
        case 1: {
            const uint32_t v = static_cast<uint32_t>(in.take(3));
            head->put3(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
            model.be(v, 3);
            break;
        }
        case 2: {
            const int16_t v = static_cast<int16_t>(in.take(2));
            head->putShort(v);
            model.be(static_cast<uint16_t>(v), 2);
            break;
        }
        case 3: {
            const int32_t v = static_cast<int32_t>(in.take(4));
            head->putInt(v);
            model.be(static_cast<uint32_t>(v), 4);
            break;
        }
        case 4: {
            const int64_t a = static_cast<int64_t>(in.take(8));
            const int64_t b = static_cast<int64_t>(in.take(2));
            const int64_t c = static_cast<int64_t>(0 - static_cast<uint64_t>(a));
            head->putLong3(a, b, c);
            model.be(static_cast<uint64_t>(a), 8);
            model.be(static_cast<uint64_t>(b), 8);
            model.be(static_cast<uint64_t>(c), 8);
            break;
        }
        case 5: {
            const int32_t v = static_cast<int32_t>(in.take(4));
            head->putVarInt(v);
            model.var((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
            break;
        }
        case 6: {
            const int64_t a = static_cast<int64_t>(in.take(8));
            const int64_t b = static_cast<int64_t>(in.take(1) << 56);
            head->putVarLong2(a, b);
            model.var((static_cast<uint64_t>(a) << 1) ^ static_cast<uint64_t>(a >> 63));
            model.var((static_cast<uint64_t>(b) << 1) ^ static_cast<uint64_t>(b >> 63));
            break;
        }
        case 7: {
            const uint32_t v = static_cast<uint32_t>(in.take(4));
            head->putVarUInt(v);
            model.var(v);
            break;
        }
        case 8: {
            const uint32_t n = static_cast<uint32_t>(in.take(2) % 700);
            head->putBytes(filler.data(), n);
            model.bytes.append(filler, 0, n);
            break;
        }
        case 9: {
            const uint32_t n = static_cast<uint32_t>(in.take(2) % 300);
            const std::string text(n, static_cast<char>('a' + n % 26));
            const int32_t max = static_cast<int16_t>(in.take(2));
            head->putUTF8(text.c_str(), max);
            const uint32_t length = max <= 0 ? 0 : (n < static_cast<uint32_t>(max) ? n : static_cast<uint32_t>(max));
            model.be(1209, 2);
            model.be(length, 4);
            model.bytes.append(text, 0, length);
            break;
        }
        case 10: {
            const uint16_t units[4] = {static_cast<uint16_t>(in.take(2)), static_cast<uint16_t>(in.take(2)),
                                       static_cast<uint16_t>(in.take(2)), 0};
            head->putUTF16(units, 3);
            std::string utf8;
            for (int k = 0; k < 3 && units[k] != 0; ++k) {
                const uint16_t u = units[k];
                if (u < 0x80) {
                    utf8.push_back(static_cast<char>(u));
                } else if (u < 0x800) {
                    utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
                    utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
                } else {
                    utf8.push_back(static_cast<char>(0xE0 | (u >> 12)));
                    utf8.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                    utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
                }
            }
            model.be(1209, 2);
            model.be(utf8.size(), 4);
            model.bytes += utf8;
            break;
        }
        default: {
            uint8_t* slot = head->skipInt();
            const int32_t v = static_cast<int32_t>(in.take(4));
            head->putShort(1);
            EventBuffer::fixupInt(slot, v);
            model.be(static_cast<uint32_t>(v), 4);
            model.be(1, 2);
            break;
        }
    }
}

}  // namespace

// The agent is made before the first input: its start-up (the system's trusted certificates are loaded) is
// no part of any input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzAgent();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int32_t kSizes[] = {64, 65, 67, 71, 96, 100, 127, 255, 319};
    static const int32_t kCounts[] = {2, 3, 5, 8, 31};
    Input in(data, size);
    const int32_t bufferSize = kSizes[in.take(1) % (sizeof kSizes / sizeof kSizes[0])];
    const int32_t count = kCounts[in.take(1) % (sizeof kCounts / sizeof kCounts[0])];
    static const std::string filler = [] {
        std::string s;
        for (int i = 0; i < 1024; ++i) {
            s.push_back(static_cast<char>(i * 7 + 3));
        }
        return s;
    }();
    KeptPool& kept = keptPool(bufferSize, count);
    FixedSizeBufferManager& pool = *kept.pool;
    kept.strategy.sent.clear();
    require(pool.getFreeCount() == pool.getBufferCount());
    EventBuffer* head = pool.requestBuffer(1);
    require(head != nullptr);
    Model model;
    head->putInt(1);
    model.be(1, 4);
    try {
        while (in.more()) {
            writeOne(head, in, model, filler);
        }
    } catch (const Buffer::BufferOverflowException& e) {
        require(std::strcmp(e.what(), "no buffer available") == 0);
        require(pool.requestBuffer(EventBuffer::kChainRequest) == nullptr);
        pool.revertBuffer(head);
        pool.flush(1000000);
        require(kept.strategy.sent.empty());
        require(pool.getFreeCount() == pool.getBufferCount());
        return 0;
    } catch (const Buffer::UTFDataFormatException&) {
        std::abort();  // every text written here is well-formed
    }
    std::string wire;
    uint32_t blocks = 0;
    for (EventBuffer* b = head; b != nullptr; b = b->next()) {
        require(b->used() <= pool.getBufferSize());
        require(b->getManager() == &pool);
        wire.append(reinterpret_cast<const char*>(b->data()), b->used());
        ++blocks;
    }
    require(blocks <= pool.getBufferCount());
    require(wire.size() == head->recordLength());
    require(wire == model.bytes);
    // Sealed and sent: the length in the head, the record unchanged behind it, every block back.
    require(pool.releaseBuffer(head));
    pool.flush(1000000);
    const uint32_t length = static_cast<uint32_t>(wire.size());
    wire[0] = static_cast<char>(length >> 16);
    wire[1] = static_cast<char>(length >> 8);
    wire[2] = static_cast<char>(length);
    require(kept.strategy.sent == wire);
    require(pool.getFreeCount() == pool.getBufferCount());
    return 0;
}
