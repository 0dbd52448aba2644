#include "technology/java/jvmpi/JvmpiLoadedClasses.h"

#include <exception>
#include <memory>
#include <vector>

#include "agent/BaseAgent.h"
#include "technology/java/ClassUnloadNotifier.h"
#include "technology/shared/ClassInfo.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmpi {

namespace {

// Releases a record that left the registry through the agent's string cache and deletes it.
struct RecordReleaser {
    agent::BaseAgent* agent;
    void operator()(technology::shared::ClassInfo* record) const {
        record->release(agent);
        delete record;
    }
};

using DetachedRecord = std::unique_ptr<technology::shared::ClassInfo, RecordReleaser>;

}  // namespace

JvmpiLoadedClasses::JvmpiLoadedClasses(agent::BaseAgent* agent) : LoadedClasses(agent), m_notifier(nullptr) {}

JvmpiLoadedClasses::~JvmpiLoadedClasses() = default;

int32_t JvmpiLoadedClasses::incrementCollisionCount(const char* name) {
    AutoLock lock(this);
    ClassLoader* first = getClassLoader(0);
    technology::shared::ClassInfo* record = first != nullptr ? first->findClass(name) : nullptr;
    if (record == nullptr) {
        return 0;
    }
    const int64_t count = record->getTag() + 1;
    record->setTag(count);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(count)));
}

void JvmpiLoadedClasses::removeClass(const char* name) {
    if (name == nullptr) {
        return;
    }
    agent::BaseAgent* owner = getAgent();
    util::Log* log = owner != nullptr ? owner->getLog() : nullptr;
    std::vector<DetachedRecord> removed;
    bool untracked = false;
    {
        AutoLock lock(this);
        ClassLoader* first = getClassLoader(0);
        if (first == nullptr) {
            return;
        }
        technology::shared::ClassInfo* record = first->findClass(name);
        if (record == nullptr) {
            untracked = true;
        } else if (record->getTag() > 0) {
            record->setTag(record->getTag() - 1);
            util::Log::logTo(
                log, util::Log::kFiner,
                "JvmpiLoadedClasses::removeClass() ... Decrementing collision count for Class %s", name);
            return;
        } else {
            for (int32_t id = 0;; ++id) {
                ClassLoader* loader = getClassLoader(id);
                if (loader == nullptr) {
                    break;
                }
                // Room first, so that a detached record always has its owner.
                removed.reserve(removed.size() + 1);
                technology::shared::ClassInfo* detached = detachClass(loader, name);
                if (detached == nullptr) {
                    break;
                }
                removed.emplace_back(detached, RecordReleaser{owner});
                util::Log::logTo(
                    log, util::Log::kFiner,
                    "JvmpiLoadedClasses::removeClass() ... Unloading Class %s with (fake) classLoaderId %d",
                    name, id);
                if (loader->getClassCount() == 0) {
                    removeClassLoader(id);
                }
            }
        }
    }
    // The notices leave without the registry's lock: the instrumentation client takes its socket lock.
    ClassUnloadNotifier* notifier = m_notifier.load(std::memory_order_acquire);
    if (notifier == nullptr) {
        return;
    }
    try {
        if (untracked) {
            notifier->notifyUntrackedClassUnload();
        }
        for (const DetachedRecord& record : removed) {
            notifier->unloadClass(record.get());
        }
    } catch (const std::exception& e) {
        util::Log::logTo(log, util::Log::kWarning, "JvmpiLoadedClasses::removeClass() ... %s", e.what());
    }
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
