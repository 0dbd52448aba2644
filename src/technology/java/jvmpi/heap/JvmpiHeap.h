#pragma once

#include <jni.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "technology/java/JavaHeap.h"
#include "technology/java/jvmpi/JvmpiInterface.h"
#include "technology/java/jvmpi/heap/HeapDumpReader.h"

namespace util {
class Log;
}

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;

namespace thread {
class JvmpiThreadSuspender;
}

namespace heap {

// The base of the two JVMPI memory dumps. Both ask the virtual machine for a heap dump of level 0 (object
// types and ids only), which the VM hands to HeapDump during the request on the requesting thread, and
// stream records to the Collector on the heap dump channel.
//
// A dump runs on the thread of the memory dump operation, which holds "AgentThreadLock" exclusively (the
// thread list does not change) and, through the request, "AgentDataLock" (so no other thread holds it while
// the others are suspended). The other Java threads are suspended from before the walk until the end record
// has been sent.
class JvmpiHeap : public JavaHeap, public HeapDumpReader {
public:
    // Abort reasons of the JVMPI dumps.
    static constexpr int32_t kAbortStartFailed = 1;
    static constexpr int32_t kAbortOutOfMemory = 2;
    static constexpr int32_t kAbortSuspensionFailed = 4;
    static constexpr int32_t kAbortUnusableDump = 5;
    static constexpr int32_t kAbortRequestFailed = 6;

    // agent and jvmpi are not owned; env is the dumping thread's JNIEnv (may be null: the heap figures of
    // the end record are then 0).
    JvmpiHeap(JvmpiAgent* agent, JNIEnv* env, JVMPI_Interface* jvmpi);
    ~JvmpiHeap() override;

    // ---- the type tables of dump records (values outside a table: a warning and 0)

    // Bytes of a value of the JVMPI basic type in dump bytes; references (JVMPI_NORMAL_OBJECT, JVMPI_CLASS)
    // are pointer-sized.
    static int32_t getTypeSize(util::Log* log, uint32_t type);
    // The JVMPI basic type of a field signature's first character ('L' and '[' are JVMPI_CLASS).
    static int32_t sigToTyp(util::Log* log, int signature);
    // The signature letter of a JVMPI basic type; 0 for JVMPI_NORMAL_OBJECT, which has none.
    static char typeToSig(util::Log* log, uint32_t type);

    JVMPI_Interface* getJvmpi() const { return m_jvmpi; }
    JvmpiAgent* getJvmpiAgent() const { return m_jvmpiAgent; }
    // Whether the VM delivered a dump to this heap (HeapDump ran).
    bool hasReceivedDump() const { return m_received; }

protected:
    // Records that a dump arrived, and checks it: the interface and both pointers present and the whole
    // records at most Level0Dump::kMaxRecords (bytes after the last record are a warning). The number of
    // records, or -1 when the dump cannot be used: then a warning "<prefix>: Could not get Memory Dump. ..."
    // is logged, an abort with reason 5 sent when a channel can be had, and the channel released.
    int64_t acceptDump(const char* prefix, const char* begin, const char* end);
    // Suspends the other Java threads (the JVMPI suspension filter, suspend flag set). Null after a failure:
    // then "<prefix>: %s" is logged at warning, an abort with reason 4 sent when a channel can be had, and
    // the channel released.
    std::unique_ptr<thread::JvmpiThreadSuspender> suspendOtherThreads(const char* prefix);
    // Sends the abort with the reason (connecting a channel first when there is none) and releases the
    // channel.
    void abortDump(int32_t reason);
    // The threads of a dump go on early on z/OS (after the walk and the class or histogram records); elsewhere
    // they stay suspended until the end record has been sent.
    static void resumeEarlyOnZos(thread::JvmpiThreadSuspender* suspender);
    // Severe "Caught exception at %s:%i - %s".
    void logCaught(const char* sourcePath, int line, const std::exception& caught);
    util::Log* getLog() const;

private:
    JvmpiAgent* m_jvmpiAgent;
    JVMPI_Interface* m_jvmpi;
    bool m_received;
};

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
