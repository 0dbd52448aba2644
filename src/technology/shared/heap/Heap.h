#pragma once

#include <apr_pools.h>

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"

namespace agent {
class BaseAgent;
}

namespace technology {
namespace shared {
namespace heap {

class MemDumpClient;

// The base of the heap dump drivers: owns the heap dump channel for the length of one dump and wraps its
// start, end, statistics and abort records with logging. The Java drivers derive from it and create their
// own channel kind (createClient); the heap walkers write the object records on getClient() directly.
//
// One dump: connectClient; on success sendHeapDumpStart, the object records, optionally
// sendStatisticsUpdate, then sendHeapDumpEnd, or sendAbortDump when the walk stops early (with the pending
// abort code or a code of its own); finally releaseClient, which closes the channel. The next dump opens a
// new channel; connectClient releases one that an earlier dump left behind.
//
// All operations return the channel's statuses (0 done, 103 without a connected channel, 12 out of memory,
// else the connection error's code, which the channel also keeps as its last error); none throws.
//
// Threads: one dump at a time, on the thread that walks the heap. The pending abort code may be set from any
// thread.
class Heap {
public:
    static constexpr const char* kPoolName = "Heap_mp";
    // Status of an operation that needs a channel when there is none.
    static constexpr int32_t kStatusNoClient = 103;

    // The agent is not owned and outlives the driver.
    explicit Heap(agent::BaseAgent* agent);
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // ---- virtual operations, in slot order

    // Deletes the channel, if any, and forgets it.
    virtual void releaseClient();
    // A new, unconnected channel for the agent and its configuration (owned by the caller), or null.
    virtual MemDumpClient* createClient() = 0;
    // releaseClient, then the pool.
    virtual ~Heap();

    // ---- non-virtual operations

    // Releases a channel left from an earlier dump, creates a new one, logs "Connecting HeapDump-Writer" and
    // connects it (reason 2). Returns the connect status; 12 when no channel could be made.
    int connectClient();
    MemDumpClient* getClient() const { return m_client; }
    // With debugMemdumpNative a debug line, then releaseClient.
    void deleteClient();
    // The start, end and statistics records (they need a channel: 103 without one), with their log lines.
    int sendHeapDumpStart(int dumpKind, int64_t timeStamp, int32_t objectCount);
    int sendHeapDumpEnd(int64_t timeStamp, int64_t maxHeap, int64_t totalHeap, int64_t freeHeap,
                        int64_t processMemory);
    int sendStatisticsUpdate(int32_t objectCount);
    // The abort record; without a channel one is connected first, so that a dump refused before it began
    // still reaches the Collector as a connection that carries only the abort.
    int sendAbortDump(int32_t code);
    // Raw bytes on the channel (103 without one).
    int sendBytes(const void* bytes, int64_t length);

    // The abort code a heap walker set when the walk must stop; 0 while none.
    int32_t getPendingAbortCode() const { return m_pendingAbortCode.load(std::memory_order_relaxed); }
    void setPendingAbortCode(int32_t code) { m_pendingAbortCode.store(code, std::memory_order_relaxed); }

    agent::BaseAgent* getAgent() const { return m_agent; }
    apr_pool_t* getPool() const { return m_pool.get(); }

private:
    bool isMemdumpDebug() const;

    util::AprPool m_pool;
    agent::BaseAgent* m_agent;
    MemDumpClient* m_client;
    std::atomic<int32_t> m_pendingAbortCode;
};

}  // namespace heap
}  // namespace shared
}  // namespace technology
