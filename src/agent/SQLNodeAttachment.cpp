/*
 * Collects one statement and two text lists, then serialises them into a write buffer. The add and
 * set calls fill the object, write() sends what has been gathered, and reset() empties it for the
 * next use while keeping the allocations. A list is created by the first add, so a missing list
 * and an empty one both count as size zero.
 */
#include "agent/SQLNodeAttachment.h"

#include <cstring>

#include "agent/AttachmentText.h"
#include "util/Exceptions.h"

namespace agent {

namespace {

void addTo(std::unique_ptr<util::ArrayList<util::String>>& list, const char* text) {
    if (list == nullptr) {
        list.reset(new util::ArrayList<util::String>(16));
    }
    // A null text becomes an empty entry instead of being skipped, so the two lists stay aligned
    // by index.
    list->add(util::String(text != nullptr ? text : ""));
}

int32_t sizeOf(const std::unique_ptr<util::ArrayList<util::String>>& list) {
    return list != nullptr ? list->size() : 0;
}

}  // namespace

SQLNodeAttachment::SQLNodeAttachment() : m_statementBuffer(new char[kStatementCapacity + 1]), m_value(-1) {
    m_statementBuffer[0] = '\0';
    m_statement = util::TextRef(m_statementBuffer.get(), 0, 0);
}

void SQLNodeAttachment::setStatement(const char* bytes, int32_t length, int16_t ccsid) {
    int32_t kept = bytes != nullptr && length > 0 ? length : 0;
    if (kept > kStatementCapacity) {
        kept = kStatementCapacity;
    }
    if (kept > 0) {
        memcpy(m_statementBuffer.get(), bytes, static_cast<size_t>(kept));
    }
    // The buffer has one spare byte for this: 40000 bytes are cut to 32768 and the terminator goes
    // to index 32768.
    m_statementBuffer[kept] = '\0';
    m_statement = util::TextRef(m_statementBuffer.get(), kept, ccsid);
}

void SQLNodeAttachment::addFirst(const char* text) {
    addTo(m_first, text);
}

void SQLNodeAttachment::addSecond(const char* text) {
    addTo(m_second, text);
}

void SQLNodeAttachment::write(communication::WriteBuffer& buffer) {
    const int32_t firstCount = sizeOf(m_first);
    const int32_t n = sizeOf(m_second);
    // A longer first list passes, but only its first n entries are written.
    if (firstCount > 0 && firstCount < n) {
        throw util::OutOfRangeException();
    }
    buffer.putInt(m_value);
    buffer.putInt(0);
    buffer.putString(&m_statement);
    if (firstCount > 0) {
        buffer.putInt(n);
        for (int32_t i = 0; i < n; ++i) {
            putUTF8Text(buffer, &m_first->get(i));
            putUTF8Text(buffer, &m_second->get(i));
        }
    } else {
        // The negative count tells a reader that single texts follow, not pairs.
        buffer.putInt(-n);
        for (int32_t i = 0; i < n; ++i) {
            putUTF8Text(buffer, &m_second->get(i));
        }
    }
}

void SQLNodeAttachment::reset() {
    m_value = -1;
    if (m_first != nullptr) {
        m_first->clear();
    }
    if (m_second != nullptr) {
        m_second->clear();
    }
    m_statementBuffer[0] = '\0';
    m_statement = util::TextRef(m_statementBuffer.get(), 0, 0);
}

}  // namespace agent
