#pragma once

#include <atomic>
#include <cstdint>

#include "technology/shared/LoadedClasses.h"

namespace technology {
namespace java {

class ClassUnloadNotifier;

namespace jvmpi {

// The loaded-class registry of the JVMPI agent. JVMPI names no class loaders, so the definitions of one class
// name are told apart by fake class loader ids 0, 1, 2, ...: the record filed under id 0 counts in its tag
// how many further definitions of its name are loaded (its collision count), and a class unload of the name
// takes one definition away; the records go when the last definition unloads.
class JvmpiLoadedClasses : public technology::shared::LoadedClasses {
public:
    // The agent is not owned.
    explicit JvmpiLoadedClasses(agent::BaseAgent* agent);
    ~JvmpiLoadedClasses() override;

    // Where unloads are reported (not owned; null reports nothing). Set once the instrumentation client
    // exists.
    void setUnloadNotifier(ClassUnloadNotifier* notifier) {
        m_notifier.store(notifier, std::memory_order_release);
    }

    // Called when a definition of the class is about to be transformed: the fake class loader id to file its
    // record under: 0 when loader 0 holds no record of the name, else the record's collision count after
    // adding 1 (its low 32 bits).
    int32_t incrementCollisionCount(const char* name);

    // A class of that name unloaded. Without loader 0 nothing happens; without a record of the name in loader
    // 0 the notifier hears of an untracked unload; while the collision count is above 0 it drops by 1;
    // otherwise the records of the name in loaders 0, 1, 2, ... (up to the first loader without one) leave
    // the registry, each loader left empty goes, and the notifier hears of each record. The notices go out
    // after the registry's lock is released: call it without holding that lock.
    void removeClass(const char* name);

private:
    std::atomic<ClassUnloadNotifier*> m_notifier;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
