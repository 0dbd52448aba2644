#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/Client.h"

namespace util {
class MemorySpool;
}

namespace agent {
namespace thread {

// The thread dump channel (type 105): one connection per thread dump that carries a one-way stream of
// records to the Collector. Nothing is read after the handshake.
//
// A dump is: sendDumpStart; for every thread sendThreadInfo, then sendStackTraceHeader with the frame count
// n and exactly n sendStackFrame; then one sendMonitorInfo per owned or contended monitor; then
// sendDumpEnd; then the channel is destroyed, and its destructor flushes what is left. Records refer to one
// another by the thread and monitor keys (the JVM's identity hash codes). Integers are big-endian, texts
// UTF-8 text frames. The thread info, stack frame, monitor and end records flush; at most a start record or a
// stack header waits in the output buffer.
//
// Each writer returns a status and never throws: 0 written, 103 when the channel holds no connected socket,
// else the code of the connection error (kept as the last error and logged at fine level). A failed send
// closes the connection, so a dump that goes on after a failure gets 103 at once for every later record.
//
// Threads: used only by the thread that takes the dump; no lock of its own.
class ThreadDumpClient : public Client {
public:
    // Record codes; a stack frame has none.
    static constexpr int kRecordDumpStart = 1;
    static constexpr int kRecordDumpEnd = 2;
    static constexpr int kRecordThreadInfo = 3;
    static constexpr int kRecordStackTraceHeader = 4;
    static constexpr int kRecordMonitorInfo = 5;
    static constexpr int32_t kStatusNoConnection = 103;

    // Dump state codes of sendThreadInfo.
    static constexpr int32_t kStateNew = 1;
    static constexpr int32_t kStateRunnable = 2;
    static constexpr int32_t kStateBlocked = 3;
    static constexpr int32_t kStateWaiting = 4;
    static constexpr int32_t kStateTimedWaiting = 5;
    static constexpr int32_t kStateTerminated = 6;
    static constexpr int32_t kStateOther = 255;

    // One thread (record 3). Texts are not owned; null ones go out as null text frames.
    struct ThreadInfo {
        const char* m_name = nullptr;
        const char* m_groupName = nullptr;
        // The Java agents send the agent ticks at which the thread was first seen.
        int64_t m_threadId = 0;
        // Nanoseconds; -1 when the JVM cannot give it.
        int64_t m_cpuTime = -1;
        int32_t m_priority = 0;
        int32_t m_state = kStateOther;
        int32_t m_threadKey = 0;
    };

    // One frame of a stack trace, most recent call first.
    struct StackFrame {
        const char* m_classSignature = nullptr;
        const char* m_methodName = nullptr;
        const char* m_methodSignature = nullptr;
        // Null (no source file) is sent as "-".
        const char* m_sourceFile = nullptr;
        // -1 when the JVM has none for the frame.
        int32_t m_lineNumber = -1;
    };

    // One monitor (record 5): its key, the class of the monitor object, its owner (when owned), the entry
    // count and the keys of the threads waiting to enter it and of those waiting to be notified. The key
    // arrays are not owned; each must hold its count of keys.
    struct MonitorInfo {
        int32_t m_monitorKey = 0;
        const char* m_classSignature = nullptr;
        bool m_owned = false;
        int32_t m_ownerKey = 0;
        // The Java thread dumps always send -1.
        int32_t m_ownerSecondKey = -1;
        int32_t m_entryCount = 0;
        int32_t m_waiterCount = 0;
        const int32_t* m_waiterKeys = nullptr;
        int32_t m_notifyWaiterCount = 0;
        const int32_t* m_notifyWaiterKeys = nullptr;
    };

    // Neither argument is owned; both outlive the channel.
    ThreadDumpClient(BaseAgent* agent, Configuration* configuration);

    // ---- virtual operations of agent::Client replaced here

    // The base's last handshake step, then "Thread dump channel connected successfully " at info.
    int finishHandshake(int32_t reason) override;
    // Flushes what is left; a failure is logged at severe level, never raised.
    ~ThreadDumpClient() override;
    // 105
    int32_t getClientType() override;

    // ---- records

    // Code 1: byte dump kind, int64 time stamp (ticks). Not flushed.
    int sendDumpStart(int dumpKind, int64_t timeStamp);
    // Code 3: int32 thread key, texts name and group name, int64 thread id, int64 CPU time, int32 state,
    // int32 priority.
    int sendThreadInfo(const ThreadInfo& info);
    // Code 4: int32 thread key, int32 frame count. Not flushed. A negative count is refused (22, nothing
    // written).
    int sendStackTraceHeader(int32_t frameCount, int32_t threadKey);
    // No code byte: texts class signature, method name, method signature, source file ("-" without one),
    // int32 line number.
    int sendStackFrame(const StackFrame& frame);
    // Code 5: int32 monitor key, text class signature, byte owned flag; when owned int32 owner key and int32
    // second owner key; int32 entry count; int32 waiter count and the waiter keys; int32 notify-waiter count
    // and those keys. A negative count, or keys missing for a positive one, is refused (22, nothing written).
    int sendMonitorInfo(const MonitorInfo& info);
    // Code 2: int64 time stamp (ticks).
    int sendDumpEnd(int64_t timeStamp);

    // ---- spooling
    // While a spool is set (not owned; null: the socket again) every record goes into it in its order and
    // nothing touches the socket: a dump whose threads stand still until it is complete is written there,
    // and sent once they run again (sendSpool). A record the spool drops answers the spool's failure.
    void setSpool(util::MemorySpool* spool) { m_spool = spool; }
    // Sends what the spool holds on the socket (the spool must no longer be set) and flushes: 0, or the
    // first failing status (a spool that dropped bytes is not sent: its failure, with a warning).
    int sendSpool(util::MemorySpool& spool);

private:
    // Writes one record (flushed when flush is set); a failure is logged with the writer's name.
    template <typename Write>
    int writeRecord(const char* writer, size_t recordBytes, bool flush, Write&& write);
    // Logs a refused record and returns 22.
    int refuse(const char* writer, const char* what, int32_t value);

    util::MemorySpool* m_spool;
};

}  // namespace thread
}  // namespace agent
