#pragma once

// A small VM for the heap dump translation without a virtual machine: its classes as JVMTI has them (a fake
// JVMTI environment and the class table the dump builds from it) and its heap as the VM's own dumper would
// write it. The translation's tests and its fuzz target share it.

#include <jni.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/FakeJni.h"
#include "support/FakeJvmti.h"
#include "support/HprofFileBuilder.h"
#include "technology/java/jvmti/heap/ClassHistogram.h"
#include "technology/java/jvmti/heap/HeapClassTable.h"
#include "technology/java/jvmti/heap/HprofTranslation.h"

namespace testsupport {

// The loaded classes: java.lang.Object, java.lang.String (value, coder, hash), com.example.Base (two static
// and two instance fields, loaded by a class loader), com.example.Sub (one field more), byte[], Object[] and
// the loader's class. The file has one class more, com.example.Late, loaded after the list was taken.
class SmallHeapVm {
public:
    // The ids of the file: names, classes and objects.
    enum : uint64_t {
        kNameObject = 1,
        kNameString,
        kNameBase,
        kNameSub,
        kNameBytes,
        kNameObjects,
        kNameLate,
        kNameValue,
        kNameCoder,
        kNameBaseField,
        kNameLink,
        kNameSubField,
        kNameResolved,
        kNameStaticRef,
        kNameHash,
        kNameCount,
        kNameLoader,
        kObject = 0x100,
        kString,
        kBase,
        kSub,
        kBytes,
        kObjects,
        kLate,
        kLoaderClass,
        kReferenceClass,
        kPhantomClass,
        kSubInstance = 0x200,
        kLatin,
        kWide,
        kLost,
        kLong,
        kThread,
        kLoader = 0x500,
        kLatinBytes = 0x300,
        kWideBytes,
        kLongBytes,
        kLateInstance = 0x400,
        kArray,
        kResolved,
        kForeignGlobal = 0xdead0,
        kNameReference = 0x700,
        kNamePhantom,
        kNameReferent,
        kNameQueue,
        // The PhantomReferences of the loaded classes, and the one of a class that unloaded (its global
        // reference's address).
        kPhantoms = 0x600,
        kGoneClassReference = 0x7700,
    };

    SmallHeapVm();
    ~SmallHeapVm();
    SmallHeapVm(const SmallHeapVm&) = delete;
    SmallHeapVm& operator=(const SmallHeapVm&) = delete;

    // The VM's heap dump file, with ids of idSize bytes: the classes and their names, the loader, two
    // instances of Sub, strings (Latin-1, UTF-16, one whose value the file lacks, and one of longString
    // characters), an instance of Late, two object arrays (one the resolved references of Base's constant
    // pool), then the dump's own global references and the program's roots.
    //
    // Tied through referents, the dump held the classes weakly: the file has a PhantomReference of each loaded
    // class (and of one more class, which unloaded: its referent is null), which the dump's global references
    // name instead of the classes, and no global reference to the loader.
    HprofFileBuilder dumpFile(int idSize = 8, uint32_t longString = 70000, bool tiedThroughReferents = false) const;
    // The inputs of a dump that held the classes weakly (for dumpFile tied through referents).
    technology::java::jvmti::heap::HprofTranslation::Inputs referentInputs() const;

    FakeJvmti m_fake;
    std::unique_ptr<FakeJni> m_jni;
    std::vector<jclass> m_classes;
    std::unique_ptr<technology::java::jvmti::heap::HeapClassTable> m_table;
    // What the dump knew before the VM wrote the file: the global references of the classes and loaders.
    // The reader, client, class table, log and histogram are the caller's to set.
    technology::java::jvmti::heap::HprofTranslation::Inputs m_inputs;
    uint64_t m_loaderHandle = 0;
    // The VM's class histogram: two Sub and four String instances.
    technology::java::jvmti::heap::ClassHistogram m_histogram;
};

}  // namespace testsupport
