#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/PlatformInfo.h"
#include "util/Runnable.h"

namespace util {

// The work of an AprThread: run() is the thread body; it gets the APR thread and the argument given to the
// AprThread and returns the thread's exit value. An exception that leaves run() is caught and dropped.
class AprThreadTarget {
public:
    virtual void* run(apr_thread_t* thread, void* argument) = 0;
    virtual ~AprThreadTarget() = default;
};

// A joinable APR thread that runs a target (not owned). The thread has no name; its pool is named
// "AprThread" and outlives the thread: it is destroyed only after the join. The destructor joins a thread
// still held. join() and the destructor must not run concurrently, and the body must not destroy its own
// AprThread.
class AprThread {
public:
    // Stack size of agent threads: spawn() and runAndJoin() raise the stack to it unless the system's
    // default is larger.
    static constexpr uint32_t kAgentThreadStackSize = PlatformInfo::kAgentThreadStackSize;

    // Creates the pool (a child of parentPool, or a root pool when null); starts no thread.
    AprThread(AprThreadTarget* target, void* argument, apr_pool_t* parentPool);
    // The same for a periodic task: the thread calls runnable->run(thread, sender) once.
    AprThread(Runnable* runnable, agent::communication::EventSender* sender, apr_pool_t* parentPool);
    virtual ~AprThread();

    AprThread(const AprThread&) = delete;
    AprThread& operator=(const AprThread&) = delete;

    // Starts the thread, joinable; stackSize 0 keeps the system default, another size raises the stack to it
    // when the system default is known and not larger. Throws AprException (status 22 when a thread is
    // already held).
    void start(uint32_t stackSize);
    // Waits for the thread; throws AprException with 22 when no thread is held (never started, already
    // joined or forgotten) or with the status of a failed join. The exit value is dropped.
    void join();
    // Lets the thread go: it runs on, detached, and neither join() nor the destructor waits for it. Its pool
    // (which the running thread still uses) is left alive.
    void forgetThread();

    bool isStarted() const { return m_thread != nullptr; }

    // A new AprThread, started with the agent thread stack size; the caller owns it.
    static AprThread* spawn(AprThreadTarget* target, void* argument, apr_pool_t* parentPool);
    static AprThread* spawn(Runnable* runnable, agent::communication::EventSender* sender,
                            apr_pool_t* parentPool);
    // Runs the target on a temporary thread and waits for it.
    static void runAndJoin(AprThreadTarget* target, void* argument, apr_pool_t* parentPool);
    static void runAndJoin(Runnable* runnable, agent::communication::EventSender* sender,
                           apr_pool_t* parentPool);

    // The APR thread function: runs the target with the argument of the AprThread passed as data.
    static void* APR_THREAD_FUNC threadMain(apr_thread_t* thread, void* data);

private:
    // What the thread needs, allocated in the pool so that it stays valid for a forgotten thread.
    struct StartData {
        AprThreadTarget* target;
        Runnable* runnable;
        void* argument;
    };

    AprThreadTarget* m_target;
    Runnable* m_runnable;
    void* m_argument;
    AprPool m_pool;
    apr_thread_t* m_thread;
};

}  // namespace util
