#pragma once

namespace util {

// Two values of one type, first and second; a plain record copied member by member.
template <typename T>
class SymmetricPair {
public:
    SymmetricPair() : m_first(), m_second() {}
    SymmetricPair(const T& first, const T& second) : m_first(first), m_second(second) {}
    virtual ~SymmetricPair() = default;
    SymmetricPair(const SymmetricPair&) = default;
    SymmetricPair& operator=(const SymmetricPair&) = default;

    const T& getFirst() const { return m_first; }
    const T& getSecond() const { return m_second; }

    T m_first;
    T m_second;
};

}  // namespace util
