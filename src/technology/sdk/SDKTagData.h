#pragma once

#include <cstdint>
#include <string>

#include "agent/CapturedArgument.h"
#include "agent/TraceTag.h"
#include "util/ArrayList.h"

namespace technology {
namespace sdk {

// The kit's data of one thread's trace tag: the values captured since the last entry or exit, the last
// CPU-time reading and the custom tag the path continues from.
//
// Every text and byte array comes from the application and is copied here before the kit call returns; the
// captured values and the tag point into these copies. At most kMaxCaptured values wait for one entry or exit
// (the argument mask has 32 bits); further values are dropped and counted. The copies keep their storage
// between calls, so a thread's steady state allocates nothing.
//
// Threads: one thread's data, used by that thread only.
class SDKTagData : public agent::TagData {
public:
    static constexpr int32_t kMaxCaptured = 32;

    SDKTagData();
    // Clears the captured values (the copies keep their storage).
    void reset() override;

    // Appends a value; a text value's bytes are copied first. False (and the value dropped) when
    // kMaxCaptured values wait already.
    bool capture(const agent::CapturedArgument& value);
    const util::ArrayList<agent::CapturedArgument>& getCaptured() const { return m_captured; }
    int32_t getCapturedCount() const { return m_captured.size(); }
    // The values dropped since the last call, and the count back to 0.
    int32_t takeDroppedCount() {
        const int32_t dropped = m_dropped;
        m_dropped = 0;
        return dropped;
    }
    void clearCaptured();

    // Copies a custom tag (count bytes) and returns the copy, valid until the next call or the data's end.
    const uint8_t* copyCustomTag(const uint8_t* bytes, int32_t count);

    int64_t m_cpuTimeTick = 0;
    int64_t m_cpuTime = 0;

private:
    util::ArrayList<agent::CapturedArgument> m_captured;
    std::string m_texts[kMaxCaptured];
    std::string m_customTag;
    int32_t m_dropped = 0;
};

}  // namespace sdk
}  // namespace technology
