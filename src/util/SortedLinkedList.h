#pragma once

#include "util/TypedLinkedList.h"

namespace util {

// Linked list kept in the order of Less: a new element goes in front of the first element it is less than, so
// equal elements keep the order in which they were added.
template <typename T, typename Less>
class SortedLinkedList : public TypedLinkedList<T> {
public:
    using Node = typename TypedLinkedList<T>::Node;

    SortedLinkedList() = default;
    explicit SortedLinkedList(const Less& less) : m_less(less) {}

    void add(const T& value) override {
        if (TypedLinkedList<T>::isNull(value)) {
            return;
        }
        Node* position = this->m_head->m_next;
        while (position != this->m_tail && !m_less(value, position->m_value)) {
            position = position->m_next;
        }
        this->linkBefore(position, new Node(value));
    }

private:
    Less m_less;
};

}  // namespace util
