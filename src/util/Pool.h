#pragma once

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "util/Factory.h"

namespace util {

// Recycling stack of objects for things made and dropped at a high rate. acquire hands out the object
// released last (or a new one from the factory); release keeps objects up to the maximum and, when full,
// deletes the released object and the upper half of the waiting ones. Not locked: owners guard shared pools.
template <typename T>
class Pool {
public:
    // Takes the factory over (disposed with the pool); capacity slots are allocated at once.
    Pool(Factory<T>* factory, uint32_t capacity, int32_t maximum)
        : m_capacity(capacity), m_count(0), m_factory(factory), m_items(nullptr), m_maximum(maximum) {
        if (capacity > 0) {
            try {
                m_items = new T*[capacity];
            } catch (...) {
                if (m_factory != nullptr) {
                    m_factory->dispose();
                }
                throw;
            }
        }
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Deletes every waiting object, then disposes the factory.
    virtual ~Pool() {
        for (int32_t i = 0; i < m_count; ++i) {
            delete m_items[i];
        }
        delete[] m_items;
        if (m_factory != nullptr) {
            m_factory->dispose();
        }
    }

    // The object on top of the stack, else a new one from the factory (null without a factory).
    virtual T* acquire() {
        if (m_count > 0) {
            --m_count;
            return m_items[m_count];
        }
        return m_factory != nullptr ? m_factory->create() : nullptr;
    }

    // Hands an object back; the pool owns it from now on. Never fails: when it cannot keep the object it
    // deletes it. A null object is ignored.
    virtual void release(T* object) {
        if (object == nullptr) {
            return;
        }
        if (static_cast<uint32_t>(m_count) >= m_capacity) {
            if (m_count >= m_maximum) {
                // Full: drop the object and the upper half of the waiting ones.
                delete object;
                int32_t keep = m_maximum > 0 ? m_maximum / 2 : 0;
                for (int32_t i = keep; i < m_count; ++i) {
                    delete m_items[i];
                }
                m_count = keep;
                return;
            }
            if (!grow()) {
                delete object;  // no memory to keep it
                return;
            }
        }
        m_items[m_count] = object;
        ++m_count;
    }

    virtual void recycle(T* object) { release(object); }

    int32_t getCount() const { return m_count; }
    uint32_t getCapacity() const { return m_capacity; }
    int32_t getMaximum() const { return m_maximum; }

private:
    // capacity becomes min(maximum, 2 * capacity) (at least one slot more); false when out of memory.
    bool grow() {
        uint64_t capacity = static_cast<uint64_t>(m_capacity) * 2;
        if (capacity > static_cast<uint64_t>(m_maximum)) {
            capacity = static_cast<uint64_t>(m_maximum);
        }
        if (capacity <= static_cast<uint64_t>(m_count)) {
            capacity = static_cast<uint64_t>(m_count) + 1;
        }
        T** items = new (std::nothrow) T*[static_cast<size_t>(capacity)];
        if (items == nullptr) {
            return false;
        }
        for (int32_t i = 0; i < m_count; ++i) {
            items[i] = m_items[i];
        }
        delete[] m_items;
        m_items = items;
        m_capacity = static_cast<uint32_t>(capacity);
        return true;
    }

    uint32_t m_capacity;
    int32_t m_count;
    Factory<T>* m_factory;
    T** m_items;
    int32_t m_maximum;
};

}  // namespace util
