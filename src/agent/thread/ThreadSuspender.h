#pragma once

#include <cstdint>

namespace agent {
namespace thread {

// Suspends the threads of the virtual machine for a sampling pass or a dump and resumes them. A suspender
// resumes what it suspended at the latest when it is destroyed (the implementation's destructor does so).
class ThreadSuspender {
public:
    // Decides per thread whether it is suspended: the suspender's suspend flag, the thread's name and its
    // group name (either may be null).
    typedef bool (*Filter)(bool suspend, const char* name, const char* groupName);

    static constexpr int32_t kNotSuspended = -1;

    ThreadSuspender() : m_suspendedCount(kNotSuspended) {}
    ThreadSuspender(const ThreadSuspender&) = delete;
    ThreadSuspender& operator=(const ThreadSuspender&) = delete;

    // ---- virtual operations, in slot order

    virtual ~ThreadSuspender() = default;
    // Suspends every thread the filter admits (a null filter admits all).
    virtual void suspendAll(Filter filter) = 0;
    virtual void resumeAll() = 0;

    // -1 while no suspension is in force, else the number of threads suspended.
    int32_t getSuspendedCount() const { return m_suspendedCount; }

protected:
    void setSuspendedCount(int32_t count) { m_suspendedCount = count; }

private:
    int32_t m_suspendedCount;
};

}  // namespace thread
}  // namespace agent
