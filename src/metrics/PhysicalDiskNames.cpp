#include "metrics/PhysicalDiskNames.h"

namespace util {

namespace {

const char* const kNames[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", "/dev/hde",
                              "/dev/hdf", "/dev/hdg", "/dev/hdh", "/dev/sda", "/dev/sdb",
                              "/dev/sdc", "/dev/sdd", "/dev/sde", "/dev/sdf"};

// Built when the library is loaded, destroyed when it is unloaded.
const PhysicalDiskNames g_physicalDiskNames;

}  // namespace

PhysicalDiskNames::PhysicalDiskNames() : ArrayList<const char*>(sizeof kNames / sizeof kNames[0]) {
    for (const char* name : kNames) {
        add(name);
    }
}

const PhysicalDiskNames& PhysicalDiskNames::instance() {
    return g_physicalDiskNames;
}

}  // namespace util
