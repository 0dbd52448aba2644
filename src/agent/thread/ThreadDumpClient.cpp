/*
 * Writes the records of a thread dump as a one-way binary stream, one method per kind of record.
 * Each method works out the size of its record, then hands a lambda with the field writes to
 * writeRecord, which aims it at the spool, when one is set, or at the socket. The lambda is the
 * same for both, so spooled bytes match what the socket would have carried, and sendSpool can pass
 * them on unchanged. The channel is registered with the agent from construction until its last
 * flush is over.
 */
#include "agent/thread/ThreadDumpClient.h"

#include <exception>

#include "agent/BaseAgent.h"
#include "agent/ChannelWriter.h"
#include "util/Log.h"
#include "util/MemorySpool.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"

namespace agent {
namespace thread {

namespace {

constexpr const char* kNoSourceFile = "-";

}  // namespace

ThreadDumpClient::ThreadDumpClient(BaseAgent* agent, Configuration* configuration)
    : Client(agent, configuration), m_spool(nullptr) {
    // The agent's stop breaks off the dump's exchanges.
    agent->addCommandChannel(this);
}

ThreadDumpClient::~ThreadDumpClient() {
    try {
        // Writing to a socket the peer has closed raises SIGPIPE, whose default action ends the
        // whole process; with it held off, the flush fails with an error that is logged here.
        util::Signal::AutoBlockSigPipe noSigPipe;
        flush();
    } catch (const util::ConnectionError& e) {
        logMessage(util::Log::kSevere, "Error while sending thread dump ... info:<%s>", e.what());
    } catch (const std::exception& e) {
        logMessage(util::Log::kSevere, "Error while sending thread dump ... info:<%s>", e.what());
    }
    // Comes after the flush, so the agent's stop can still break off a flush that hangs.
    getAgent()->removeCommandChannel(this);
}

int32_t ThreadDumpClient::getClientType() {
    return kThreadDump;
}

int ThreadDumpClient::finishHandshake(int32_t reason) {
    const int result = Client::finishHandshake(reason);
    if (result != kStatusOk) {
        return result;
    }
    logMessage(util::Log::kInfo, "Thread dump channel connected successfully ");
    return kStatusOk;
}

// The one place that chooses between spool and socket. On the spool path size and flush play no
// part; on the socket path a connection error is logged under the writer's name and comes back as
// a status.
template <typename Write>
int ThreadDumpClient::writeRecord(const char* writer, size_t recordBytes, bool flush, Write&& write) {
    if (m_spool != nullptr) {
        // The spool neither throws nor waits; what it dropped shows in its failure.
        std::forward<Write>(write)(*m_spool);
        return m_spool->getFailure();
    }
    return ChannelWriter::write(
        *this, recordBytes, flush, std::forward<Write>(write),
        [this, writer](const util::ConnectionError& e) {
            logMessage(util::Log::kFine, "ConnectionError at ThreadDumpClient::%s(): %s", writer, e.what());
        });
}

int ThreadDumpClient::refuse(const char* writer, const char* what, int32_t value) {
    // Callers refuse before their first byte is written, so the stream stays in step for the next
    // record.
    logMessage(util::Log::kWarning, "ThreadDumpClient::%s(): invalid %s %d, record not sent", writer, what,
               value);
    return kStatusProtocolError;
}

int ThreadDumpClient::sendDumpStart(int dumpKind, int64_t timeStamp) {
    // 10 bytes: 1 for the code, 1 for the kind, 8 for the time stamp.
    return writeRecord("sendDumpStart", 10, false, [&](util::Connection& c) {
        c.writeByte(kRecordDumpStart);
        c.writeByte(dumpKind);
        c.writeLong(timeStamp);
    });
}

int ThreadDumpClient::sendThreadInfo(const ThreadInfo& info) {
    // The fixed part is 1 (code) + 4 (key) + 8 (id) + 8 (CPU time) + 4 (state) + 4 (priority) =
    // 29. A field added below must be added here too.
    const size_t bytes =
        29 + ChannelWriter::textFrameBytes(info.m_name) + ChannelWriter::textFrameBytes(info.m_groupName);
    return writeRecord("sendThreadInfo", bytes, true, [&](util::Connection& c) {
        c.writeByte(kRecordThreadInfo);
        c.writeInt(info.m_threadKey);
        c.writeUtf8String(info.m_name);
        c.writeUtf8String(info.m_groupName);
        c.writeLong(info.m_threadId);
        c.writeLong(info.m_cpuTime);
        c.writeInt(info.m_state);
        c.writeInt(info.m_priority);
    });
}

int ThreadDumpClient::sendStackTraceHeader(int32_t frameCount, int32_t threadKey) {
    // Stack frames carry no code byte, so this count is what tells the reader where the stack ends
    // and the next record code begins.
    if (frameCount < 0) {
        return refuse("sendStackTraceHeader", "frame count", frameCount);
    }
    return writeRecord("sendStackTraceHeader", 9, false, [&](util::Connection& c) {
        c.writeByte(kRecordStackTraceHeader);
        c.writeInt(threadKey);
        c.writeInt(frameCount);
    });
}

int ThreadDumpClient::sendStackFrame(const StackFrame& frame) {
    // Replaced before the size is taken, so the size and the written text agree.
    const char* source = frame.m_sourceFile != nullptr ? frame.m_sourceFile : kNoSourceFile;
    const size_t bytes = 4 + ChannelWriter::textFrameBytes(frame.m_classSignature) +
                         ChannelWriter::textFrameBytes(frame.m_methodName) +
                         ChannelWriter::textFrameBytes(frame.m_methodSignature) +
                         ChannelWriter::textFrameBytes(source);
    return writeRecord("sendStackFrame", bytes, true, [&](util::Connection& c) {
        c.writeUtf8String(frame.m_classSignature);
        c.writeUtf8String(frame.m_methodName);
        c.writeUtf8String(frame.m_methodSignature);
        c.writeUtf8String(source);
        c.writeInt(frame.m_lineNumber);
    });
}

int ThreadDumpClient::sendMonitorInfo(const MonitorInfo& info) {
    // A null array is fine with a count of 0, as the loop below then reads nothing.
    if (info.m_waiterCount < 0 || (info.m_waiterCount > 0 && info.m_waiterKeys == nullptr)) {
        return refuse("sendMonitorInfo", "waiter count", info.m_waiterCount);
    }
    if (info.m_notifyWaiterCount < 0 ||
        (info.m_notifyWaiterCount > 0 && info.m_notifyWaiterKeys == nullptr)) {
        return refuse("sendMonitorInfo", "notify-waiter count", info.m_notifyWaiterCount);
    }
    // The fixed 18 are code 1, monitor key 4, owned flag 1, and entry, waiter and notify-waiter
    // counts of 4 each. An owned monitor with 2 waiters and 1 notify-waiter takes 18 + 8 + 4 * 3 =
    // 38 bytes plus its class text.
    const size_t bytes =
        18 + (info.m_owned ? 8 : 0) + ChannelWriter::textFrameBytes(info.m_classSignature) +
        4 * (static_cast<size_t>(info.m_waiterCount) + static_cast<size_t>(info.m_notifyWaiterCount));
    return writeRecord("sendMonitorInfo", bytes, true, [&](util::Connection& c) {
        c.writeByte(kRecordMonitorInfo);
        c.writeInt(info.m_monitorKey);
        c.writeUtf8String(info.m_classSignature);
        // The flag tells the reader whether the two owner keys follow; without an owner they are
        // left out, not sent as 0.
        c.writeByte(info.m_owned ? 1 : 0);
        if (info.m_owned) {
            c.writeInt(info.m_ownerKey);
            c.writeInt(info.m_ownerSecondKey);
        }
        c.writeInt(info.m_entryCount);
        c.writeInt(info.m_waiterCount);
        for (int32_t i = 0; i < info.m_waiterCount; ++i) {
            c.writeInt(info.m_waiterKeys[i]);
        }
        c.writeInt(info.m_notifyWaiterCount);
        for (int32_t i = 0; i < info.m_notifyWaiterCount; ++i) {
            c.writeInt(info.m_notifyWaiterKeys[i]);
        }
    });
}

int ThreadDumpClient::sendDumpEnd(int64_t timeStamp) {
    return writeRecord("sendDumpEnd", 9, true, [&](util::Connection& c) {
        c.writeByte(kRecordDumpEnd);
        c.writeLong(timeStamp);
    });
}

int ThreadDumpClient::sendSpool(util::MemorySpool& spool) {
    // A spool that dropped bytes holds a broken record stream, so nothing of it is sent.
    if (spool.getFailure() != 0) {
        logMessage(util::Log::kWarning,
                   "ThreadDumpClient::sendSpool(): the thread dump did not fit into memory (%d), not sent",
                   static_cast<int>(spool.getFailure()));
        return spool.getFailure();
    }
    // The pieces hold records that are already encoded, so they go out as plain bytes with nothing
    // added between them.
    return spool.forEachPiece([this](const char* bytes, int32_t length) {
        return writeRecord("sendSpool", 0, true, [&](util::Connection& c) { c.writeBytes(bytes, length); });
    });
}

}  // namespace thread
}  // namespace agent
