#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>

#include "util/String.h"

namespace agent {

class BaseAgent;

namespace thread {

class ThreadData;
class ThreadDumpClient;
class ThreadSuspender;

// Texts of the thread model shared by every virtual machine layer: "-" for a name, group or source file
// that is not known, and "()".
extern const util::String kUnknownText;
extern const util::String kEmptyParameters;

// The thread support of a virtual machine: it gathers the threads for a dump and writes their records, makes
// the suspenders of the sampling and hands out the per-thread records. The base does nothing; the virtual
// machine interfaces implement it. The agent keeps one such object (BaseAgent::setThread), which lives as long
// as the agent and holds nothing between dumps.
//
// Thread indices run from 0 to getThreadCount() - 1 and count only the threads kept in the dump.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // ---- virtual operations, in slot order

    // Gathers the threads of the dump (suspending them unless leaveRunning is set).
    virtual void collectThreads(JNIEnv* env, bool leaveRunning);
    // Frees what collectThreads gathered and resumes what it suspended.
    virtual void releaseThreads();
    // The dump state code (ThreadDumpClient::kState...) of a virtual machine's thread state; 255 here.
    virtual int32_t mapThreadState(int32_t vmState);
    // The byte written after the dump-start marker; 0 here.
    virtual int32_t getDumpFlag();
    // Writes the thread info record of the thread at index.
    virtual void sendThreadInfo(ThreadDumpClient* client, int32_t index);
    // Writes the stack header and the frames of the thread at index.
    virtual void sendStackTrace(ThreadDumpClient* client, int32_t index);
    // Writes the monitor records of the dump.
    virtual void sendMonitorInfo(ThreadDumpClient* client);
    virtual ~Thread();
    // Threads in the dump; 0 here.
    virtual int32_t getThreadCount();
    // A new suspender (owned by the caller) for the calling thread, whose environment the JVMPI layer uses
    // to recognise it; null here.
    virtual ThreadSuspender* createThreadSuspender(JNIEnv* env);
    // The calling thread's record (env may be null).
    virtual ThreadData* getThreadData(JNIEnv* env) = 0;
    // Whether collectThreads reads everything the dump sends, lets the threads run again and keeps nothing
    // of the per-thread records: the records may then change and go while the dump is sent. False here.
    virtual bool isDetachedAfterCollect();
    // Whether the thread support guards the per-thread records it reads itself, each only for as long as it
    // reads it and never across a suspension: the dump command then holds no lock of the agent's around the
    // dump. False here.
    virtual bool guardsOwnRecords();

    // Writes one complete thread dump to the client: the dump-start record with getDumpFlag and the time
    // provider's ticks, for each thread its info record directly followed by its stack, then the monitor
    // records, then the dump-end record with the ticks again. releaseThreads always runs. An exception from
    // the implementation ends the dump without its end record and is logged as a warning
    // ("Thread::createThreadDump(): %s"); nothing leaves this function. collected (when given) runs once
    // collectThreads returned, before the first record is sent. Unless the thread support is detached after
    // collectThreads (isDetachedAfterCollect), the records are kept in memory until the dump-end record and
    // sent only after releaseThreads: the threads never stand still while the Collector reads.
    // released (when given) runs once releaseThreads returned, before records kept in memory are sent.
    static void createThreadDump(BaseAgent* agent, JNIEnv* env, ThreadDumpClient* client, Thread* threadSupport,
                                 bool leaveRunning, const std::function<void()>& collected = nullptr,
                                 const std::function<void()>& released = nullptr);
};

}  // namespace thread
}  // namespace agent
