#pragma once

#include <apr_hash.h>
#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <memory>

#include "agent/DebugFlags.h"
#include "technology/shared/LoadedClasses.h"
#include "util/HashMap.h"

namespace technology {
namespace shared {
class ClassInfo;
}
namespace java {
namespace jvmti {

class JvmtiContext;

// The loaded-class registry of the JVMTI agent. It finds class loader ids and class records through JVMTI
// object tags (layout in JvmtiObjectTag.h): a class loader's tag carries its id (from 1; the bootstrap
// loader, a null object, is 0), a class's tag carries a class id (from 1) that is also the key of a map from
// tag to record, so that the ObjectFree event of a class finds its record without a name. The tags also find
// a class loader object again by its id (hot sensor placement).
//
// Every operation takes the registry's "LoadedClassesMutex" itself (re-entrant; callers that need several
// steps to see one state hold it across them), except getClassLoaderForId, which must be called WITHOUT it:
// GetObjectsWithTags may deliver or wait for ObjectFree events, and the ObjectFree handler takes the registry
// lock. The tag map has its own "HashMapMutex" for single look-ups, insertions and removals.
//
// The registry writes only the id and flag bits of a tag and keeps the second field (which is not the
// registry's; the heap dumps tag in a JVMTI environment of their own); callers that set a tag the registry
// handed out merge it the same way (mergeRegistryTag).
//
// JVMTI failures are logged (once, or each time, as each operation says) through the agent's log and give
// the neutral result; only getClassLoaderForId throws.
class JvmtiLoadedClasses : public shared::LoadedClasses {
public:
    static constexpr const char* kTagMapPoolName = "JvmtiLoadedClasses_tagMap";

    // The loader type of this registry: dropping a record also drops its class tag from the tag map.
    class ClassLoader : public shared::LoadedClasses::ClassLoader {
    public:
        ClassLoader(apr_pool_t* pool, JvmtiLoadedClasses* registry);
        void removeClass(shared::ClassInfo* record) override;

    private:
        JvmtiLoadedClasses* m_registry;
    };

    // The registry of the agent (log, debug flags, string cache) with the JVMTI environment of context (read
    // at each call, so it may be set after construction); neither is owned. Empty, tags from id 1.
    JvmtiLoadedClasses(agent::BaseAgent* agent, JvmtiContext* context);

    // ---- virtual operations of the base registry

    ClassLoader* addClassLoader(int32_t id) override;
    ~JvmtiLoadedClasses() override;
    // The base clearing, and the tag map emptied; the next loader and class ids start at 1 again. Tags
    // already set on objects in the VM stay.
    void clear() override;

    // ---- tags

    // The id of a class loader object: 0 for null (the bootstrap loader); its tag's id when it carries the
    // class loader flag; else the next loader id, which is written into its tag. 0 when GetTag (logged once)
    // or SetTag (logged each time) fails.
    int32_t classLoaderToId(jobject loader);
    // The record's class tag: the one it has, or the next class id with the class flag, which is stored in
    // the record and filed in the tag map. Call it after the record was added to the registry; the caller
    // sets the tag on the class object (merged with the object's current tag).
    int64_t registerClass(shared::ClassInfo* record);
    // The class loader object whose tag carries the id (a local reference), or null when no object or more
    // than one carries it, or the id is not a loader id (1 to 2^31 - 1). A failed GetObjectsWithTags is
    // logged and thrown as JvmtiError. Call it without the registry lock.
    jobject getClassLoaderForId(int32_t id);
    // The record of a class object, found by its loader's tag and its signature; null for array and
    // primitive classes, classes of a loader the registry has not tagged, and on JVMTI failures (each logged
    // once).
    shared::ClassInfo* getClassInfo(jclass clazz);
    // The record filed under a class tag, or null (also for tags without the class flag).
    shared::ClassInfo* getClassInfoByTag(int64_t tag);
    // The end of a tagged object (ObjectFree): the record of a class tag, taken out of the registry and
    // handed to the caller, who sends its unload notice and then releases and deletes it; null for class
    // loader tags (logged only: a loader's entry goes with its last class), unknown tags and the untracked
    // class tag. For the untracked class tag (isUntrackedClassTag) the caller sends the untracked-unload
    // notice; like the unload notice, it goes out after the registry lock was released.
    shared::ClassInfo* removeClass(int64_t tag);
    // The tag of classes that have no record: class flag, id 0.
    int64_t getUntrackedClassTag() const;
    static bool isUntrackedClassTag(int64_t tag);

protected:
    // The ids the next new class loader and the next new class get (cut to 31 bits; 0 becomes 1), for a
    // start near the end of the id range.
    void setNextIds(int32_t loaderId, int32_t classId);

private:
    using TagMap = util::HashMap<long long, shared::ClassInfo*, &apr_hashfunc_default>;

    // The debug flag is set and the log takes debug lines.
    bool isDebug(agent::DebugFlag agent::DebugFlags::*flag) const;
    util::Log* log() const;

    JvmtiContext* m_context;
    // Under the registry lock.
    int64_t m_nextLoaderTag;
    int64_t m_nextClassTag;
    std::unique_ptr<TagMap> m_tags;
};

}  // namespace jvmti
}  // namespace java
}  // namespace technology
