#pragma once

#include <atomic>

namespace util {

// A scalar that one thread writes and others read without a lock: every access is a relaxed atomic load or
// store (a plain move on x86), so readers see a whole value and the race is defined. It reads and assigns
// like the plain value. Not copyable: copy the value instead.
template <typename T>
class RelaxedAtomic {
public:
    constexpr RelaxedAtomic() noexcept : m_value(T()) {}
    constexpr RelaxedAtomic(T value) noexcept : m_value(value) {}  // NOLINT(google-explicit-constructor)
    RelaxedAtomic(const RelaxedAtomic&) = delete;
    RelaxedAtomic& operator=(const RelaxedAtomic&) = delete;

    RelaxedAtomic& operator=(T value) noexcept {
        store(value);
        return *this;
    }
    operator T() const noexcept { return load(); }  // NOLINT(google-explicit-constructor)

    T load() const noexcept { return m_value.load(std::memory_order_relaxed); }
    void store(T value) noexcept { m_value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> m_value;
};

}  // namespace util
