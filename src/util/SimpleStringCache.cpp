/*
 * Keeps two maps in step, text to id and id to entry, plus a list of ids whose record has not
 * ended yet. A record asks findUsable, calls addPending when no id fits, and confirm or rollback
 * later settles what it added. Two records may define one text before either is settled: it then
 * holds two ids and the text map names the newer, so removing an id must first check that the text
 * still maps to it.
 */
#include "util/SimpleStringCache.h"

#include "util/AutoLock.h"

namespace util {

// The pool is the first member, so it exists before the lock and maps built on it and outlives
// them.
SimpleStringCache::SimpleStringCache(apr_pool_t* parent)
    : m_pool(parent, kPoolName),
      m_lock(m_pool.get(), "SimpleStringCache"),
      m_byText(m_pool.get(), "SimpleStringCache_byText"),
      m_byId(m_pool.get(), "SimpleStringCache_byId"),
      m_pending(4),
      m_nextId(0) {}

SimpleStringCache::~SimpleStringCache() {
    AutoLock<Mutex> lock(&m_lock);
    m_byText.clear();
    m_byId.clear();
    m_pending.clear();
}

SimpleStringCache::Id SimpleStringCache::getId(const char* text) const {
    if (text == nullptr) {
        return kNoId;
    }
    AutoLock<Mutex> lock(&m_lock);
    Id id = kNoId;
    return m_byText.get(String(text), id) ? id : kNoId;
}

SimpleStringCache::Id SimpleStringCache::addString(const char* text) {
    if (text == nullptr) {
        return kNoId;
    }
    AutoLock<Mutex> lock(&m_lock);
    Id id = kNoId;
    if (m_byText.get(String(text), id)) {
        return id;
    }
    return assign(text, nullptr);
}

void SimpleStringCache::clear() {
    AutoLock<Mutex> lock(&m_lock);
    m_byText.clear();
    m_byId.clear();
    m_pending.clear();
}

uint32_t SimpleStringCache::size() const {
    AutoLock<Mutex> lock(&m_lock);
    return m_byId.size();
}

SimpleStringCache::Id SimpleStringCache::findUsable(const char* text, const void* owner,
                                                    bool& pendingForOwner) const {
    AutoLock<Mutex> lock(&m_lock);
    pendingForOwner = false;
    for (int i = 0; i < m_pending.size(); ++i) {
        if (m_pending[i].m_owner == owner) {
            pendingForOwner = true;
            break;
        }
    }
    Id id = kNoId;
    if (text == nullptr || !m_byText.get(String(text), id)) {
        return kNoId;
    }
    Entry entry;
    if (!m_byId.get(id, entry)) {
        return kNoId;
    }
    // An id pending for another record counts as none, so the caller defines the text again under
    // an id of its own.
    return entry.m_owner == nullptr || entry.m_owner == owner ? id : kNoId;
}

SimpleStringCache::Id SimpleStringCache::addPending(const char* text, const void* owner) {
    AutoLock<Mutex> lock(&m_lock);
    Pending pending;
    pending.m_owner = owner;
    // Stays kNoId should assign raise; settle then drops the list entry and touches no map.
    pending.m_id = kNoId;
    // The list entry first: when it cannot be made, nothing was assigned.
    m_pending.add(pending);
    const Id id = assign(text, owner);
    m_pending[m_pending.size() - 1].m_id = id;
    return id;
}

void SimpleStringCache::confirm(const void* owner) {
    settle(owner, false);
}

void SimpleStringCache::rollback(const void* owner) {
    settle(owner, true);
}

SimpleStringCache::Id SimpleStringCache::assign(const char* text, const void* owner) {
    const Id id = m_nextId;
    Entry old;
    if (m_byId.get(id, old)) {
        // The ids wrapped: the old text loses its id and is defined again on its next use.
        Id mapped = kNoId;
        // The text may have moved on to a newer id, and that mapping must survive.
        if (m_byText.get(old.m_text, mapped) && mapped == id) {
            m_byText.remove(old.m_text);
        }
    }
    Entry entry;
    entry.m_text = String(text);
    entry.m_owner = owner;
    m_byId.put(id, entry);
    m_byText.put(entry.m_text, id);
    // After 32767 comes 0, so the ids stay clear of kNoId (-1).
    m_nextId = static_cast<Id>(id == INT16_MAX ? 0 : id + 1);
    return id;
}

void SimpleStringCache::settle(const void* owner, bool rollBack) {
    AutoLock<Mutex> lock(&m_lock);
    // Runs from the end because removeAt shifts the later entries down; a forward loop would skip
    // the one after each removal.
    for (int i = m_pending.size() - 1; i >= 0; --i) {
        const Pending pending = m_pending[i];
        if (pending.m_owner != owner) {
            continue;
        }
        m_pending.removeAt(i);
        Entry entry;
        // The id may have been cleared or reused by a later text meanwhile: only this owner's entry counts.
        if (pending.m_id == kNoId || !m_byId.get(pending.m_id, entry) || entry.m_owner != owner) {
            continue;
        }
        if (rollBack) {
            m_byId.remove(pending.m_id);
            Id mapped = kNoId;
            // With ids 5 and 8 for one text, rolling back 5 leaves the text mapped to 8.
            if (m_byText.get(entry.m_text, mapped) && mapped == pending.m_id) {
                m_byText.remove(entry.m_text);
            }
        } else {
            entry.m_owner = nullptr;
            m_byId.put(pending.m_id, entry);
        }
    }
}

}  // namespace util
