/*
 * Collects what one web request carries and writes it in a fixed field order to a WriteBuffer.
 * Callers set the public fields and add pairs; write then sends fields and lists, and reset puts
 * back the initial values. Pairs come from a pool held by the base: reset returns them for reuse,
 * while the destructors delete those still in a list. A pair sits in one list at a time, and that
 * list is responsible for giving it up.
 */
#include "agent/WebRequestAttachment.h"

#include "agent/AttachmentText.h"
#include "util/Factory.h"

namespace agent {

namespace {

// Writes the count, then key and value of each pair with nothing between them, unlike putPairList,
// which puts an int32 1 there.
void putUTF8Pairs(communication::WriteBuffer& buffer, const WebRequestAttachment::PairList& list) {
    buffer.putInt(list.size());
    for (const WebRequestAttachment::Pair* pair : list) {
        putUTF8Text(buffer, &pair->m_key);
        putUTF8Text(buffer, &pair->m_value);
    }
}

}  // namespace

// ---- base

WebRequestAttachment::WebRequestAttachment(bool lenientAscii)
    : m_pairs(kListCapacity),
      m_pairPool(new util::DefaultFactory<Pair>(), kPoolCapacity, kPoolMaximum),
      m_lenientAscii(lenientAscii) {}

WebRequestAttachment::~WebRequestAttachment() {
    deletePairs(m_pairs);
}

void WebRequestAttachment::deletePairs(PairList& list) {
    for (Pair* pair : list) {
        delete pair;
    }
    list.clear();
}

// Null key or value text is stored as an empty string. When the pool yields no pair, the entry is
// dropped without an error.
void WebRequestAttachment::addPairTo(PairList& list, const char* key, const char* value) {
    Pair* pair = m_pairPool.acquire();
    if (pair == nullptr) {
        return;
    }
    pair->m_key = util::String(key != nullptr ? key : "");
    pair->m_value = util::String(value != nullptr ? value : "");
    // Until add succeeds no list refers to the pair, so a throwing add must hand it back to the
    // pool or it would leak.
    try {
        list.add(pair);
    } catch (...) {
        m_pairPool.release(pair);
        throw;
    }
}

void WebRequestAttachment::addPair(const char* key, const char* value) {
    addPairTo(m_pairs, key, value);
}

void WebRequestAttachment::releasePairs(PairList& list) {
    for (Pair* pair : list) {
        m_pairPool.release(pair);
    }
    list.clear();
}

void WebRequestAttachment::putText(communication::WriteBuffer& buffer, const util::String& text) const {
    putAttachmentText(buffer, text, m_lenientAscii);
}

void WebRequestAttachment::putPairList(communication::WriteBuffer& buffer, const PairList& list,
                                       bool utf8) const {
    buffer.putInt(list.size());
    for (const Pair* pair : list) {
        // With utf8 set the lenient flag is switched off for this list, whatever the attachment
        // was created with.
        putAttachmentText(buffer, pair->m_key, m_lenientAscii && !utf8);
        buffer.putInt(1);
        putAttachmentText(buffer, pair->m_value, m_lenientAscii && !utf8);
    }
}

// ---- entry

WebRequestEntryAttachment::WebRequestEntryAttachment(bool lenientAscii)
    : WebRequestAttachment(lenientAscii), m_secondPairs(kListCapacity) {}

// The base destructor frees only m_pairs, so a list added by a derived class must be freed in its
// own destructor.
WebRequestEntryAttachment::~WebRequestEntryAttachment() {
    deletePairs(m_secondPairs);
}

void WebRequestEntryAttachment::write(communication::WriteBuffer& buffer) {
    buffer.put(1);
    putUTF8Text(buffer, &m_e3);
    buffer.putInt(0);
    putText(buffer, m_e6);
    buffer.putInt(0);
    putText(buffer, m_e1);
    // An empty E2 goes out as a null text, so the reader can tell it from a text of length 0.
    if (m_e2.length() == 0) {
        putUTF8Text(buffer, nullptr);
    } else {
        putText(buffer, m_e2);
    }
    putText(buffer, m_e4);
    buffer.put(m_e8);
    buffer.putInt(m_e9);
    buffer.putInt(m_e10);
    putPairList(buffer, m_secondPairs, false);
    buffer.putInt(0);
    putUTF8Pairs(buffer, m_pairs);
    putText(buffer, m_e7);
}

void WebRequestEntryAttachment::reset() {
    m_e1 = m_e2 = m_e3 = m_e4 = m_e5 = m_e6 = m_e7 = m_unwritten = util::String();
    m_e8 = 1;
    m_e9 = m_e10 = m_further1 = m_further2 = -1;
    m_furtherFlag = false;
    releasePairs(m_pairs);
    releasePairs(m_secondPairs);
}

// ---- exit

WebRequestExitAttachment::WebRequestExitAttachment(bool lenientAscii)
    : WebRequestAttachment(lenientAscii), m_xPairs(kListCapacity), m_yPairs(kListCapacity) {}

WebRequestExitAttachment::~WebRequestExitAttachment() {
    deletePairs(m_xPairs);
    deletePairs(m_yPairs);
}

void WebRequestExitAttachment::write(communication::WriteBuffer& buffer) {
    buffer.putInt(m_x1);
    buffer.putInt(m_x2);
    buffer.putInt(m_x3);
    putPairList(buffer, m_xPairs, false);
    putPairList(buffer, m_yPairs, true);
    putUTF8Text(buffer, nullptr);
    putUTF8Text(buffer, nullptr);
    putUTF8Pairs(buffer, m_pairs);
}

// X1 goes back to 0 and the others to -1, matching the member initializers, so a reused attachment
// looks like a new one.
void WebRequestExitAttachment::reset() {
    m_x1 = 0;
    m_x2 = m_x3 = m_further1 = -1;
    releasePairs(m_pairs);
    releasePairs(m_xPairs);
    releasePairs(m_yPairs);
}

}  // namespace agent
