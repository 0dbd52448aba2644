#include "util/AprThread.h"

#include <apr_errno.h>

#include <cxxabi.h>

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
    // Detached through APR so that APR's own bookkeeping knows: the thread's resources go when it ends.
    apr_thread_detach(m_thread);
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

// The handler of the forced unwind binds a reference to an exception object that has none, which the
// null-reference check of the undefined-behaviour sanitizer reports; it is the documented way to let a
// thread exit pass through a catch-all.
__attribute__((no_sanitize("null"))) void* APR_THREAD_FUNC AprThread::threadMain(apr_thread_t* thread,
                                                                                 void* data) {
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
    } catch (abi::__forced_unwind&) {
        // The body left through apr_thread_exit or pthread_exit: the unwinding must go on, swallowing it
        // would abort the process.
        throw;
    } catch (...) {
        // A thread body must never take the process down.
    }
    return nullptr;
}

}  // namespace util
