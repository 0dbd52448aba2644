#include "util/AprThread.h"

#include <apr_errno.h>
#include <apr_portable.h>

#include <pthread.h>

#include <exception>

#include "util/AprException.h"
#include "util/PlatformInfo.h"

namespace util {

AprThread::AprThread(AprThreadTarget* target, void* argument, apr_pool_t* parentPool)
    : m_target(target),
      m_runnable(nullptr),
      m_argument(argument),
      m_pool(parentPool, "AprThread"),
      m_thread(nullptr) {}

AprThread::AprThread(Runnable* runnable, agent::communication::EventSender* sender, apr_pool_t* parentPool)
    : m_target(nullptr),
      m_runnable(runnable),
      m_argument(sender),
      m_pool(parentPool, "AprThread"),
      m_thread(nullptr) {}

AprThread::~AprThread() {
    if (m_thread != nullptr) {
        try {
            join();
        } catch (const std::exception&) {
            // a failed join cannot be handled here
        }
    }
}

void AprThread::start(uint32_t stackSize) {
    if (m_thread != nullptr || m_pool.get() == nullptr) {
        throw AprException(APR_EINVAL);
    }
    apr_threadattr_t* attr = nullptr;
    checkAprStatus(apr_threadattr_create(&attr, m_pool.get()));
    checkAprStatus(apr_threadattr_detach_set(attr, 0));
    checkAprStatus(ensureAprThreadAttrStackSize(attr, stackSize));
    StartData* data = static_cast<StartData*>(apr_palloc(m_pool.get(), sizeof(StartData)));
    if (data == nullptr) {
        throw std::bad_alloc();
    }
    data->target = m_target;
    data->runnable = m_runnable;
    data->argument = m_argument;
    apr_thread_t* thread = nullptr;
    apr_status_t status = apr_thread_create(&thread, attr, &AprThread::threadMain, data, m_pool.get());
    if (status != APR_SUCCESS) {
        m_thread = nullptr;
        throw AprException(status);
    }
    m_thread = thread;
}

void AprThread::join() {
    if (m_thread == nullptr) {
        throw AprException(APR_EINVAL);
    }
    apr_thread_t* thread = m_thread;
    m_thread = nullptr;
    apr_status_t exitValue = APR_SUCCESS;
    apr_status_t status = apr_thread_join(&exitValue, thread);
    if (status != APR_SUCCESS && status != APR_INCOMPLETE) {
        throw AprException(status);
    }
}

void AprThread::forgetThread() {
    if (m_thread == nullptr) {
        return;
    }
    apr_os_thread_t* osThread = nullptr;
    if (apr_os_thread_get(&osThread, m_thread) == APR_SUCCESS && osThread != nullptr) {
        pthread_detach(*osThread);
    }
    m_thread = nullptr;
    // The running thread still uses memory of the pool (its APR thread record and start data): keep it.
    m_pool.release();
}

namespace {

template <typename Target, typename Argument>
AprThread* spawnThread(Target* target, Argument* argument, apr_pool_t* parentPool) {
    AprThread* thread = new AprThread(target, argument, parentPool);
    try {
        thread->start(AprThread::kAgentThreadStackSize);
    } catch (...) {
        delete thread;
        throw;
    }
    return thread;
}

template <typename Target, typename Argument>
void runThread(Target* target, Argument* argument, apr_pool_t* parentPool) {
    AprThread thread(target, argument, parentPool);
    thread.start(AprThread::kAgentThreadStackSize);
    thread.join();
}

}  // namespace

AprThread* AprThread::spawn(AprThreadTarget* target, void* argument, apr_pool_t* parentPool) {
    return spawnThread(target, argument, parentPool);
}

AprThread* AprThread::spawn(Runnable* runnable, agent::communication::EventSender* sender,
                            apr_pool_t* parentPool) {
    return spawnThread(runnable, sender, parentPool);
}

void AprThread::runAndJoin(AprThreadTarget* target, void* argument, apr_pool_t* parentPool) {
    runThread(target, argument, parentPool);
}

void AprThread::runAndJoin(Runnable* runnable, agent::communication::EventSender* sender,
                           apr_pool_t* parentPool) {
    runThread(runnable, sender, parentPool);
}

void* APR_THREAD_FUNC AprThread::threadMain(apr_thread_t* thread, void* data) {
    StartData* start = static_cast<StartData*>(data);
    if (start == nullptr) {
        return nullptr;
    }
    try {
        if (start->target != nullptr) {
            return start->target->run(thread, start->argument);
        }
        if (start->runnable != nullptr) {
            start->runnable->run(thread, static_cast<agent::communication::EventSender*>(start->argument));
        }
    } catch (...) {
        // A thread body must never take the process down.
    }
    return nullptr;
}

}  // namespace util
