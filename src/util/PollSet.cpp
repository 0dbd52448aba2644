/*
 * Wraps an APR pollset so that one thread can wait on descriptors while another ends the wait.
 * interrupt makes the pending or next poll return APR_EINTR, which poll turns into an exception of
 * its own, apart from other failures.
 */
#include "util/PollSet.h"

#include <apr_errno.h>

#include "util/AprException.h"

namespace util {

PollSet::PollSet(uint32_t capacity, apr_pool_t* parent) : m_pool(parent, ""), m_pollset(nullptr) {
    // Without the wakeable flag, apr_pollset_wakeup in interrupt would fail.
    apr_status_t status = apr_pollset_create(&m_pollset, capacity, m_pool.get(), APR_POLLSET_WAKEABLE);
    if (status != APR_SUCCESS) {
        throw AprException(status);
    }
}

PollSet::~PollSet() {
    if (m_pollset != nullptr) {
        // Runs before m_pool is destroyed, while the pollset's memory still exists.
        apr_pollset_destroy(m_pollset);
    }
}

void PollSet::add(const apr_pollfd_t& descriptor) {
    checkAprStatus(apr_pollset_add(m_pollset, &descriptor));
}

bool PollSet::remove(const apr_pollfd_t& descriptor) {
    return apr_pollset_remove(m_pollset, &descriptor) == APR_SUCCESS;
}

ArrayList<const apr_pollfd_t*> PollSet::poll(int64_t timeout) {
    apr_int32_t count = 0;
    const apr_pollfd_t* signalled = nullptr;
    apr_status_t status = apr_pollset_poll(m_pollset, timeout, &count, &signalled);
    if (status == APR_EINTR) {
        throw InterruptedException();
    }
    if (status != APR_SUCCESS) {
        throw AprException(status);
    }
    ArrayList<const apr_pollfd_t*> result(count > 0 ? static_cast<uint32_t>(count) : 1u);
    for (apr_int32_t i = 0; i < count; ++i) {
        // Points into APR's own result array, which the next poll reuses.
        result.add(&signalled[i]);
    }
    return result;
}

void PollSet::interrupt() {
    checkAprStatus(apr_pollset_wakeup(m_pollset));
}

}  // namespace util
