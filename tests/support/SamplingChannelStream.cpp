/*
 * Decodes a sampling channel record by record, each led by a code byte, into named keys, named ids
 * and intervals with their threads' trees. Failures are sorted by exception type: a field that
 * cannot be read becomes Truncated and sets the truncated flag, while a value that breaks the
 * format stays a WireError and fills error. Neither leaves decodeSamplingChannel, and the records
 * completed before the failure stay in the result.
 */
#include "support/SamplingChannelStream.h"

#include "support/WireCodec.h"

namespace testsupport {

namespace {

// Signals that the bytes ended inside a record.
struct Truncated {};

// Turns a WireError thrown by a field read into Truncated. Truncated is not derived from
// WireError, so the two catch clauses of decodeSamplingChannel keep the cases apart; every field
// read has to go through read for this to hold.
class Reader {
public:
    explicit Reader(const std::string& bytes) : m_reader(bytes) {}

    template <typename F>
    auto read(F f) -> decltype(f(std::declval<WireReader&>())) {
        try {
            return f(m_reader);
        } catch (const WireError&) {
            throw Truncated();
        }
    }
    uint8_t int8() {
        return read([](WireReader& r) { return r.int8(); });
    }
    int16_t int16() {
        return read([](WireReader& r) { return r.int16(); });
    }
    int32_t int32() {
        return read([](WireReader& r) { return r.int32(); });
    }
    int64_t int64() {
        return read([](WireReader& r) { return r.int64(); });
    }
    std::string text() {
        WireText text = read([](WireReader& r) { return r.text(); });
        // Checked outside read, so that a wrong ccsid or a null text counts as a format error and
        // not as truncation.
        if (text.ccsid != 1209 || text.isNull) {
            throw WireError("a text frame that is not a UTF-8 text");
        }
        return text.bytes;
    }
    bool atEnd() const { return m_reader.atEnd(); }

private:
    WireReader m_reader;
};

// Reads a node and then its children depth first, giving for example "1:5/2[2:3/1 3:2/1]". The
// budget is passed by reference and drops by one per node, which bounds the recursion depth as
// well as the number of nodes, whatever child counts the bytes claim.
std::string readTree(Reader& reader, int32_t& budget) {
    if (--budget < 0) {
        throw WireError("more tree nodes than any interval holds");
    }
    const int64_t id = reader.int64();
    const int32_t first = reader.int32();
    const int32_t second = reader.int32();
    const int32_t children = reader.int32();
    if (children < 0) {
        throw WireError("negative child count");
    }
    std::string text = std::to_string(id) + ":" + std::to_string(first) + "/" + std::to_string(second);
    if (children > 0) {
        text += "[";
        for (int32_t c = 0; c < children; ++c) {
            text += (c > 0 ? " " : "") + readTree(reader, budget);
        }
        text += "]";
    }
    return text;
}

}  // namespace

SamplingChannelStream decodeSamplingChannel(const std::string& bytes) {
    SamplingChannelStream stream;
    Reader reader(bytes);
    try {
        while (!reader.atEnd()) {
            const uint8_t code = reader.int8();
            if (code == 1) {
                const int32_t key = reader.int32();
                const std::string first = reader.text();
                const std::string second = reader.text();
                stream.namedKeys.push_back(std::to_string(key) + " " + first + " " + second);
            } else if (code == 2) {
                const int64_t id = reader.int64();
                const std::string first = reader.text();
                const std::string second = reader.text();
                const std::string third = reader.text();
                const int16_t value = reader.int16();
                stream.namedIds.push_back(std::to_string(id) + " " + first + " " + second + " " + third +
                                          " " + std::to_string(value));
            } else if (code == 3) {
                if (reader.int8() != 0) {
                    throw WireError("interval header without its 0 byte");
                }
                SamplingInterval interval;
                const int32_t threads = reader.int32();
                if (threads < 0) {
                    throw WireError("negative thread count");
                }
                interval.startTicks = reader.int64();
                interval.endTicks = reader.int64();
                // One budget serves all threads of the interval. As each thread has at least a
                // root node, it limits the number of threads too.
                int32_t budget = kMaxSampledNodes;
                for (int32_t t = 0; t < threads; ++t) {
                    SampledThread thread;
                    thread.key = reader.int32();
                    thread.previousValue = reader.int64();
                    thread.currentValue = reader.int64();
                    thread.handle = reader.int32();
                    thread.tree = readTree(reader, budget);
                    interval.threads.push_back(thread);
                }
                // Stored only once all its threads are read, so an interval that breaks off is
                // dropped whole.
                stream.intervals.push_back(interval);
            } else if (code == 4) {
                // Does not leave the loop: records after the end code are still decoded.
                stream.ended = true;
            } else {
                throw WireError("unknown record code " + std::to_string(code));
            }
        }
    } catch (const Truncated&) {
        stream.truncated = true;
    } catch (const WireError& e) {
        stream.error = e.what();
    }
    return stream;
}

}  // namespace testsupport
