#pragma once

#include <apr_pools.h>

#include "util/AutoLock.h"
#include "util/SimpleStringCache.h"

namespace util {

// Writes cached texts into records of a chained record writer T (agent::communication::EventBuffer): the
// first use of a text writes int16 -1, int16 its new id and the text as a UTF-8 frame (at most
// T::kMaxTextCharacters characters); every later use only int16 the id.
//
// A new id is pending until the record that defines it ends: the writer watches the record's chain
// (T::watch) and confirms the id when the record is committed or forgets it when the record is discarded,
// before the record is put on its way. Another record may reference the id only after that, so it follows
// the definition on the wire.
//
// A null text is written as the empty text.
//
// T provides putShort, putUTF8 (text, maximum characters), watch (observer; raises when it cannot watch) and
// the observer types ChainObserver and ChainPublisher.
template <typename T>
class SimpleStringCacheWriter : public SimpleStringCache, private T::ChainObserver {
public:
    explicit SimpleStringCacheWriter(apr_pool_t* parent) : SimpleStringCache(parent) {}
    ~SimpleStringCacheWriter() override = default;

    // Writes the cached-text field of text into the record of head. Raises what T raises (the record is
    // then reverted by its writer, which forgets the id this call may have assigned).
    void putString(T* head, const char* text) {
        if (text == nullptr) {
            text = "";
        }
        bool watched = false;
        Id id = findUsable(text, head, watched);
        if (id != kNoId) {
            head->putShort(id);
            return;
        }
        if (!watched) {
            head->watch(static_cast<typename T::ChainObserver*>(this));
        }
        id = addPending(text, head);
        head->putShort(kNoId);
        head->putShort(id);
        head->putUTF8(text, T::kMaxTextCharacters);
    }

private:
    void chainEnded(T* head, bool committed, typename T::ChainPublisher& publisher) override {
        AutoLock<Mutex> lock(&getMutex());
        if (committed) {
            confirm(head);
        } else {
            rollback(head);
        }
        publisher.publish();
    }
};

}  // namespace util
