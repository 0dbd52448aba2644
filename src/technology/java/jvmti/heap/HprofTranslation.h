#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "technology/java/jvmti/heap/HprofReader.h"
#include "technology/java/jvmti/heap/ObjectIdMap.h"
#include "technology/java/jvmti/heap/VmHeapDumper.h"

namespace util {
class Log;
}

namespace technology {
namespace shared {
namespace heap {
class MemDumpClient;
}
}  // namespace shared
namespace java {
namespace jvmti {
namespace heap {

class ClassHistogram;
class HeapClassTable;

// Translates the VM's own heap dump file into the records of a full heap dump, in their order: the object
// records in the file's order, each followed by its string value and primitive field values when asked for,
// then the roots and stack roots, then the references. The class records in between (the class loop, from
// JVMTI) are the caller's.
//
// The dump's ids: classes 1 to n in the order of the loaded-class list, then the class loaders as that list
// meets them, then the objects as the file has them. The file names classes, loaders and objects by their
// addresses; the dump ties the list's classes and loaders to them through global references it made before
// the VM wrote the file, which the file lists among its JNI roots with the references' own addresses (those
// roots are the dump's own and are not sent): to the class itself, or to a PhantomReference of the class
// whose referent the file gives (the dump's own objects, not sent either). Objects of a class that is not in
// the list (loaded after it was taken) get no record, and nothing that refers to them is sent. Field indices
// are JVMTI's (HeapClassTable), object sizes the VM's: for instances JVMTI's size of one the dumper makes
// (VmHeapDumper::instanceSize), else the VM's histogram's, for arrays from the array shapes JVMTI gave, from
// JVMTI for the objects the dump measured itself (the primitive types' classes).
// A class's references to the strings its constant pool resolved (in the file the pseudo field
// "<resolved_references>") are sent as constant pool references, with the index of the VM's resolved
// references array.
//
// It reads the file in a few passes (index, strings when asked, objects, roots, references) and never holds
// it in memory: besides the reader's buffer it keeps 12 bytes an object (ObjectIdMap), the classes, and
// 8 to 20 bytes a string when string values are asked for. A record that cannot be written ends the dump at
// once (sendFailed says which); the reasons of an abort are the full dump's.
class HprofTranslation {
public:
    // Abort reasons, as the full dump has them.
    static constexpr int32_t kAbortFailed = 1;
    static constexpr int32_t kAbortNoMemory = 2;
    static constexpr int32_t kAbortTooManyObjects = 3;
    // Objects between two memory checks of the index, and the memory that is to stay free.
    static constexpr int64_t kProbeInterval = 100000;
    static constexpr int64_t kMemoryReserve = 41943040;

    // Bytes of memory the process can still have, or -1 when unknown.
    using MemoryProbe = std::function<int64_t()>;

    struct Inputs {
        HprofReader* m_reader = nullptr;
        shared::heap::MemDumpClient* m_client = nullptr;
        // The loaded classes; their fields (setFields) must be known before sendObjects.
        HeapClassTable* m_classes = nullptr;
        util::Log* m_log = nullptr;
        const ClassHistogram* m_histogram = nullptr;
        VmHeapDumper* m_dumper = nullptr;
        // The global references made before the file was written: per loaded class its own and its
        // loader's (0 without one; then the loader the file gives the class), and objects the dump measured
        // with their sizes. A class whose reference is 0 is not in the dump.
        std::vector<uint64_t> m_classReferences;
        std::vector<uint64_t> m_loaderReferences;
        // Whether a class's reference is one to a java.lang.ref.PhantomReference of the class, made by the
        // dump and held by nothing else: the file's instance of it gives the class as its referent (none once
        // the class unloaded, which leaves it out, as does a class whose entry in the table has no class any
        // more), and is not sent.
        bool m_tiesThroughReferents = false;
        std::vector<std::pair<uint64_t, int64_t>> m_measured;
        bool m_sendStrings = false;
        bool m_sendPrimitiveFields = false;
        // The largest dump id the dump may give (classes and loaders included).
        int64_t m_objectLimit = 1073741823;
        MemoryProbe m_memoryProbe;
    };

    explicit HprofTranslation(Inputs inputs);
    ~HprofTranslation();
    HprofTranslation(const HprofTranslation&) = delete;
    HprofTranslation& operator=(const HprofTranslation&) = delete;

    // Reads the file once and numbers what it holds: 0, or the abort reason (logged).
    int32_t index();
    // After index: the object records the dump will send, and the dump id of a loaded class's loader (0).
    int64_t objectRecords() const { return m_objectRecords; }
    int64_t loaderIdOf(int32_t classIndex) const;
    // After index: whether a loaded class is in the file (tied to a class of it).
    bool isInFile(int32_t classIndex) const {
        return classIndex >= 0 && static_cast<size_t>(classIndex) < m_classFileClass.size() &&
               m_classFileClass[static_cast<size_t>(classIndex)] != kNoClass;
    }
    // After index: a loaded class's instances in the file and their bytes (for the class statistics).
    void classTotals(int32_t classIndex, int64_t& instances, int64_t& bytes) const;
    // The object records with their values; then the roots, stack roots and references. 0, or the abort
    // reason (logged; after a failed write sendFailed is true).
    int32_t sendObjects();
    int32_t sendReferences();
    bool sendFailed() const { return m_sendFailed; }
    int64_t referencesSent() const { return m_referencesSent; }

    // The reference kind and whether it is a stack root (with a thread), for a root tag of the file.
    static int rootKindOf(uint8_t tag, bool& stackRoot);

private:
    class IndexPass;
    class StringPass;
    class ObjectPass;
    class RootPass;
    class ReferencePass;

    struct Utf8 {
        uint64_t m_id;
        uint64_t m_offset;
        uint32_t m_bytes;
    };
    // A value of an instance dump that the dump sends: its place in the values, type and field index.
    struct PlannedField {
        uint32_t m_offset;
        uint8_t m_type;
        int32_t m_index;
    };
    struct FileClass {
        uint64_t m_id = 0;
        uint64_t m_nameId = 0;
        uint64_t m_super = 0;
        uint64_t m_loader = 0;
        uint64_t m_signers = 0;
        uint64_t m_protectionDomain = 0;
        bool m_dumped = false;
        // The loaded class it is (-1: none).
        int32_t m_classIndex = -1;
        // For an array class, the format's element type (kHprofObject for arrays of references); else 0.
        uint8_t m_arrayType = 0;
        std::vector<HprofField> m_fields;
        uint32_t m_instanceBytes = 0;
        int64_t m_instances = 0;
        int64_t m_arrayBytes = 0;
        int64_t m_instanceSize = 0;
        bool m_planned = false;
        std::vector<PlannedField> m_plan;
    };
    // A root of the file, kept from the index for the roots' records.
    struct Root {
        uint64_t m_object;
        uint32_t m_thread;
        uint8_t m_tag;
    };
    struct StringValue {
        uint64_t m_array;
        uint64_t m_offset;
        uint32_t m_length;
        uint8_t m_type;
    };

    static constexpr uint32_t kNoClass = 0xFFFFFFFFu;
    static constexpr size_t kKeptRoots = size_t{1} << 20;
    static constexpr size_t kMaxSuperclasses = 4096;
    // Sends the root of the file (one of the program's); false when the write failed.
    bool sendRoot(uint8_t tag, uint64_t object, uint32_t thread);

    // Calls visit with the file's class at fileClass and each of its superclasses, up to kMaxSuperclasses of
    // them, each once.
    template <typename Visit>
    void forEachClassUp(uint32_t fileClass, Visit&& visit);
    uint32_t fileClassOf(uint64_t classId);
    uint32_t findFileClass(uint64_t classId) const;
    // findFileClass through the last class looked up (instances of one class tend to come together).
    uint32_t cachedFileClass(uint64_t classId);
    // Whether the file's class at index is one of the loaded classes the dump numbers (its objects have dump
    // ids). A file that names an object twice, once with a class that is not, may still let a pass meet it.
    bool isTied(uint32_t index) const { return index != kNoClass && m_fileClasses[index].m_classIndex >= 0; }
    // For an object record of the file met in file order: its dump id (0 where the dump did not number it;
    // the holder cursor moves on) and the index of its class where the dump sends the object, else kNoClass.
    uint32_t sentObjectClass(uint64_t id, uint64_t classId, uint32_t& dumpId);
    std::string textOf(uint64_t nameId);
    void noteClassDump(const HprofClassDump& dump);
    // After the index pass: the loaded classes and loaders tied to the file, sizes, the numbering.
    int32_t tieClasses();
    // The referent of a PhantomReference instance of the file (0: none, or no such instance).
    uint64_t referentOf(uint64_t reference);
    void sizeClasses();
    int32_t number();
    int64_t sizeOfInstance(uint64_t id, const FileClass& klass) const;
    int64_t sizeOfArray(uint8_t type, uint32_t length) const;
    // The dump id of an object or class of the file (0: none).
    uint32_t dumpIdOf(uint64_t address);
    const std::vector<PlannedField>& planOf(uint32_t fileClass);
    int32_t staticFieldIndex(const FileClass& klass, const HprofStatic& field);
    bool enoughMemory(int64_t objects) const;
    // A write's status: false (and the dump is over) for a failure.
    bool sent(int status);
    void sendString(uint32_t id, const uint8_t* values);

    Inputs m_in;
    util::Log* m_log;
    std::vector<FileClass> m_fileClasses;
    std::unordered_map<uint64_t, uint32_t> m_fileClassIndex;
    // The last class looked up (instances of one class tend to come together).
    uint64_t m_lastClassId;
    uint32_t m_lastFileClass;
    std::vector<Utf8> m_utf8;
    std::unordered_map<uint64_t, std::string> m_texts;
    // Ids of the texts the passes look for.
    uint64_t m_stringNameId;
    uint64_t m_valueNameId;
    uint64_t m_coderNameId;
    uint64_t m_resolvedReferencesNameId;
    uint64_t m_primitiveArrayNameIds[12];
    uint64_t m_primitiveArrayClassIds[12];
    uint64_t m_classNameId;
    uint64_t m_stringClassId;
    uint64_t m_classClassId;
    // Where a string's value and coder lie in its instance values (-1: not there).
    int64_t m_stringValueOffset;
    int64_t m_stringCoderOffset;
    // The dump's own global references (masked) and the objects they name.
    std::vector<uint64_t> m_ownReferences;
    std::vector<std::pair<uint64_t, uint64_t>> m_ownRoots;
    // Where the classes are tied through references: the PhantomReference instances of the file (their ids
    // and the first values of their fields), the names and the class that tell them and their referent, and
    // the dump's own among them (sorted), which are not sent.
    struct Phantom {
        uint64_t m_id;
        uint32_t m_bytes;
        uint8_t m_values[32];
    };
    std::vector<Phantom> m_phantoms;
    uint64_t m_phantomNameId;
    uint64_t m_referentNameId;
    uint64_t m_phantomClassId;
    std::vector<uint64_t> m_ownObjects;
    std::vector<std::pair<uint32_t, uint64_t>> m_threads;
    // The program's roots in the file's order, unless there were more than kKeptRoots (then a pass of their
    // own reads them again).
    std::vector<Root> m_roots;
    // Where the map's look-ups of the passes' holders and of what they refer to found their last entry.
    uint64_t m_holderCursor;
    uint64_t m_targetCursor;
    bool m_tooManyRoots;
    std::unordered_map<uint64_t, uint32_t> m_resolvedReferences;
    std::vector<uint64_t> m_stringArrays;
    std::vector<StringValue> m_strings;
    std::unordered_map<uint64_t, int64_t> m_measuredSizes;
    // Per loaded class: the file class and the loader's address.
    std::vector<uint32_t> m_classFileClass;
    std::vector<uint64_t> m_classLoaderAddress;
    // Loaders by address: their dump id, and whether the file holds the loader object (else the id is not
    // used).
    std::unordered_map<uint64_t, std::pair<uint32_t, bool>> m_loaderIds;
    std::unordered_map<uint64_t, uint32_t> m_classIds;
    ObjectIdMap m_objects;
    VmHeapDumper::ArrayShape m_shapes[12];
    bool m_shapesKnown;
    int64_t m_objectRecords;
    int64_t m_skippedObjects;
    int64_t m_unsizedClasses;
    int64_t m_referencesSent;
    int64_t m_truncatedStrings;
    bool m_sendFailed;
    std::vector<uint16_t> m_units;
    std::vector<uint8_t> m_stringBytes;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
