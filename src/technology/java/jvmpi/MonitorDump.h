#pragma once

#include <cstdint>
#include <vector>

#include "technology/java/jvmpi/JvmpiInterface.h"
#include "util/Bin.h"

namespace technology {
namespace java {
namespace jvmpi {

// A deep copy of one monitor dump answer of the virtual machine: the dump bytes (format in
// JvmpiInterface.h), and one call trace and one thread status per thread. The traces' frame arrays belong to
// this object and stay valid while it lives.
class MonitorDump {
public:
    // Caps on what a dump answer may hold; an answer beyond them is refused (JvmpiRequestedEvent).
    static constexpr int64_t kMaxBytes = 256 * 1024 * 1024;
    static constexpr int32_t kMaxTraces = 1 << 20;
    static constexpr int32_t kMaxFramesPerTrace = 1 << 16;

    // Copies [begin, end) (both null for no bytes), traceCount traces with their frames and traceCount
    // statuses. The caller has checked the answer against the caps (isWellFormed).
    MonitorDump(const char* begin, const char* end, int32_t traceCount, const JVMPI_CallTrace* traces,
                const jint* threadStatus);
    MonitorDump(const MonitorDump&) = delete;
    MonitorDump& operator=(const MonitorDump&) = delete;
    virtual ~MonitorDump();

    // True when the answer can be copied: bytes null together or begin <= end within kMaxBytes; a trace count
    // from 0 to kMaxTraces with traces and statuses present when it is not 0; each trace's frame count from 0
    // to kMaxFramesPerTrace with frames present when it is not 0. Otherwise why names the first fault.
    static bool isWellFormed(const char* begin, const char* end, int32_t traceCount,
                             const JVMPI_CallTrace* traces, const jint* threadStatus, const char** why);

    const util::Bin& getBytes() const { return m_bytes; }
    // The bytes as a range for a reader; both null when the dump has none.
    const char* getBegin() const;
    const char* getEnd() const;
    int32_t getTraceCount() const { return static_cast<int32_t>(m_traces.size()); }
    // The trace of index i (0 <= i < getTraceCount()); its frames belong to this dump.
    const JVMPI_CallTrace& getTrace(int32_t index) const { return m_traces.at(static_cast<size_t>(index)); }
    jint getThreadStatus(int32_t index) const { return m_status.at(static_cast<size_t>(index)); }

private:
    util::Bin m_bytes;
    std::vector<JVMPI_CallFrame> m_frames;
    std::vector<JVMPI_CallTrace> m_traces;
    std::vector<jint> m_status;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
