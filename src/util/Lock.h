#pragma once

namespace util {

// A lock with a name for diagnostics (always a literal; not owned).
class Lock {
public:
    explicit Lock(const char* name) : m_name(name != nullptr ? name : "") {}
    virtual ~Lock() = default;

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    virtual void lock() = 0;
    virtual void unlock() = 0;

    const char* getName() const { return m_name; }

protected:
    const char* m_name;
};

}  // namespace util
