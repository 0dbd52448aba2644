#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/ArrayList.h"
#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {

// Gives each distinct text a 16-bit id, so that a text repeated in event after event (interface, disk and
// process names) is sent in full once and then only as its id. Ids run 0 to 32767 and then wrap; the text
// that had the id is forgotten and defined again on its next use.
//
// An id may be pending: assigned for a record that has not been committed yet (addPending, owner = that
// record). Only the owner's record may use a pending id; confirm makes it an id like any other once the
// record is on its way, rollback forgets it when the record is discarded, so the Collector never sees an id
// that no record it received defined.
//
// One re-entrant "SimpleStringCache" mutex guards the maps, the pending list and the next id; every operation
// holds it for its whole duration.
class SimpleStringCache {
public:
    typedef int16_t Id;
    static constexpr Id kNoId = -1;
    static constexpr const char* kPoolName = "SimpleStringCache_pool";

    // The pool is a child of parent.
    explicit SimpleStringCache(apr_pool_t* parent);
    virtual ~SimpleStringCache();
    SimpleStringCache(const SimpleStringCache&) = delete;
    SimpleStringCache& operator=(const SimpleStringCache&) = delete;

    // The text's id (confirmed or pending), or kNoId.
    Id getId(const char* text) const;
    // The text's id when it has one; otherwise a new confirmed id.
    Id addString(const char* text);
    // Forgets every text; the next id goes on (it is not reset).
    void clear();
    // Number of texts with an id.
    uint32_t size() const;

protected:
    // The id a record of owner may send as a reference: a confirmed id, or one pending for owner; kNoId
    // otherwise. Sets pendingForOwner when owner has pending ids already.
    Id findUsable(const char* text, const void* owner, bool& pendingForOwner) const;
    // A new id for text, pending for owner.
    Id addPending(const char* text, const void* owner);
    // The ids pending for owner become confirmed / are forgotten.
    void confirm(const void* owner);
    void rollback(const void* owner);

    Mutex& getMutex() const { return m_lock; }

private:
    struct Entry {
        String m_text;
        // The record whose commit confirms the id; null once confirmed.
        const void* m_owner = nullptr;
    };
    struct Pending {
        const void* m_owner;
        Id m_id;
    };

    // Assigns the next id to text (forgetting a text that held it), with the given owner.
    Id assign(const char* text, const void* owner);
    // Drops the pending entries of owner from the list, forgetting their ids when rollBack.
    void settle(const void* owner, bool rollBack);

    AprPool m_pool;
    mutable Mutex m_lock;
    HashMap<String, Id> m_byText;
    HashMap<Id, Entry> m_byId;
    ArrayList<Pending> m_pending;
    Id m_nextId;
};

}  // namespace util
