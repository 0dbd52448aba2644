#pragma once

#include "util/ArrayList.h"

namespace util {

// The device paths that the collector looks at for the physical-disk group, in this order: "/dev/hda" to
// "/dev/hdh", then "/dev/sda" to "/dev/sdf". One list per process.
class PhysicalDiskNames : public ArrayList<const char*> {
public:
    PhysicalDiskNames();

    static const PhysicalDiskNames& instance();
};

}  // namespace util
