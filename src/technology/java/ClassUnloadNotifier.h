#pragma once

#include <cstdint>

namespace technology {
namespace shared {
class ClassInfo;
}

namespace java {

// Where the loaded-class registries of the virtual machine interfaces report unloaded classes: the Java
// instrumentation client, which tells the Collector. The registries call it without holding their own lock
// (the client takes its channel's socket lock, which comes before the registry's lock).
class ClassUnloadNotifier {
public:
    virtual ~ClassUnloadNotifier() = default;
    // A tracked class unloaded (the unload request with the record's name, loader id and class key).
    virtual int32_t unloadClass(const technology::shared::ClassInfo* info) = 0;
    // A class that the registry does not track unloaded.
    virtual int32_t notifyUntrackedClassUnload() = 0;
};

}  // namespace java
}  // namespace technology
