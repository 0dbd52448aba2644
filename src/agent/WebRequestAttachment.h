#pragma once

#include <cstdint>

#include "agent/Attachment.h"
#include "util/ArrayList.h"
#include "util/KeyValuePair.h"
#include "util/Pool.h"
#include "util/String.h"

namespace agent {

// The base of the two web request attachments: pooled key/value pairs (a pool of 100 slots keeping at most
// 128 pairs) and the attachment's own list of pairs.
class WebRequestAttachment : public Attachment {
public:
    typedef util::KeyValuePair<util::String, util::String> Pair;
    typedef util::ArrayList<Pair*> PairList;

    static constexpr uint32_t kPoolCapacity = 100;
    static constexpr int32_t kPoolMaximum = 128;
    static constexpr uint32_t kListCapacity = 16;

    explicit WebRequestAttachment(bool lenientAscii);
    // Frees every pair of the lists (the pool frees its own).
    ~WebRequestAttachment() override;

    // A pair from the pool (a new one when it is empty) with key and value, appended to the attachment's list.
    virtual void addPair(const char* key, const char* value);
    // Gives every pair of list back to the pool and empties the list.
    void releasePairs(PairList& list);

    const PairList& getPairs() const { return m_pairs; }

protected:
    // A pooled pair holding key and value, appended to list.
    void addPairTo(PairList& list, const char* key, const char* value);
    void putText(communication::WriteBuffer& buffer, const util::String& text) const;
    // int32 n, then n x (key, int32 1, value); the texts in UTF-8 when utf8 is set, else as putText writes.
    void putPairList(communication::WriteBuffer& buffer, const PairList& list, bool utf8) const;
    // Frees every pair of list (the pool never sees them again) and empties it.
    static void deletePairs(PairList& list);
    bool isLenientAscii() const { return m_lenientAscii; }

    PairList m_pairs;

private:
    util::Pool<Pair> m_pairPool;
    bool m_lenientAscii;
};

// A web request at an entry point (type 0).
class WebRequestEntryAttachment : public WebRequestAttachment {
public:
    static constexpr int32_t kType = 0;

    explicit WebRequestEntryAttachment(bool lenientAscii);
    ~WebRequestEntryAttachment() override;

    int32_t getType() const override { return kType; }
    // byte 1, UTF-8 E3, int32 0, E6, int32 0, E1, E2 (a null UTF-8 text when empty), E4, byte E8, int32 E9,
    // int32 E10, the second list (int32 n, n x (key, int32 1, value)), int32 0, the base list (int32 m, m x
    // UTF-8 key and value), E7.
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;
    // A pair of the second list.
    void addSecondPair(const char* key, const char* value) { addPairTo(m_secondPairs, key, value); }

    util::String m_e1, m_e2, m_e3, m_e4, m_e5, m_e6, m_e7;
    util::String m_unwritten;
    uint8_t m_e8 = 1;
    int32_t m_e9 = -1;
    int32_t m_e10 = -1;
    int32_t m_further1 = -1;
    int32_t m_further2 = -1;
    bool m_furtherFlag = false;

private:
    PairList m_secondPairs;
};

// The answer of a web request at an exit point (type 1).
class WebRequestExitAttachment : public WebRequestAttachment {
public:
    static constexpr int32_t kType = 1;

    explicit WebRequestExitAttachment(bool lenientAscii);
    ~WebRequestExitAttachment() override;

    int32_t getType() const override { return kType; }
    // int32 X1, X2, X3; list X (int32 n, n x (key, int32 1, value)); list Y likewise in UTF-8; two null UTF-8
    // texts; the base list (int32 m, m x UTF-8 key and value).
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;
    void addXPair(const char* key, const char* value) { addPairTo(m_xPairs, key, value); }
    void addYPair(const char* key, const char* value) { addPairTo(m_yPairs, key, value); }

    int32_t m_x1 = 0;
    int32_t m_x2 = -1;
    int32_t m_x3 = -1;
    int32_t m_further1 = -1;

private:
    PairList m_xPairs;
    PairList m_yPairs;
};

}  // namespace agent
