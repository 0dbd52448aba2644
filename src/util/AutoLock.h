#pragma once

#include <exception>

namespace util {

// Holds a lock for a scope. Made with doLock false (for example for an optional lock that is absent) it
// does nothing at all. An exception thrown by the release is dropped: a destructor never throws.
template <typename T>
class AutoLock {
public:
    explicit AutoLock(T* lock, bool doLock = true) : m_lock(lock), m_locked(false) {
        if (doLock && m_lock != nullptr) {
            m_lock->lock();
            m_locked = true;
        }
    }
    explicit AutoLock(T& lock) : AutoLock(&lock, true) {}
    virtual ~AutoLock() { unlock(); }

    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

    // Releases the lock before the end of the scope (nothing when not held).
    void unlock() {
        if (m_locked) {
            m_locked = false;
            try {
                m_lock->unlock();
            } catch (const std::exception&) {
                // dropped: the caller cannot act on a failed release
            }
        }
    }

    bool isLocked() const { return m_locked; }

private:
    T* m_lock;
    bool m_locked;
};

// Holds the read side of a read-write lock (ReadWriteLock or AtomicReadWriteLock) for a scope.
template <typename T>
class AutoReadLock {
public:
    explicit AutoReadLock(T* lock) : m_lock(lock), m_locked(false) {
        if (m_lock != nullptr) {
            m_lock->readLock();
            m_locked = true;
        }
    }
    explicit AutoReadLock(T& lock) : AutoReadLock(&lock) {}
    virtual ~AutoReadLock() { unlock(); }

    AutoReadLock(const AutoReadLock&) = delete;
    AutoReadLock& operator=(const AutoReadLock&) = delete;

    void unlock() {
        if (m_locked) {
            m_locked = false;
            try {
                m_lock->readUnlock();
            } catch (const std::exception&) {
                // dropped: the caller cannot act on a failed release
            }
        }
    }

    bool isLocked() const { return m_locked; }

private:
    T* m_lock;
    bool m_locked;
};

}  // namespace util
