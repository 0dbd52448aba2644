#pragma once

#include <apr_poll.h>
#include <apr_pools.h>

#include <cstdint>
#include <exception>

#include "util/AprPool.h"
#include "util/ArrayList.h"

namespace util {

// A wait was ended by another thread (PollSet::interrupt).
class InterruptedException : public std::exception {
public:
    InterruptedException() noexcept = default;
    ~InterruptedException() override = default;
    const char* what() const noexcept override { return "interrupted"; }
};

// A wakeable APR pollset: waits for readiness of the descriptors added to it, and can be woken from another
// thread, which the waiting thread sees as InterruptedException. A wake-up that arrives while nobody waits
// ends the next wait at once. Descriptors are added and removed by the waiting thread between waits.
class PollSet {
public:
    // capacity descriptors; the pollset lives in a child pool of parent. Failure throws AprException.
    PollSet(uint32_t capacity, apr_pool_t* parent);
    virtual ~PollSet();
    PollSet(const PollSet&) = delete;
    PollSet& operator=(const PollSet&) = delete;

    // Throws AprException on failure.
    void add(const apr_pollfd_t& descriptor);
    // False when the descriptor is not in the set (nothing changes).
    bool remove(const apr_pollfd_t& descriptor);
    // Waits at most timeout microseconds (-1 without limit) and returns the signalled descriptors in APR's
    // order; they belong to APR and stay valid until the next poll. A wake-up throws InterruptedException;
    // any other failure AprException (70007 when the time-out expired).
    ArrayList<const apr_pollfd_t*> poll(int64_t timeout);
    // Wakes the waiting thread (or the next wait); throws AprException on failure.
    void interrupt();

private:
    AprPool m_pool;
    apr_pollset_t* m_pollset;
};

}  // namespace util
