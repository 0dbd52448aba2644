#pragma once

#include <stdint.h>

#include <type_traits>

#include "util/Exceptions.h"

namespace util {

// Doubly linked list of values between two sentinel nodes, in insertion order. The list owns copies of what
// is added; a list of pointers owns only the pointers, and a null pointer is never added. Not locked: owners
// guard shared lists.
template <typename T>
class TypedLinkedList {
public:
    class Node {
    public:
        Node() : m_next(nullptr), m_prev(nullptr), m_value() {}
        explicit Node(const T& value) : m_next(nullptr), m_prev(nullptr), m_value(value) {}
        virtual ~Node() = default;

        Node* m_next;
        Node* m_prev;
        T m_value;
    };

    template <typename V, typename N>
    class BasicIterator {
    public:
        explicit BasicIterator(N* node) : m_node(node) {}
        V& operator*() const { return m_node->m_value; }
        V* operator->() const { return &m_node->m_value; }
        BasicIterator& operator++() {
            m_node = m_node->m_next;
            return *this;
        }
        BasicIterator& operator--() {
            m_node = m_node->m_prev;
            return *this;
        }
        bool operator==(const BasicIterator& other) const { return m_node == other.m_node; }
        bool operator!=(const BasicIterator& other) const { return m_node != other.m_node; }
        N* node() const { return m_node; }

    private:
        N* m_node;
    };
    using Iterator = BasicIterator<T, Node>;
    using ConstIterator = BasicIterator<const T, const Node>;

    TypedLinkedList() : m_count(0), m_head(new Node()), m_tail(nullptr) {
        try {
            m_tail = new Node();
        } catch (...) {
            delete m_head;
            throw;
        }
        m_head->m_next = m_tail;
        m_tail->m_prev = m_head;
    }

    // Copies every element in order.
    TypedLinkedList(const TypedLinkedList& other) : TypedLinkedList() {
        for (const Node* node = other.m_head->m_next; node != other.m_tail; node = node->m_next) {
            linkBefore(m_tail, new Node(node->m_value));
        }
    }

    // When a copy throws the list is unchanged.
    TypedLinkedList& operator=(const TypedLinkedList& other) {
        if (this != &other) {
            TypedLinkedList copy(other);
            swap(copy);
        }
        return *this;
    }

    // Deletes every node in order, then both sentinels.
    virtual ~TypedLinkedList() {
        clear();
        delete m_head;
        delete m_tail;
    }

    // Appends a copy of value at the end; a null pointer is ignored.
    virtual void add(const T& value) {
        if (isNull(value)) {
            return;
        }
        linkBefore(m_tail, new Node(value));
    }

    // Removes the first element equal to value; false when there is none.
    bool remove(const T& value) {
        for (Node* node = m_head->m_next; node != m_tail; node = node->m_next) {
            if (node->m_value == value) {
                unlink(node);
                return true;
            }
        }
        return false;
    }

    // Removes the element at position; returns the position of the element behind it.
    Iterator erase(Iterator position) {
        Node* node = position.node();
        if (node == m_head || node == m_tail || node == nullptr) {
            throw OutOfRangeException();
        }
        Node* next = node->m_next;
        unlink(node);
        return Iterator(next);
    }

    // The element at index; an index below 0 or not below the size throws "Out of range".
    T& get(int index) { return nodeAt(index)->m_value; }
    const T& get(int index) const { return nodeAt(index)->m_value; }

    int size() const { return static_cast<int>(m_count); }
    bool isEmpty() const { return m_count == 0; }

    // Deletes every element in order.
    void clear() {
        Node* node = m_head->m_next;
        while (node != m_tail) {
            Node* next = node->m_next;
            delete node;
            node = next;
        }
        m_head->m_next = m_tail;
        m_tail->m_prev = m_head;
        m_count = 0;
    }

    void swap(TypedLinkedList& other) noexcept {
        uint32_t count = m_count;
        m_count = other.m_count;
        other.m_count = count;
        Node* head = m_head;
        m_head = other.m_head;
        other.m_head = head;
        Node* tail = m_tail;
        m_tail = other.m_tail;
        other.m_tail = tail;
    }

    // Iteration from the first element to the tail sentinel.
    Iterator begin() { return Iterator(m_head->m_next); }
    Iterator end() { return Iterator(m_tail); }
    ConstIterator begin() const { return ConstIterator(m_head->m_next); }
    ConstIterator end() const { return ConstIterator(m_tail); }

    // The sentinels: getHead()->m_next is the first element, getTail()->m_prev the last.
    Node* getHead() const { return m_head; }
    Node* getTail() const { return m_tail; }

protected:
    static bool isNull(const T& value) {
        if constexpr (std::is_pointer_v<T>) {
            return value == nullptr;
        } else {
            return false;
        }
    }

    // Links node in front of position (which may be the tail sentinel) and counts it.
    void linkBefore(Node* position, Node* node) noexcept {
        node->m_prev = position->m_prev;
        node->m_next = position;
        position->m_prev->m_next = node;
        position->m_prev = node;
        ++m_count;
    }

    void unlink(Node* node) noexcept {
        node->m_prev->m_next = node->m_next;
        node->m_next->m_prev = node->m_prev;
        delete node;
        --m_count;
    }

    Node* nodeAt(int index) const {
        if (index < 0 || static_cast<uint32_t>(index) >= m_count) {
            throw OutOfRangeException();
        }
        Node* node = m_head->m_next;
        for (int i = 0; i < index; ++i) {
            node = node->m_next;
        }
        return node;
    }

    uint32_t m_count;
    Node* m_head;
    Node* m_tail;
};

}  // namespace util
