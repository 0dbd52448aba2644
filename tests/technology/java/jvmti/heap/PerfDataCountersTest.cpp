#include "technology/java/jvmti/heap/PerfDataCounters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using technology::java::jvmti::heap::PerfDataCounters;

// A memory laid out as the VM lays out its counters, in this machine's byte order.
class Counters {
public:
    Counters() : m_bytes(32, 0) {
        const unsigned char magic[] = {0xca, 0xfe, 0xc0, 0xc0};
        std::memcpy(&m_bytes[0], magic, 4);
        const uint16_t probe = 1;
        unsigned char little = 0;
        std::memcpy(&little, &probe, 1);
        m_bytes[4] = little;
        m_bytes[5] = 2;
        putInt(24, 32);
    }
    // An entry: its name, type and data (vector length: the data's size).
    Counters& add(const std::string& name, char type, const std::string& data) {
        const size_t at = m_bytes.size();
        const int32_t nameOffset = 20;
        const int32_t dataOffset = static_cast<int32_t>((20 + name.size() + 1 + 7) / 8 * 8);
        const int32_t length = static_cast<int32_t>((dataOffset + data.size() + 7) / 8 * 8);
        m_bytes.resize(at + static_cast<size_t>(length), 0);
        putInt(at, length);
        putInt(at + 4, nameOffset);
        putInt(at + 8, static_cast<int32_t>(data.size()));
        m_bytes[at + 12] = static_cast<unsigned char>(type);
        putInt(at + 16, dataOffset);
        std::memcpy(&m_bytes[at + static_cast<size_t>(nameOffset)], name.c_str(), name.size() + 1);
        std::memcpy(&m_bytes[at + static_cast<size_t>(dataOffset)], data.data(), data.size());
        ++m_entries;
        putInt(28, m_entries);
        putInt(8, static_cast<int32_t>(m_bytes.size()));
        return *this;
    }
    void putInt(size_t at, int32_t value) { std::memcpy(&m_bytes[at], &value, sizeof value); }
    std::vector<unsigned char>& bytes() { return m_bytes; }
    PerfDataCounters::Text find(const char* name) {
        return PerfDataCounters::findText(m_bytes.data(), m_bytes.size(), name);
    }

private:
    std::vector<unsigned char> m_bytes;
    int32_t m_entries = 0;
};

// A text counter as the VM keeps one: its capacity, the text and a NUL within it.
std::string text(const std::string& value, size_t capacity) {
    std::string data(capacity, '\0');
    data.replace(0, value.size(), value);
    return data;
}

TEST(PerfDataCountersTest, ATextCounterIsFoundByItsWholeName) {
    Counters counters;
    counters.add("sun.gc.collector.0.invocations", 'J', std::string(8, '\0'))
        .add("sun.gc.cause.x", 'B', text("not this one", 81))
        .add("sun.gc.cause", 'B', text("Heap Dump Initiated GC", 81))
        .add("sun.gc.lastCause", 'B', text("System.gc()", 81));
    const PerfDataCounters::Text cause = counters.find("sun.gc.cause");
    ASSERT_TRUE(cause.found());
    EXPECT_EQ(81, cause.m_capacity);
    EXPECT_EQ("Heap Dump Initiated GC", cause.read());
    EXPECT_TRUE(cause.equals("Heap Dump Initiated GC"));
    EXPECT_FALSE(cause.equals("Heap Dump Initiated"));
    EXPECT_FALSE(cause.equals("Heap Dump Initiated GC "));
    EXPECT_EQ("System.gc()", counters.find("sun.gc.lastCause").read());
    EXPECT_FALSE(counters.find("sun.gc").found());
    EXPECT_FALSE(counters.find("sun.gc.collector.0.invocations").found()) << "a number is no text";
}

// The second entry of the memory below (after the prologue's 32 bytes and a first entry of 56: a 20-byte
// header, the name's 13 bytes padded to 8, 16 bytes of data), and its data.
constexpr size_t kSecondEntry = 32 + 56;
constexpr size_t kSecondData = kSecondEntry + 40;

TEST(PerfDataCountersTest, AMemoryThatIsNotTheVmsOrLeavesItsBoundsGivesNothing) {
    struct Case {
        const char* what;
        void (*spoil)(Counters&);
        // Whether the counter is found, and reads "No GC".
        bool found;
        bool told;
    };
    const Case cases[] = {
        {"whole", [](Counters&) {}, true, true},
        // The entries are walked only as far as the one looked for.
        {"more entries than written", [](Counters& c) { c.putInt(28, 50); }, true, true},
        // Read up to the counter's end, never past it.
        {"a text without its end", [](Counters& c) { std::memset(&c.bytes()[kSecondData], 'x', 16); }, true,
         false},
        {"another magic", [](Counters& c) { c.bytes()[0] = 0; }, false, false},
        {"the other byte order", [](Counters& c) { c.bytes()[4] ^= 1; }, false, false},
        {"an entry longer than the memory", [](Counters& c) { c.putInt(32, 100000); }, false, false},
        {"an entry of no length", [](Counters& c) { c.putInt(32, 0); }, false, false},
        {"fewer entries than looked through", [](Counters& c) { c.putInt(28, 1); }, false, false},
        {"a first entry inside the prologue", [](Counters& c) { c.putInt(24, 4); }, false, false},
        {"data past its entry", [](Counters& c) { c.putInt(kSecondEntry + 16, 4000); }, false, false},
        {"a vector past its entry", [](Counters& c) { c.putInt(kSecondEntry + 8, 4000); }, false, false},
    };
    for (const Case& c : cases) {
        Counters counters;
        // Two entries, the second looked for.
        counters.add("sun.gc.other", 'B', text("x", 16)).add("sun.gc.cause", 'B', text("No GC", 16));
        c.spoil(counters);
        const PerfDataCounters::Text cause = counters.find("sun.gc.cause");
        EXPECT_EQ(c.found, cause.found()) << c.what;
        EXPECT_EQ(c.told, cause.equals("No GC")) << c.what;
        EXPECT_LE(cause.read().size(), 16u) << c.what;
    }
    EXPECT_FALSE(PerfDataCounters::findText(nullptr, 100, "sun.gc.cause").found());
    Counters small;
    EXPECT_FALSE(PerfDataCounters::findText(small.bytes().data(), 16, "sun.gc.cause").found());
}

}  // namespace
