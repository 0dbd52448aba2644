#pragma once

namespace util {

// Makes the objects of a util::Pool. dispose releases the factory itself (the pool calls it when it goes
// away).
template <typename T>
class Factory {
public:
    virtual T* create() = 0;
    virtual void dispose() = 0;
    virtual ~Factory() = default;
};

// Makes objects with their default constructor; dispose deletes the factory.
template <typename T>
class DefaultFactory : public Factory<T> {
public:
    T* create() override { return new T(); }
    void dispose() override { delete this; }
};

}  // namespace util
