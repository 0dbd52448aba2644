/*
 * Checks a monitor dump reported by the virtual machine and copies it into memory of its own.
 * isWellFormed must pass before construction, since the constructor sizes its arrays and loops by
 * the given counts untested. The frames of all traces lie end to end in m_frames and each copied
 * trace points to its slice, so that array must not change afterwards.
 */
#include "technology/java/jvmpi/MonitorDump.h"

namespace technology {
namespace java {
namespace jvmpi {

MonitorDump::MonitorDump(const char* begin, const char* end, int32_t traceCount,
                         const JVMPI_CallTrace* traces, const jint* threadStatus) {
    // Null ends and an empty range both leave m_bytes empty. The cast loses nothing within
    // kMaxBytes.
    if (begin != nullptr && end != nullptr && end > begin) {
        m_bytes.reassign(begin, static_cast<uint32_t>(end - begin));
    }
    size_t frameCount = 0;
    for (int32_t i = 0; i < traceCount; ++i) {
        frameCount += static_cast<size_t>(traces[i].numFrames);
    }
    m_frames.reserve(frameCount);
    m_traces.reserve(static_cast<size_t>(traceCount));
    m_status.assign(threadStatus, threadStatus + traceCount);
    // The frames go into one array first; the traces point into it once it no longer moves.
    std::vector<size_t> firstFrame;
    firstFrame.reserve(static_cast<size_t>(traceCount));
    for (int32_t i = 0; i < traceCount; ++i) {
        // Offsets are kept because they survive a move of the array: traces with 2, 0 and 3 frames
        // give 0, 2 and 2.
        firstFrame.push_back(m_frames.size());
        m_frames.insert(m_frames.end(), traces[i].frames, traces[i].frames + traces[i].numFrames);
    }
    for (int32_t i = 0; i < traceCount; ++i) {
        JVMPI_CallTrace trace;
        trace.envId = traces[i].envId;
        trace.numFrames = traces[i].numFrames;
        // A trace without frames gets null, not the address where the next trace's slice starts.
        trace.frames = trace.numFrames > 0 ? m_frames.data() + firstFrame[static_cast<size_t>(i)] : nullptr;
        m_traces.push_back(trace);
    }
}

MonitorDump::~MonitorDump() = default;

bool MonitorDump::isWellFormed(const char* begin, const char* end, int32_t traceCount,
                               const JVMPI_CallTrace* traces, const jint* threadStatus, const char** why) {
    const char* fault = nullptr;
    if ((begin == nullptr) != (end == nullptr)) {
        fault = "one end of the dump bytes is missing";
    } else if (begin != nullptr && (end < begin || end - begin > kMaxBytes)) {
        fault = "dump bytes out of range";
    } else if (traceCount < 0 || traceCount > kMaxTraces) {
        fault = "trace count out of range";
    } else if (traceCount > 0 && (traces == nullptr || threadStatus == nullptr)) {
        fault = "traces or thread statuses missing";
    } else {
        // The branches above have shown that the array is present for a count above 0; the loop
        // stops at the first fault.
        for (int32_t i = 0; i < traceCount && fault == nullptr; ++i) {
            const jint frames = traces[i].numFrames;
            if (frames < 0 || frames > kMaxFramesPerTrace) {
                fault = "frame count out of range";
            } else if (frames > 0 && traces[i].frames == nullptr) {
                fault = "frames missing";
            }
        }
    }
    // On success this stores null, so the caller's pointer is set either way.
    if (why != nullptr) {
        *why = fault;
    }
    return fault == nullptr;
}

const char* MonitorDump::getBegin() const {
    return m_bytes.getLength() > 0 ? reinterpret_cast<const char*>(m_bytes.getData()) : nullptr;
}

const char* MonitorDump::getEnd() const {
    return m_bytes.getLength() > 0 ? getBegin() + m_bytes.getLength() : nullptr;
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
