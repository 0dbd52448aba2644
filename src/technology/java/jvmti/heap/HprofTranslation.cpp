/*
 * Turns a heap dump file written by the VM into the messages of a dump client: objects, string
 * values, field values, roots and references. The work runs in three steps that must follow one
 * another: index() reads the file once, ties its classes to the loaded ones and numbers the
 * objects; sendObjects() sends the numbered objects; sendReferences() sends the roots and the
 * edges between them. The steps scan the file with small visitors that keep what they find in the
 * translation, so later scans use the ids, offsets and class ties the index left. A visitor ends
 * its scan early by throwing StopScan, which the step turns into an abort code. Class i has dump
 * id i + 1, and id 0 stands for "not sent" throughout.
 */
#include "technology/java/jvmti/heap/HprofTranslation.h"

#include <jvmti.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "technology/java/jvmti/heap/ClassHistogram.h"
#include "technology/java/jvmti/heap/HeapClassTable.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/shared/heap/MemDumpClient.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

using shared::heap::MemDumpClient;

namespace {

// Ends a scan early (the reason is kept by the translation).
struct StopScan {};

// The largest number of objects dump ids can name.
constexpr int64_t kMaxDumpIds = 1073741823;
// Element ids read at a time from an object array.
constexpr uint32_t kElementChunk = 4096;
// The least bytes an object's sub-record takes in the file beyond its ids, which bounds how many the file
// can hold.
constexpr uint64_t kLeastObjectBytes = 10;

// Where an id of the VM's own reference tables points: the low bits of a JNI reference carry its kind.
uint64_t referenceAddress(uint64_t reference) {
    // Clears the two low bits, so a reference held by the agent and the id the file gives for it
    // compare equal: 0x10a2 and 0x10a0 both become 0x10a0. Both sides of a comparison must go
    // through this.
    return reference & ~uint64_t{3};
}

// The message carries a 32-bit size, so larger ones are clamped instead of wrapping to a negative
// number: 3,000,000,000 goes out as 2147483647, and a negative size as 0.
int32_t wireSize(int64_t size) {
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(size, INT32_MAX)));
}

// The first letter of a field's signature for the format's type.
char signatureLetter(uint8_t type) {
    // The format has a single type for references, so a field holding an array also gets 'L' here.
    // A type outside the format gives 0.
    switch (type) {
        case kHprofObject:
            return 'L';
        case kHprofBoolean:
            return 'Z';
        case kHprofChar:
            return 'C';
        case kHprofFloat:
            return 'F';
        case kHprofDouble:
            return 'D';
        case kHprofByte:
            return 'B';
        case kHprofShort:
            return 'S';
        case kHprofInt:
            return 'I';
        case kHprofLong:
            return 'J';
        default:
            return 0;
    }
}

// The lengths are compared first, so memcmp stays within the text. A text too long to be handed
// along is null and matches nothing.
bool isText(const char* text, uint32_t bytes, const char* expected) {
    return text != nullptr && bytes == std::strlen(expected) && std::memcmp(text, expected, bytes) == 0;
}

}  // namespace

// Maps a root tag to the JVMTI root kind. stackRoot is set for roots that belong to a thread's
// stack, which sendRoot() sends with the thread's id; tags without a case of their own, such as a
// thread block, become OTHER.
int HprofTranslation::rootKindOf(uint8_t tag, bool& stackRoot) {
    stackRoot = false;
    switch (tag) {
        case HprofVisitor::kRootJniGlobal:
            return JVMTI_HEAP_ROOT_JNI_GLOBAL;
        case HprofVisitor::kRootJniLocal:
        case HprofVisitor::kRootNativeStack:
            stackRoot = true;
            return JVMTI_HEAP_ROOT_JNI_LOCAL;
        case HprofVisitor::kRootJavaFrame:
            stackRoot = true;
            return JVMTI_HEAP_ROOT_STACK_LOCAL;
        case HprofVisitor::kRootStickyClass:
            return JVMTI_HEAP_ROOT_SYSTEM_CLASS;
        case HprofVisitor::kRootMonitorUsed:
            return JVMTI_HEAP_ROOT_MONITOR;
        case HprofVisitor::kRootThreadObject:
            return JVMTI_HEAP_ROOT_THREAD;
        default:
            return JVMTI_HEAP_ROOT_OTHER;
    }
}

// An id of 0 means "not met yet", but the offsets start at -1 because 0 is a real offset: the
// first field of an instance lies there. The log is taken from m_in, as inputs has been moved from
// by then.
HprofTranslation::HprofTranslation(Inputs inputs)
    : m_in(std::move(inputs)),
      m_log(m_in.m_log),
      m_lastClassId(0),
      m_lastFileClass(kNoClass),
      m_stringNameId(0),
      m_valueNameId(0),
      m_coderNameId(0),
      m_resolvedReferencesNameId(0),
      m_classNameId(0),
      m_stringClassId(0),
      m_classClassId(0),
      m_stringValueOffset(-1),
      m_stringCoderOffset(-1),
      m_phantomNameId(0),
      m_referentNameId(0),
      m_phantomClassId(0),
      m_holderCursor(0),
      m_targetCursor(0),
      m_tooManyRoots(false),
      m_shapesKnown(false),
      m_objectRecords(0),
      m_skippedObjects(0),
      m_unsizedClasses(0),
      m_referencesSent(0),
      m_truncatedStrings(0),
      m_sendFailed(false) {
    // Both tables are indexed by the format's type number, so int arrays use slot 10. Slots for
    // numbers that are no primitive type stay 0.
    std::fill(std::begin(m_primitiveArrayNameIds), std::end(m_primitiveArrayNameIds), 0);
    std::fill(std::begin(m_primitiveArrayClassIds), std::end(m_primitiveArrayClassIds), 0);
}

HprofTranslation::~HprofTranslation() = default;

// ---- classes of the file

uint32_t HprofTranslation::fileClassOf(uint64_t classId) {
    // Finds the entry or makes one that holds just the id, so a class may be named by a load
    // record or a class dump first. Keep the returned index and not a reference to the entry: a
    // later call may grow the vector and move the entries.
    const auto found = m_fileClassIndex.find(classId);
    if (found != m_fileClassIndex.end()) {
        return found->second;
    }
    const uint32_t index = static_cast<uint32_t>(m_fileClasses.size());
    m_fileClasses.emplace_back();
    m_fileClasses.back().m_id = classId;
    m_fileClassIndex.emplace(classId, index);
    return index;
}

uint32_t HprofTranslation::cachedFileClass(uint64_t classId) {
    // Objects of one class often follow one another, so the last answer is kept. A miss is looked
    // up again, because during the index a class may get its entry later in the file.
    if (classId != m_lastClassId || m_lastFileClass == kNoClass) {
        m_lastClassId = classId;
        m_lastFileClass = findFileClass(classId);
    }
    return m_lastFileClass;
}

uint32_t HprofTranslation::sentObjectClass(uint64_t id, uint64_t classId, uint32_t& dumpId) {
    // A dump id of 0 marks an object that number() left out. This cursor serves the objects whose
    // records are being read; dumpIdOf() has its own for the objects they point to, which come in
    // another order.
    dumpId = m_objects.findNext(id, m_holderCursor);
    if (dumpId == 0) {
        return kNoClass;
    }
    const uint32_t index = cachedFileClass(classId);
    // Callers may use m_classIndex of the class returned without another test, since untied
    // classes come back as kNoClass.
    return isTied(index) ? index : kNoClass;
}

uint32_t HprofTranslation::findFileClass(uint64_t classId) const {
    const auto found = m_fileClassIndex.find(classId);
    return found != m_fileClassIndex.end() ? found->second : kNoClass;
}

std::string HprofTranslation::textOf(uint64_t nameId) {
    // Texts are read from the file on first use, because the index keeps just their places. The
    // binary search needs m_utf8 sorted by id, which index() does after its scan, so this must not
    // be called while that scan runs.
    const auto cached = m_texts.find(nameId);
    if (cached != m_texts.end()) {
        return cached->second;
    }
    const auto found = std::lower_bound(m_utf8.begin(), m_utf8.end(), nameId,
                                        [](const Utf8& entry, uint64_t id) { return entry.m_id < id; });
    std::string text;
    if (found != m_utf8.end() && found->m_id == nameId) {
        text = m_in.m_reader->readText(found->m_offset, found->m_bytes);
    }
    // An id without a record is cached too, as an empty text, so it is not searched for again.
    m_texts.emplace(nameId, text);
    return text;
}

void HprofTranslation::noteClassDump(const HprofClassDump& dump) {
    // Records what later steps need from a class dump. The name ids and the String class id are
    // compared as they stand at this moment, so the UTF-8 and load class records concerned must
    // have come earlier in the file.
    FileClass& klass = m_fileClasses[fileClassOf(dump.id)];
    klass.m_dumped = true;
    klass.m_super = dump.super;
    klass.m_loader = dump.loader;
    klass.m_signers = dump.signers;
    klass.m_protectionDomain = dump.protectionDomain;
    klass.m_instanceBytes = dump.instanceBytes;
    klass.m_fields = dump.fields;
    for (const HprofStatic& field : dump.statics) {
        // This static points to the array of the class's resolved constants. The array's id is
        // mapped to the class so that ReferencePass can send the elements as constant pool
        // references of that class.
        if (field.name == m_resolvedReferencesNameId && field.type == kHprofObject && field.value != 0) {
            m_resolvedReferences[field.value] = fileClassOf(dump.id);
        }
    }
    if (dump.id == m_stringClassId && m_stringClassId != 0) {
        // A string's own fields are all its instance dump carries (java.lang.Object has none).
        int64_t at = 0;
        const int idSize = m_in.m_reader->idSize();
        // Adds up the field widths to find where the two fields lie in an instance dump. With
        // 8-byte ids and the fields value (object), hash (int) and coder (byte), value is at 0 and
        // coder at 8 + 4 = 12. A file without a coder field leaves that offset at -1.
        for (const HprofField& field : dump.fields) {
            if (field.name == m_valueNameId && (field.type == kHprofObject)) {
                m_stringValueOffset = at;
            } else if (field.name == m_coderNameId && field.type == kHprofByte) {
                m_stringCoderOffset = at;
            }
            at += hprofTypeBytes(field.type, idSize);
        }
    }
}

// ---- the index

class HprofTranslation::IndexPass : public HprofVisitor {
public:
    explicit IndexPass(HprofTranslation& owner) : m_owner(owner) {}

    void onUtf8(uint64_t id, uint64_t offset, uint32_t bytes, const char* text) override {
        // Just the place of the text is kept, in file order; index() sorts the entries once the
        // scan is over.
        m_owner.m_utf8.push_back(Utf8{id, offset, bytes});
        // 30 is the length of the longest name compared below, java/lang/ref/PhantomReference.
        // Adding a longer name means raising this limit.
        if (text == nullptr || bytes > 30) {
            return;
        }
        if (isText(text, bytes, "java/lang/ref/PhantomReference")) {
            m_owner.m_phantomNameId = id;
        } else if (isText(text, bytes, "referent")) {
            m_owner.m_referentNameId = id;
        } else if (isText(text, bytes, "java/lang/String")) {
            m_owner.m_stringNameId = id;
        } else if (isText(text, bytes, "java/lang/Class")) {
            m_owner.m_classNameId = id;
        } else if (isText(text, bytes, "value")) {
            m_owner.m_valueNameId = id;
        } else if (isText(text, bytes, "coder")) {
            m_owner.m_coderNameId = id;
        } else if (isText(text, bytes, "<resolved_references>")) {
            m_owner.m_resolvedReferencesNameId = id;
        } else if (bytes == 2 && text[0] == '[') {
            // The two tables run in parallel: for "[I" the letter is found at position 6, where
            // kTypes has kHprofInt, so the name id goes into slot 10. Arrays of arrays have longer
            // names and do not get here.
            static const char kLetters[] = "ZCFDBSIJ";
            static const uint8_t kTypes[] = {kHprofBoolean, kHprofChar,  kHprofFloat, kHprofDouble,
                                             kHprofByte,    kHprofShort, kHprofInt,   kHprofLong};
            for (int i = 0; i < 8; ++i) {
                if (text[1] == kLetters[i]) {
                    m_owner.m_primitiveArrayNameIds[kTypes[i]] = id;
                }
            }
        }
    }
    void onLoadClass(uint32_t, uint64_t classId, uint64_t nameId) override {
        // The names are compared by id, which works because their UTF-8 records have been seen by
        // now.
        m_owner.m_fileClasses[m_owner.fileClassOf(classId)].m_nameId = nameId;
        if (nameId == m_owner.m_stringNameId) {
            m_owner.m_stringClassId = classId;
        } else if (nameId == m_owner.m_classNameId) {
            m_owner.m_classClassId = classId;
        } else if (nameId == m_owner.m_phantomNameId && nameId != 0) {
            m_owner.m_phantomClassId = classId;
        }
        // A primitive array's record carries its element type but no class id. This table supplies
        // the class, so once "[I" is loaded, slot 10 holds the id for int arrays.
        for (int type = 0; type < 12; ++type) {
            if (nameId != 0 && nameId == m_owner.m_primitiveArrayNameIds[type]) {
                m_owner.m_primitiveArrayClassIds[type] = classId;
            }
        }
    }
    void onRoot(uint8_t tag, uint64_t object, uint32_t thread, uint64_t extra) override {
        if (tag == kRootJniGlobal) {
            // For a JNI global, extra is the id of the reference itself. m_ownReferences is sorted
            // before the scan starts, as the binary search requires.
            const uint64_t address = referenceAddress(extra);
            if (std::binary_search(m_owner.m_ownReferences.begin(), m_owner.m_ownReferences.end(), address)) {
                // The dump's own: it ties a loaded class or loader to the file, and is no root of the
                // program.
                m_owner.m_ownRoots.emplace_back(address, object);
                return;
            }
        } else if (tag == kRootThreadObject) {
            // The serial and object are kept as a pair, so that sendRoot() can turn the serial in
            // a stack root into the thread's dump id.
            m_owner.m_threads.emplace_back(thread, object);
        }
        // Tested after the two branches above, so the dump's own references and the threads are
        // still collected in full when the list of roots has been given up.
        if (m_owner.m_tooManyRoots) {
            return;
        }
        if (m_owner.m_roots.size() >= kKeptRoots) {
            // The whole list is dropped, not cut short: sendReferences() then reads every root
            // from the file again with RootPass. Swapping with an empty vector gives the memory
            // back, which clear() would not have to do.
            std::vector<Root>().swap(m_owner.m_roots);
            m_owner.m_tooManyRoots = true;
            return;
        }
        m_owner.m_roots.push_back(Root{object, thread, tag});
    }
    void onClassDump(const HprofClassDump& dump) override { m_owner.noteClassDump(dump); }
    void onInstance(uint64_t id, uint64_t classId, const uint8_t* values, uint32_t bytes) override {
        if (m_owner.m_in.m_tiesThroughReferents && classId == m_owner.m_phantomClassId && classId != 0) {
            // The values are valid during this call alone, while the referent is looked up in
            // tieClasses() after the scan, so a copy is kept. It is cut to the size of m_values,
            // and referentOf() checks against m_bytes.
            Phantom phantom;
            phantom.m_id = id;
            phantom.m_bytes = std::min<uint32_t>(bytes, sizeof phantom.m_values);
            std::memcpy(phantom.m_values, values, phantom.m_bytes);
            m_owner.m_phantoms.push_back(phantom);
        }
        FileClass* klass = note(id, classId, 0);
        // Collects the ids of the arrays that hold strings' characters. The offset is -1 until
        // String's class dump has been read, and the last condition keeps the id within the bytes
        // the instance carries.
        if (klass != nullptr && m_owner.m_in.m_sendStrings && classId == m_owner.m_stringClassId &&
            m_owner.m_stringValueOffset >= 0 &&
            static_cast<uint64_t>(m_owner.m_stringValueOffset) + m_owner.m_in.m_reader->idSize() <= bytes) {
            const uint64_t array =
                HprofReader::readId(values + m_owner.m_stringValueOffset, m_owner.m_in.m_reader->idSize());
            if (array != 0) {
                m_owner.m_stringArrays.push_back(array);
            }
        }
    }
    void onObjectArray(uint64_t id, uint64_t classId, uint32_t length, HprofIds&) override {
        FileClass* klass = note(id, classId, kHprofObject);
        if (klass != nullptr) {
            // Arrays of one class differ in length, so their sizes are added up here, where
            // classTotals() could not multiply a count by one size.
            klass->m_arrayBytes += m_owner.sizeOfArray(kHprofObject, length);
        }
    }
    void onPrimitiveArray(uint64_t id, uint8_t type, uint32_t length, uint64_t) override {
        // The remainder keeps the index within the table's 12 slots. A slot still at 0 makes
        // note() record the array without a class.
        FileClass* klass = note(id, m_owner.m_primitiveArrayClassIds[type % 12], type);
        if (klass != nullptr) {
            klass->m_arrayBytes += m_owner.sizeOfArray(type, length);
        }
    }

    // Set before each StopScan this pass throws; index() returns it as the abort reason.
    int32_t m_reason = 0;

private:
    // Appends the object to the map with its class; the class, when the file has one of that id.
    FileClass* note(uint64_t id, uint64_t classId, uint8_t arrayType) {
        // Objects without a known class are appended as well, so that number() can count them as
        // skipped. Until number() runs, the value stored beside an address is an index into
        // m_fileClasses and not a dump id.
        const uint32_t index = classId != 0 ? m_owner.cachedFileClass(classId) : kNoClass;
        ObjectIdMap& objects = m_owner.m_objects;
        // Tested before the append, so the map holds at most m_objectLimit objects.
        if (static_cast<int64_t>(objects.size()) >= m_owner.m_in.m_objectLimit) {
            m_reason = kAbortTooManyObjects;
            throw StopScan();
        }
        if (!objects.append(id, index)) {
            m_reason = kAbortNoMemory;
            throw StopScan();
        }
        // Memory is probed once per kProbeInterval objects and not at each one, and the question
        // is whether the next interval will still fit.
        if (objects.size() % kProbeInterval == 0 && !m_owner.enoughMemory(kProbeInterval)) {
            m_reason = kAbortNoMemory;
            throw StopScan();
        }
        if (index == kNoClass) {
            return nullptr;
        }
        FileClass& klass = m_owner.m_fileClasses[index];
        ++klass.m_instances;
        // Stays 0 for classes of plain instances. sizeClasses() and classTotals() tell arrays from
        // instances by it.
        klass.m_arrayType = arrayType;
        return &klass;
    }

    HprofTranslation& m_owner;
};

bool HprofTranslation::enoughMemory(int64_t objects) const {
    // Without a probe, or when the probe answers with a negative number, the work goes on.
    // Otherwise 12 bytes per object must be available on top of the reserve: 1,000,000 objects ask
    // for 12,000,000 bytes more than kMemoryReserve.
    if (!m_in.m_memoryProbe) {
        return true;
    }
    const int64_t available = m_in.m_memoryProbe();
    return available < 0 || available >= kMemoryReserve + objects * 12;
}

int32_t HprofTranslation::index() {
    HprofReader& reader = *m_in.m_reader;
    // The shapes of arrays come first: the index adds up each array class's bytes.
    m_shapesKnown = true;
    // Numbers that are no type of the format have 0 bytes and are passed over. One shape that
    // cannot be had makes sizeOfArray() estimate the arrays of all types.
    for (int type = 0; type < 12; ++type) {
        if (hprofTypeBytes(type, 8) != 0 &&
            (m_in.m_dumper == nullptr || !m_in.m_dumper->arrayShape(type, m_shapes[type]))) {
            m_shapesKnown = false;
        }
    }
    if (!m_shapesKnown && m_in.m_dumper != nullptr) {
        m_log->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::HeapDump(): array sizes are estimated: %s",
                            m_in.m_dumper->problem().c_str());
    }
    for (uint64_t reference : m_in.m_classReferences) {
        m_ownReferences.push_back(referenceAddress(reference));
    }
    for (uint64_t reference : m_in.m_loaderReferences) {
        if (reference != 0) {
            m_ownReferences.push_back(referenceAddress(reference));
        }
    }
    // The references to the separately measured objects were also made for the dump, so the
    // program's roots must not include them either.
    for (const auto& measured : m_in.m_measured) {
        m_ownReferences.push_back(referenceAddress(measured.first));
    }
    // IndexPass and RootPass search this list by bisection, so it must be sorted before the first
    // scan. Duplicates arise where classes share a loader reference.
    std::sort(m_ownReferences.begin(), m_ownReferences.end());
    m_ownReferences.erase(std::unique(m_ownReferences.begin(), m_ownReferences.end()), m_ownReferences.end());

    // Asked once up front, because note() first probes after a full interval of objects.
    if (!enoughMemory(kProbeInterval)) {
        return kAbortNoMemory;
    }
    IndexPass pass(*this);
    try {
        // Room for as many objects as the file can hold (each takes its id and at least kLeastObjectBytes
        // more) or the limit allows; only what is written costs memory.
        reader.open();
        // open() has to come first, since the id size and the file length are known from then on.
        // With 8-byte ids an object takes at least 18 bytes, so a file of 18,000,000 bytes gives
        // room for 1,000,001 objects, unless the object limit is lower.
        const uint64_t perObject = static_cast<uint64_t>(reader.idSize()) + kLeastObjectBytes;
        uint64_t capacity = reader.fileBytes() / perObject + 1;
        capacity = std::min<uint64_t>(capacity, static_cast<uint64_t>(m_in.m_objectLimit) + 1);
        if (!m_objects.reserve(capacity)) {
            m_log->logFormatted(util::Log::kWarning,
                                "JvmtiExtendedHeap::HeapDump(): no address space for the ids of up to %llu "
                                "objects",
                                static_cast<unsigned long long>(capacity));
            return kAbortNoMemory;
        }
        reader.scan(pass, HprofVisitor::kWantsUtf8 | HprofVisitor::kWantsLoadClass |
                              HprofVisitor::kWantsRoots | HprofVisitor::kWantsClassDumps |
                              HprofVisitor::kWantsInstances | HprofVisitor::kWantsObjectArrays |
                              HprofVisitor::kWantsPrimitiveArrays);
    } catch (const StopScan&) {
        // Only the early stop is handled here. An HprofFormatError from the reader passes through
        // to the caller.
        return pass.m_reason;
    }
    // textOf() bisects by id, and sizeClasses() below is the first to need texts.
    std::sort(m_utf8.begin(), m_utf8.end(), [](const Utf8& a, const Utf8& b) { return a.m_id < b.m_id; });
    // The ties come before the other two steps: sizeClasses() and number() both pass over classes
    // whose m_classIndex is still negative.
    const int32_t reason = tieClasses();
    if (reason != 0) {
        return reason;
    }
    sizeClasses();
    return number();
}

int32_t HprofTranslation::tieClasses() {
    // The pairs are ordered by reference address and then by object, so the search below for
    // (address, 0) lands on the first pair with that address, whatever its object.
    std::sort(m_ownRoots.begin(), m_ownRoots.end());
    auto objectOf = [this](uint64_t reference) -> uint64_t {
        if (reference == 0) {
            return 0;
        }
        const uint64_t address = referenceAddress(reference);
        const auto found =
            std::lower_bound(m_ownRoots.begin(), m_ownRoots.end(), std::make_pair(address, uint64_t{0}));
        return found != m_ownRoots.end() && found->first == address ? found->second : 0;
    };
    const size_t classes = m_in.m_classReferences.size();
    m_classFileClass.assign(classes, kNoClass);
    m_classLoaderAddress.assign(classes, 0);
    // referentOf() bisects this list by id.
    std::sort(m_phantoms.begin(), m_phantoms.end(),
              [](const Phantom& a, const Phantom& b) { return a.m_id < b.m_id; });
    int64_t untied = 0;
    int64_t gone = 0;
    for (size_t i = 0; i < classes; ++i) {
        // Depending on m_tiesThroughReferents, this is either the class object itself or a phantom
        // reference whose referent is the class object.
        uint64_t address = objectOf(m_in.m_classReferences[i]);
        if (m_in.m_tiesThroughReferents) {
            // The dump's own reference to the class: not sent, and the class its referent (none: unloaded
            // with the dump's collection). A class the table has no more unloaded after the file was written.
            if (address != 0) {
                m_ownObjects.push_back(address);
            }
            address = address != 0 ? referentOf(address) : 0;
            if (address == 0 ||
                (static_cast<int32_t>(i) < m_in.m_classes->size() &&
                 m_in.m_classes->at(static_cast<int32_t>(i)).m_class == nullptr)) {
                ++gone;
                continue;
            }
        } else if (m_in.m_classReferences[i] == 0) {
            // No reference is held for this class, so it counts as unloaded and not as missing
            // from the file.
            ++gone;
            continue;
        }
        const uint32_t fileClass = address != 0 ? findFileClass(address) : kNoClass;
        // An entry alone is not enough, because a load class record makes one too. Without a class
        // dump the fields and superclass would be unknown.
        if (fileClass == kNoClass || !m_fileClasses[fileClass].m_dumped) {
            ++untied;
            continue;
        }
        m_fileClasses[fileClass].m_classIndex = static_cast<int32_t>(i);
        m_classFileClass[i] = fileClass;
        // Dump ids 1 to the number of classes belong to the classes, so that 0 can mean none: the
        // first class gets 1. dumpIdOf() uses this map when a reference points to a class object.
        m_classIds[address] = static_cast<uint32_t>(i + 1);
        // A loader reference held by the dump takes precedence; without one, the loader named in
        // the class dump is used. An address of 0 leaves the class without a loader id.
        m_classLoaderAddress[i] = i < m_in.m_loaderReferences.size() && m_in.m_loaderReferences[i] != 0
                                      ? objectOf(m_in.m_loaderReferences[i])
                                      : m_fileClasses[fileClass].m_loader;
    }
    // number() bisects this list to leave the dump's own references out.
    std::sort(m_ownObjects.begin(), m_ownObjects.end());
    std::vector<Phantom>().swap(m_phantoms);
    if (gone > 0) {
        m_log->logFormatted(util::Log::kFine,
                            "JvmtiExtendedHeap::HeapDump(): %lld loaded classes unloaded before the VM's heap "
                            "dump was read",
                            static_cast<long long>(gone));
    }
    if (untied > 0) {
        m_log->logFormatted(
            util::Log::kWarning,
            "JvmtiExtendedHeap::HeapDump(): %lld loaded classes are not in the VM's heap dump",
            static_cast<long long>(untied));
    }
    // Some missing classes are merely logged. If every class is missing there is nothing to tie
    // objects to, so the dump is given up.
    if (classes > 0 && static_cast<size_t>(untied + gone) == classes) {
        m_log->logFormatted(
            util::Log::kWarning,
            "JvmtiExtendedHeap::HeapDump(): the VM's heap dump names none of the loaded classes");
        return kAbortFailed;
    }
    // Keyed by object address from here on, because later passes see addresses and not references.
    // An entry without a root in the file or with no positive size is dropped, and the object then
    // gets its class's ordinary size.
    for (const auto& measured : m_in.m_measured) {
        const uint64_t address = objectOf(measured.first);
        if (address != 0 && measured.second > 0) {
            m_measuredSizes[address] = measured.second;
        }
    }
    return 0;
}

// Visits the class first and then its superclasses upwards. An instance dump carries field values
// in the same order, so callers can add up widths as they go to find offsets.
template <typename Visit>
void HprofTranslation::forEachClassUp(uint32_t fileClass, Visit&& visit) {
    // Each class once: a file whose superclasses go round ends where they come round.
    std::unordered_set<uint32_t> met;
    // The walk also ends at a superclass the file has no entry for and after kMaxSuperclasses
    // classes.
    for (uint32_t at = fileClass; at != kNoClass && met.size() < kMaxSuperclasses && met.insert(at).second;) {
        // A reference into m_fileClasses, so visit must not do anything that adds a file class.
        const FileClass& declaring = m_fileClasses[at];
        visit(declaring);
        at = declaring.m_super != 0 ? findFileClass(declaring.m_super) : kNoClass;
    }
}

uint64_t HprofTranslation::referentOf(uint64_t reference) {
    const auto found = std::lower_bound(m_phantoms.begin(), m_phantoms.end(), reference,
                                        [](const Phantom& phantom, uint64_t id) { return phantom.m_id < id; });
    // Gives 0 when the object is not among the copied phantoms or when the class or the field name
    // was not met in the file; tieClasses() then counts the class as gone.
    const uint32_t phantomClass = m_phantomClassId != 0 ? findFileClass(m_phantomClassId) : kNoClass;
    if (found == m_phantoms.end() || found->m_id != reference || phantomClass == kNoClass ||
        m_referentNameId == 0) {
        return 0;
    }
    // The referent among the fields of PhantomReference and its superclasses, in the file's order.
    const int idSize = m_in.m_reader->idSize();
    // Takes the first field that matches, the one nearest to PhantomReference itself, while at
    // keeps counting. With 8-byte ids and one object field ahead of it, the referent would lie at
    // offset 8.
    int64_t offset = -1;
    int64_t at = 0;
    forEachClassUp(phantomClass, [&](const FileClass& declaring) {
        for (const HprofField& field : declaring.m_fields) {
            if (offset < 0 && field.name == m_referentNameId && field.type == kHprofObject) {
                offset = at;
            }
            at += hprofTypeBytes(field.type, idSize);
        }
    });
    // m_bytes is what was copied, which can be less than the instance carried. A referent past
    // that end is treated as none.
    if (offset < 0 || static_cast<uint64_t>(offset) + idSize > found->m_bytes) {
        return 0;
    }
    return HprofReader::readId(found->m_values + offset, idSize);
}

void HprofTranslation::sizeClasses() {
    const int idSize = m_in.m_reader->idSize();
    // Without measured shapes a reference is taken as 4 bytes and sizes as multiples of 8. The
    // file's id size does not serve here: an id can take 8 bytes where the heap stores a reference
    // in 4.
    const int64_t referenceBytes = m_shapesKnown ? m_shapes[kHprofObject].m_elementBytes : 4;
    const int64_t alignment = m_shapesKnown ? m_shapes[kHprofObject].m_alignment : 8;
    for (FileClass& klass : m_fileClasses) {
        // Array classes already have their bytes from the index, and untied classes or those
        // without instances need no size.
        if (klass.m_classIndex < 0 || klass.m_instances == 0 || klass.m_arrayType != 0) {
            continue;
        }
        // Measured on an instance of the dump's own making, else as the VM's class histogram has it.
        klass.m_instanceSize =
            m_in.m_dumper != nullptr ? m_in.m_dumper->instanceSize(m_in.m_classes->at(klass.m_classIndex).m_class)
                                     : 0;
        if (klass.m_instanceSize > 0) {
            continue;
        }
        // The histogram goes by external class names, while the file has the internal form, so the
        // name is converted. The instance count from the file goes along with the query.
        const std::string name = ClassHistogram::externalNameOfInternal(textOf(klass.m_nameId));
        klass.m_instanceSize =
            m_in.m_histogram != nullptr ? m_in.m_histogram->instanceSize(name, klass.m_instances) : 0;
        if (klass.m_instanceSize > 0) {
            continue;
        }
        // Not in the histogram (every instance gone by then): a header and the fields, as a guess.
        int64_t bytes = 12;
        forEachClassUp(findFileClass(klass.m_id), [&](const FileClass& declaring) {
            for (const HprofField& field : declaring.m_fields) {
                bytes += field.type == kHprofObject ? referenceBytes : hprofTypeBytes(field.type, idSize);
            }
        });
        // Rounds up to the alignment. A class with a reference, an int and a byte gives 12 + 4 + 4
        // + 1 = 21, and (21 + 7) / 8 * 8 = 24.
        klass.m_instanceSize = (bytes + alignment - 1) / alignment * alignment;
        ++m_unsizedClasses;
    }
    if (m_unsizedClasses > 0) {
        m_log->logFormatted(
            util::Log::kFine,
            "JvmtiExtendedHeap::HeapDump(): the sizes of the instances of %lld classes are estimated",
            static_cast<long long>(m_unsizedClasses));
    }
}

int32_t HprofTranslation::number() {
    // Ids run classes first, then loaders, then the other objects in map order. With 500 classes
    // and 3 loaders the loaders get 501 to 503 and the first other object 504.
    int64_t next = static_cast<int64_t>(m_in.m_classReferences.size()) + 1;
    for (uint64_t address : m_classLoaderAddress) {
        if (address != 0 && m_loaderIds.find(address) == m_loaderIds.end()) {
            // The flag says whether the loader has turned up among the objects. It starts false,
            // and loaderIdOf() gives no id while it is.
            m_loaderIds.emplace(address, std::make_pair(static_cast<uint32_t>(next++), false));
        }
    }
    const uint64_t count = m_objects.size();
    const uint32_t phantomClass = m_phantomClassId != 0 ? findFileClass(m_phantomClassId) : kNoClass;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t fileClass = m_objects.valueAt(i);
        // phantomClass is itself kNoClass when the file has no such class, hence the second
        // condition. These objects get 0 without counting as skipped.
        if (fileClass == phantomClass && fileClass != kNoClass &&
            std::binary_search(m_ownObjects.begin(), m_ownObjects.end(), m_objects.addressAt(i))) {
            // The dump's own.
            m_objects.setValueAt(i, 0);
            continue;
        }
        if (fileClass == kNoClass || m_fileClasses[fileClass].m_classIndex < 0) {
            m_objects.setValueAt(i, 0);
            ++m_skippedObjects;
            continue;
        }
        uint32_t id = 0;
        // A loader already has an id and keeps it, so the id sent with a class and the one sent
        // with the loader object agree.
        if (!m_loaderIds.empty()) {
            const auto loader = m_loaderIds.find(m_objects.addressAt(i));
            if (loader != m_loaderIds.end()) {
                loader->second.second = true;
                id = loader->second.first;
            }
        }
        if (id == 0) {
            // next also counts the ids given to classes and loaders, so they use up part of the
            // limit.
            if (next > kMaxDumpIds || next > m_in.m_objectLimit) {
                return kAbortTooManyObjects;
            }
            id = static_cast<uint32_t>(next++);
        }
        // From here on the value is the dump id, no longer the file class. sentObjectClass()
        // therefore takes the class from the id in the object's own record.
        m_objects.setValueAt(i, id);
        ++m_objectRecords;
    }
    m_objects.seal();
    if (m_skippedObjects > 0) {
        m_log->logFormatted(util::Log::kWarning,
                            "JvmtiExtendedHeap::tagObject(): the class is not tagged for %ld objects!",
                            static_cast<long>(m_skippedObjects));
    }
    return 0;
}

int64_t HprofTranslation::loaderIdOf(int32_t classIndex) const {
    if (classIndex < 0 || static_cast<size_t>(classIndex) >= m_classLoaderAddress.size()) {
        return 0;
    }
    // An address of 0 is not in the map, so a class without a loader gives 0, as does a loader
    // that was not met as an object.
    const auto found = m_loaderIds.find(m_classLoaderAddress[static_cast<size_t>(classIndex)]);
    return found != m_loaderIds.end() && found->second.second ? found->second.first : 0;
}

void HprofTranslation::classTotals(int32_t classIndex, int64_t& instances, int64_t& bytes) const {
    instances = 0;
    bytes = 0;
    if (classIndex < 0 || static_cast<size_t>(classIndex) >= m_classFileClass.size() ||
        m_classFileClass[static_cast<size_t>(classIndex)] == kNoClass) {
        return;
    }
    const FileClass& klass = m_fileClasses[m_classFileClass[static_cast<size_t>(classIndex)]];
    instances = klass.m_instances;
    // The product uses the size sizeClasses() settled on, so totals are meaningful after index()
    // has finished.
    bytes = klass.m_arrayType != 0 ? klass.m_arrayBytes : klass.m_instances * klass.m_instanceSize;
    if (klass.m_id == m_classClassId && !m_measuredSizes.empty()) {
        // The primitive types' classes, measured one by one.
        bytes = 0;
        for (const auto& measured : m_measuredSizes) {
            bytes += measured.second;
        }
        // The instances not measured count at the ordinary size. With 5000 class objects of which
        // 9 were measured, this adds 4991 times that size to the 9 measured ones.
        bytes += (klass.m_instances - static_cast<int64_t>(m_measuredSizes.size())) * klass.m_instanceSize;
    }
}

int64_t HprofTranslation::sizeOfInstance(uint64_t id, const FileClass& klass) const {
    // Follows the same rule as classTotals(), so that the sizes sent one by one agree with the
    // class's total. Change the two together.
    if (klass.m_id == m_classClassId) {
        const auto measured = m_measuredSizes.find(id);
        if (measured != m_measuredSizes.end()) {
            return measured->second;
        }
    }
    return klass.m_instanceSize;
}

int64_t HprofTranslation::sizeOfArray(uint8_t type, uint32_t length) const {
    if (m_shapesKnown) {
        return m_shapes[type % 12].sizeOf(length);
    }
    // Only the element width is set here; everything else stays at ArrayShape's defaults.
    // References count as 4 bytes, as in sizeClasses().
    VmHeapDumper::ArrayShape guess;
    guess.m_elementBytes = type == kHprofObject ? 4 : hprofTypeBytes(type, 8);
    return guess.sizeOf(length);
}

uint32_t HprofTranslation::dumpIdOf(uint64_t address) {
    if (address == 0) {
        return 0;
    }
    // Objects are tried first. Class objects that the file describes by a class dump are not in
    // the map, so the class ids are the second place to look. 0 means the target was not sent, and
    // callers drop the reference.
    const uint32_t id = m_objects.findNext(address, m_targetCursor);
    if (id != 0) {
        return id;
    }
    const auto klass = m_classIds.find(address);
    return klass != m_classIds.end() ? klass->second : 0;
}

const std::vector<HprofTranslation::PlannedField>& HprofTranslation::planOf(uint32_t fileClass) {
    FileClass& klass = m_fileClasses[fileClass];
    // A flag is needed because an empty plan is a valid result: a class without fields to send
    // would otherwise be worked out again for each of its instances.
    if (klass.m_planned) {
        return klass.m_plan;
    }
    klass.m_planned = true;
    const HeapClassTable& table = *m_in.m_classes;
    const int idSize = m_in.m_reader->idSize();
    uint32_t offset = 0;
    forEachClassUp(fileClass, [&](const FileClass& declaring) {
        for (const HprofField& field : declaring.m_fields) {
            const int bytes = hprofTypeBytes(field.type, idSize);
            // Without primitive fields the plan has just the references, which ReferencePass
            // sends.
            if (field.type == kHprofObject || m_in.m_sendPrimitiveFields) {
                // The field is first found within the class that declares it, and that position is
                // then turned into an index as seen from the instance's class. A negative index
                // leaves the field out.
                const int32_t position = table.positionOf(declaring.m_classIndex, textOf(field.name),
                                                          signatureLetter(field.type), false);
                const int32_t index = table.fieldIndex(klass.m_classIndex, declaring.m_classIndex, position);
                if (index >= 0) {
                    klass.m_plan.push_back(PlannedField{offset, field.type, index});
                }
            }
            // Advances for fields left out of the plan too, since their bytes are still in the
            // dump. An int and then a reference in the class, followed by a long in its
            // superclass, lie at 0, 4 and 12 with 8-byte ids.
            offset += static_cast<uint32_t>(bytes);
        }
    });
    return klass.m_plan;
}

int32_t HprofTranslation::staticFieldIndex(const FileClass& klass, const HprofStatic& field) {
    // A class dump lists the statics the class itself declares, so holder and declaring class are
    // the same here.
    const int32_t position =
        m_in.m_classes->positionOf(klass.m_classIndex, textOf(field.name), signatureLetter(field.type), true);
    return m_in.m_classes->fieldIndex(klass.m_classIndex, klass.m_classIndex, position);
}

bool HprofTranslation::sent(int status) {
    if (status == 0) {
        return true;
    }
    // Recorded besides the return value, so that a failed connection can be told from other causes
    // of the same abort code.
    m_sendFailed = true;
    m_log->logFormatted(util::Log::kWarning,
                        "JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed (%d): %s",
                        status, m_in.m_client->getLastError().what());
    return false;
}

// ---- strings

class HprofTranslation::StringPass : public HprofVisitor {
public:
    explicit StringPass(HprofTranslation& owner) : m_owner(owner) {}
    void onPrimitiveArray(uint64_t id, uint8_t type, uint32_t length, uint64_t offset) override {
        // Keeps the place of an array when a string points to it, not its contents. The type is
        // tested first, which spares the search for other arrays. sendObjects() must have sorted
        // m_stringArrays before this scan.
        if ((type == kHprofByte || type == kHprofChar) &&
            std::binary_search(m_owner.m_stringArrays.begin(), m_owner.m_stringArrays.end(), id)) {
            m_owner.m_strings.push_back(StringValue{id, offset, length, type});
        }
    }

private:
    HprofTranslation& m_owner;
};

void HprofTranslation::sendString(uint32_t id, const uint8_t* values) {
    // The caller has checked that the value and coder fields lie within the instance's bytes;
    // nothing here checks again.
    const int idSize = m_in.m_reader->idSize();
    const uint64_t array = HprofReader::readId(values + m_stringValueOffset, idSize);
    const auto found =
        std::lower_bound(m_strings.begin(), m_strings.end(), array,
                         [](const StringValue& value, uint64_t key) { return value.m_array < key; });
    // Nothing is sent for a string whose value is null or whose array StringPass did not find.
    if (array == 0 || found == m_strings.end() || found->m_array != array) {
        return;
    }
    // Latin-1 bytes, or UTF-16 in the VM's byte order (a coder of 1), or characters (big-endian in the file).
    const bool latin1 =
        found->m_type == kHprofByte && (m_stringCoderOffset < 0 || values[m_stringCoderOffset] == 0);
    // The file gives the length in array elements. A byte array of 10 holds 10 Latin-1 characters
    // or 5 UTF-16 units, and a char array of 10 holds 10.
    const uint64_t characters =
        latin1 ? found->m_length : (found->m_type == kHprofByte ? found->m_length / 2 : found->m_length);
    const uint32_t units =
        static_cast<uint32_t>(std::min<uint64_t>(characters, MemDumpClient::kMaxStringLength));
    if (characters > units) {
        ++m_truncatedStrings;
    }
    // Counted from the units to send and not from the array's length, so a huge string costs no
    // more than its cut version.
    const size_t bytes = latin1 ? units : 2 * static_cast<size_t>(units);
    // At least one element, so that data() gives a usable pointer for an empty string as well.
    m_stringBytes.resize(std::max<size_t>(bytes, 1));
    m_units.resize(std::max<size_t>(units, 1));
    // Reads by file offset and leaves the reader's buffer alone, so the scan this is called from
    // can go on and values stays valid.
    m_in.m_reader->readAt(found->m_offset, m_stringBytes.data(), bytes);
    const uint8_t* raw = m_stringBytes.data();
    for (uint32_t i = 0; i < units; ++i) {
        if (latin1) {
            m_units[i] = raw[i];
        } else if (found->m_type == kHprofChar) {
            // Characters are big-endian in the file: the bytes 0x00 0x41 become 0x0041.
            m_units[i] = static_cast<uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
        } else {
            uint16_t unit = 0;
            // A byte array is stored as it lay in the VM's memory, so the unit is copied in native
            // order without swapping. memcpy also avoids reading from an unaligned address.
            std::memcpy(&unit, raw + 2 * i, 2);
            m_units[i] = unit;
        }
    }
    if (!sent(m_in.m_client->sendStringValue(id, static_cast<int32_t>(units), m_units.data()))) {
        throw StopScan();
    }
}

// ---- objects

class HprofTranslation::ObjectPass : public HprofVisitor {
public:
    explicit ObjectPass(HprofTranslation& owner) : m_owner(owner) {}

    void onInstance(uint64_t id, uint64_t classId, const uint8_t* values, uint32_t bytes) override {
        uint32_t dumpId = 0;
        const uint32_t index = m_owner.sentObjectClass(id, classId, dumpId);
        if (index == kNoClass) {
            return;
        }
        FileClass& klass = m_owner.m_fileClasses[index];
        MemDumpClient& client = *m_owner.m_in.m_client;
        // The object goes out before its string value and field values, which refer to it by
        // dumpId.
        send(client.sendObjectDumpType(klass.m_classIndex + 1, dumpId,
                                       wireSize(m_owner.sizeOfInstance(id, klass))));
        // sendString() reads at both offsets without testing them, so this condition must cover
        // both. A coder offset of -1 means the file's String has none.
        if (m_owner.m_in.m_sendStrings && classId == m_owner.m_stringClassId &&
            m_owner.m_stringValueOffset >= 0 &&
            static_cast<uint64_t>(m_owner.m_stringValueOffset) + m_owner.m_in.m_reader->idSize() <= bytes &&
            (m_owner.m_stringCoderOffset < 0 || static_cast<uint64_t>(m_owner.m_stringCoderOffset) < bytes)) {
            m_owner.sendString(dumpId, values);
        }
        if (!m_owner.m_in.m_sendPrimitiveFields) {
            return;
        }
        for (const PlannedField& field : m_owner.planOf(index)) {
            const int type = JvmtiExtendedHeap::mapPrimitiveValueType(signatureLetter(field.m_type));
            const int valueBytes = hprofTypeBytes(field.m_type, 8);
            // A field whose type maps to 0, or whose value would reach past the end of the
            // instance's bytes, is passed over and the remaining fields are still tried.
            if (type == 0 || field.m_offset + static_cast<uint32_t>(valueBytes) > bytes) {
                continue;
            }
            // The value travels as raw bits without sign extension: a byte field holding 0xFF goes
            // out as 255.
            const uint64_t value = HprofReader::readUnsigned(values + field.m_offset, valueBytes);
            send(client.sendPrimitiveFieldValue(JVMTI_REFERENCE_FIELD, dumpId,
                                                static_cast<int16_t>(field.m_index), type,
                                                static_cast<int64_t>(value)));
        }
    }
    void onObjectArray(uint64_t id, uint64_t classId, uint32_t length, HprofIds&) override {
        uint32_t dumpId = 0;
        const uint32_t index = m_owner.sentObjectClass(id, classId, dumpId);
        if (index != kNoClass) {
            const FileClass& klass = m_owner.m_fileClasses[index];
            // The length is enough for the size. The elements are left unread, the reader skips
            // them, and ReferencePass reads them in its own scan.
            send(m_owner.m_in.m_client->sendObjectDumpType(
                klass.m_classIndex + 1, dumpId, wireSize(m_owner.sizeOfArray(kHprofObject, length))));
        }
    }
    void onPrimitiveArray(uint64_t id, uint8_t type, uint32_t length, uint64_t) override {
        uint32_t dumpId = 0;
        // The class comes from the element type, by the same table the index used.
        const uint32_t index =
            m_owner.sentObjectClass(id, m_owner.m_primitiveArrayClassIds[type % 12], dumpId);
        if (index != kNoClass) {
            const FileClass& klass = m_owner.m_fileClasses[index];
            send(m_owner.m_in.m_client->sendObjectDumpType(klass.m_classIndex + 1, dumpId,
                                                           wireSize(m_owner.sizeOfArray(type, length))));
        }
    }

private:
    void send(int status) {
        if (!m_owner.sent(status)) {
            throw StopScan();
        }
    }

    HprofTranslation& m_owner;
};

int32_t HprofTranslation::sendObjects() {
    HprofReader& reader = *m_in.m_reader;
    try {
        // Finding the character arrays takes a scan of its own, since an array may lie before or
        // after the string that uses it. It is left out when no strings are wanted or none were
        // met.
        if (m_in.m_sendStrings && !m_stringArrays.empty()) {
            std::sort(m_stringArrays.begin(), m_stringArrays.end());
            m_stringArrays.erase(std::unique(m_stringArrays.begin(), m_stringArrays.end()),
                                 m_stringArrays.end());
            StringPass strings(*this);
            reader.scan(strings, HprofVisitor::kWantsPrimitiveArrays);
            // sendString() bisects by array id.
            std::sort(m_strings.begin(), m_strings.end(),
                      [](const StringValue& a, const StringValue& b) { return a.m_array < b.m_array; });
            std::vector<uint64_t>().swap(m_stringArrays);
        }
        ObjectPass objects(*this);
        // Class dumps are not asked for again: the String offsets and the field lists are kept
        // from the index.
        reader.scan(objects, HprofVisitor::kWantsInstances | HprofVisitor::kWantsObjectArrays |
                                 HprofVisitor::kWantsPrimitiveArrays);
    } catch (const StopScan&) {
        return kAbortFailed;
    }
    std::vector<StringValue>().swap(m_strings);
    if (m_truncatedStrings > 0) {
        m_log->logFormatted(util::Log::kInfo, "Truncated %lld String values to %d characters",
                            static_cast<long long>(m_truncatedStrings),
                            static_cast<int>(MemDumpClient::kMaxStringLength));
    }
    return 0;
}

// ---- roots and references

bool HprofTranslation::sendRoot(uint8_t tag, uint64_t object, uint32_t thread) {
    const uint32_t id = dumpIdOf(object);
    // A root whose object is not sent is no failure, so true lets the caller go on to the next
    // one.
    if (id == 0) {
        return true;
    }
    bool stackRoot = false;
    const int kind = JvmtiExtendedHeap::mapRootKind(rootKindOf(tag, stackRoot));
    if (!stackRoot) {
        return sent(m_in.m_client->sendPrimitiveArrayDumpType(kind, id));
    }
    // m_threads must be sorted, which sendReferences() does first. Searching for (serial, 0) finds
    // the first entry of that serial.
    const auto found =
        std::lower_bound(m_threads.begin(), m_threads.end(), std::make_pair(thread, uint64_t{0}));
    // The root is still sent when its thread is unknown, with a thread id of 0.
    const uint32_t threadId =
        found != m_threads.end() && found->first == thread ? dumpIdOf(found->second) : 0;
    return sent(m_in.m_client->sendPrimitiveArrayDumpType2(kind, id, threadId));
}

// The roots read again, where the index kept too many.
class HprofTranslation::RootPass : public HprofVisitor {
public:
    explicit RootPass(HprofTranslation& owner) : m_owner(owner) {}
    void onRoot(uint8_t tag, uint64_t object, uint32_t thread, uint64_t extra) override {
        // The same test as in IndexPass::onRoot(), so the roots sent do not depend on whether the
        // index could keep them. Change both together.
        if (tag == kRootJniGlobal &&
            std::binary_search(m_owner.m_ownReferences.begin(), m_owner.m_ownReferences.end(),
                               referenceAddress(extra))) {
            return;
        }
        if (!m_owner.sendRoot(tag, object, thread)) {
            throw StopScan();
        }
    }

private:
    HprofTranslation& m_owner;
};

// Sends the edges of the object graph, with the id of a class or object as the referrer. It looks
// targets up by address, so the ids from number() must be final before it runs.
class HprofTranslation::ReferencePass : public HprofVisitor {
public:
    explicit ReferencePass(HprofTranslation& owner) : m_owner(owner) {}

    void onClassDump(const HprofClassDump& dump) override {
        const uint32_t index = m_owner.findFileClass(dump.id);
        if (index == kNoClass || m_owner.m_fileClasses[index].m_classIndex < 0) {
            return;
        }
        const FileClass& klass = m_owner.m_fileClasses[index];
        const uint32_t holder = static_cast<uint32_t>(klass.m_classIndex + 1);
        // These references have no position, hence -1. refer() drops the ones whose target is null
        // or was not sent.
        refer(JVMTI_REFERENCE_CLASS_LOADER, m_owner.dumpIdOf(dump.loader), holder, -1);
        refer(JVMTI_REFERENCE_PROTECTION_DOMAIN, m_owner.dumpIdOf(dump.protectionDomain), holder, -1);
        refer(JVMTI_REFERENCE_SIGNERS, m_owner.dumpIdOf(dump.signers), holder, -1);
        // A class dump does not list the interfaces, so they come from the table of loaded
        // classes. A negative entry has no class in the table.
        for (int32_t implemented : m_owner.m_in.m_classes->at(klass.m_classIndex).m_interfaces) {
            if (implemented >= 0) {
                refer(JVMTI_REFERENCE_INTERFACE, static_cast<uint32_t>(implemented + 1), holder, -1);
            }
        }
        for (const HprofStatic& field : dump.statics) {
            // The resolved references array is left out as a static field, because onObjectArray()
            // reports its elements as constant pool references of the class.
            if (field.type != kHprofObject || field.value == 0 ||
                field.name == m_owner.m_resolvedReferencesNameId) {
                continue;
            }
            // Looked up before the field index, so that a field whose target is not sent costs no
            // name lookup.
            const uint32_t target = m_owner.dumpIdOf(field.value);
            if (target == 0) {
                continue;
            }
            const int32_t fieldIndex = m_owner.staticFieldIndex(klass, field);
            if (fieldIndex >= 0) {
                refer(JVMTI_REFERENCE_STATIC_FIELD, target, holder, fieldIndex);
            }
        }
    }
    void onInstance(uint64_t id, uint64_t classId, const uint8_t* values, uint32_t bytes) override {
        uint32_t dumpId = 0;
        const uint32_t index = m_owner.sentObjectClass(id, classId, dumpId);
        if (index == kNoClass) {
            return;
        }
        const int idSize = m_owner.m_in.m_reader->idSize();
        for (const PlannedField& field : m_owner.planOf(index)) {
            // The plan may hold primitive fields as well, which ObjectPass has sent. References
            // are read at the file's id size.
            if (field.m_type != kHprofObject || field.m_offset + static_cast<uint32_t>(idSize) > bytes) {
                continue;
            }
            refer(JVMTI_REFERENCE_FIELD,
                  m_owner.dumpIdOf(HprofReader::readId(values + field.m_offset, idSize)), dumpId,
                  field.m_index);
        }
    }
    void onObjectArray(uint64_t id, uint64_t, uint32_t, HprofIds& elements) override {
        // sentObjectClass() would not do here: a resolved references array matters even when it
        // has no dump id of its own.
        const uint32_t dumpId = m_owner.m_objects.findNext(id, m_owner.m_holderCursor);
        uint32_t poolHolder = 0;
        if (!m_owner.m_resolvedReferences.empty()) {
            const auto pool = m_owner.m_resolvedReferences.find(id);
            if (pool != m_owner.m_resolvedReferences.end() &&
                m_owner.m_fileClasses[pool->second].m_classIndex >= 0) {
                poolHolder = static_cast<uint32_t>(m_owner.m_fileClasses[pool->second].m_classIndex + 1);
            }
        }
        // Returning without reading the elements is allowed; the reader skips what is left.
        if (dumpId == 0 && poolHolder == 0) {
            return;
        }
        // Runs on across chunks and counts null elements, so it is the real array index: the first
        // element of the second chunk has index 4096.
        int32_t index = 0;
        for (uint32_t n = elements.next(m_elements, kElementChunk); n > 0;
             n = elements.next(m_elements, kElementChunk)) {
            for (uint32_t i = 0; i < n; ++i, ++index) {
                if (m_elements[i] == 0) {
                    continue;
                }
                const uint32_t target = m_owner.dumpIdOf(m_elements[i]);
                // An array can be both a sent object and a class's resolved references, in which
                // case each element gives two references.
                if (dumpId != 0) {
                    refer(JVMTI_REFERENCE_ARRAY_ELEMENT, target, dumpId, index);
                }
                if (poolHolder != 0) {
                    refer(JVMTI_REFERENCE_CONSTANT_POOL, target, poolHolder, index);
                }
            }
        }
    }

private:
    void refer(int kind, uint32_t target, uint32_t referrer, int32_t index) {
        // The one place where references from or to something not sent are dropped, so the callers
        // above need not test the ids they pass.
        if (target == 0 || referrer == 0) {
            return;
        }
        ++m_owner.m_referencesSent;
        if (!m_owner.sent(m_owner.m_in.m_client->sendObjectReference(kind, target, referrer, index))) {
            throw StopScan();
        }
    }

    HprofTranslation& m_owner;
    // Takes 4096 * 8 = 32768 bytes. The pass is a local of sendReferences(), so this lies on that
    // thread's stack; mind it when raising kElementChunk.
    uint64_t m_elements[kElementChunk];
};

int32_t HprofTranslation::sendReferences() {
    HprofReader& reader = *m_in.m_reader;
    // Needed by sendRoot() on both paths below.
    std::sort(m_threads.begin(), m_threads.end());
    try {
        if (m_tooManyRoots) {
            RootPass roots(*this);
            reader.scan(roots, HprofVisitor::kWantsRoots);
        } else {
            for (const Root& root : m_roots) {
                if (!sendRoot(root.m_tag, root.m_object, root.m_thread)) {
                    return kAbortFailed;
                }
            }
            std::vector<Root>().swap(m_roots);
        }
        ReferencePass references(*this);
        // Primitive arrays hold no references, so they are not asked for and the reader can skip
        // them.
        reader.scan(references, HprofVisitor::kWantsClassDumps | HprofVisitor::kWantsInstances |
                                    HprofVisitor::kWantsObjectArrays);
    } catch (const StopScan&) {
        return kAbortFailed;
    }
    return 0;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
