/*
 * Builds one small set of classes in two matching forms: the fake JVMTI environment with its class
 * table, and an HPROF file of the same classes with a few objects and roots. The constructor fills
 * the first form and records the classes' and loader's reference values in m_inputs. dumpFile
 * later writes those same values as the JNI global references of the file, so a reader can tie the
 * file's class ids to the class table. The tied variant goes through PhantomReferences instead and
 * belongs with referentInputs.
 */
#include "support/SmallHeapVm.h"

#include <jvmti.h>

#include <string>
#include <utility>

namespace testsupport {

using technology::java::jvmti::heap::HeapClassTable;

SmallHeapVm::SmallHeapVm() {
    m_jni = std::make_unique<FakeJni>(m_fake);
    jobject loader = m_fake.addClassLoader("Lcom/example/Loader;");
    // The order is a contract: the indices below, the setFields calls, m_loaderReferences and the
    // listed array of dumpFile go by these positions, 0 for Object up to 6 for the loader's class.
    m_classes = {m_fake.addClass("Ljava/lang/Object;"),
                 m_fake.addClass("Ljava/lang/String;"),
                 m_fake.addClass("Lcom/example/Base;", loader),
                 m_fake.addClass("Lcom/example/Sub;", loader),
                 m_fake.addClass("[B"),
                 m_fake.addClass("[Ljava/lang/Object;"),
                 m_fake.findClass("Lcom/example/Loader;")};
    // Starts at 1 because Object has no superclass. Sub gets Object here too and is corrected to
    // Base right after, so that line must follow the loop.
    for (size_t i = 1; i < m_classes.size(); ++i) {
        m_fake.object(m_classes[i]).superclass = m_classes[0];
    }
    m_fake.object(m_classes[3]).superclass = m_classes[2];
    m_fake.object(m_classes[4]).status |= JVMTI_CLASS_STATUS_ARRAY;
    m_fake.object(m_classes[5]).status |= JVMTI_CLASS_STATUS_ARRAY;
    for (const auto& field :
         std::vector<std::pair<const char*, const char*>>{{"value", "[B"}, {"coder", "B"}, {"hash", "I"}}) {
        m_fake.addField(m_classes[1], field.first, field.second, 0x0002);
    }
    // Flag 0x0008 is static and 0x0002 private, as in class files; the static ones match the
    // fields passed as true to setFields below.
    m_fake.addField(m_classes[2], "STATIC_REF", "Ljava/lang/Object;", 0x0008);
    m_fake.addField(m_classes[2], "COUNT", "J", 0x0008);
    m_fake.addField(m_classes[2], "base", "I", 0x0002);
    m_fake.addField(m_classes[2], "link", "Ljava/lang/Object;", 0x0002);
    m_fake.addField(m_classes[3], "sub", "J", 0x0002);
    m_table = std::make_unique<HeapClassTable>(m_fake.env(), m_jni->env());
    // The table's indices are positions in m_classes, so setFields(1, ...) describes String, 2
    // Base and 3 Sub. Types are cut to their first character: '[' for byte[], 'L' for an object.
    m_table->build(m_classes.data(), static_cast<int32_t>(m_classes.size()));
    // What the class loop learns of the fields.
    m_table->setFields(
        1, {{"value", '[', false, nullptr}, {"coder", 'B', false, nullptr}, {"hash", 'I', false, nullptr}});
    m_table->setFields(2, {{"STATIC_REF", 'L', true, nullptr},
                           {"COUNT", 'J', true, nullptr},
                           {"base", 'I', false, nullptr},
                           {"link", 'L', false, nullptr}});
    m_table->setFields(3, {{"sub", 'J', false, nullptr}});
    // Parallel to m_classes: entry i is the reference value that dumpFile writes for class i.
    for (jclass klass : m_classes) {
        m_inputs.m_classReferences.push_back(reinterpret_cast<uintptr_t>(klass));
    }
    // Also parallel to m_classes; 0 stands for no loader reference, and Base and Sub share the one
    // loader.
    m_inputs.m_loaderReferences.assign(m_classes.size(), 0);
    m_inputs.m_loaderReferences[2] = reinterpret_cast<uintptr_t>(loader);
    m_inputs.m_loaderReferences[3] = reinterpret_cast<uintptr_t>(loader);
    m_loaderHandle = reinterpret_cast<uintptr_t>(loader);
    // The columns are rank, instances, bytes and class name. The String line also has a module
    // suffix.
    m_histogram.parse("   1:   2   48  com.example.Sub\n   2:   4   96  java.lang.String (java.base@17)\n");
}

SmallHeapVm::~SmallHeapVm() = default;

technology::java::jvmti::heap::HprofTranslation::Inputs SmallHeapVm::referentInputs() const {
    technology::java::jvmti::heap::HprofTranslation::Inputs inputs = m_inputs;
    inputs.m_tiesThroughReferents = true;
    // The tied file has no global reference to the loader, so none is promised here. The extra
    // class reference becomes entry 7, matching the last PhantomReference of dumpFile. m_inputs
    // itself is unchanged, as this works on a copy.
    inputs.m_loaderReferences.assign(inputs.m_loaderReferences.size(), 0);
    inputs.m_classReferences.push_back(kGoneClassReference);
    return inputs;
}

HprofFileBuilder SmallHeapVm::dumpFile(int idSize, uint32_t longString, bool tiedThroughReferents) const {
    HprofFileBuilder file(idSize);
    const std::vector<std::pair<uint64_t, const char*>> names = {{kNameObject, "java/lang/Object"},
                                                                 {kNameString, "java/lang/String"},
                                                                 {kNameBase, "com/example/Base"},
                                                                 {kNameSub, "com/example/Sub"},
                                                                 {kNameBytes, "[B"},
                                                                 {kNameObjects, "[Ljava/lang/Object;"},
                                                                 {kNameLate, "com/example/Late"},
                                                                 {kNameValue, "value"},
                                                                 {kNameCoder, "coder"},
                                                                 {kNameBaseField, "base"},
                                                                 {kNameLink, "link"},
                                                                 {kNameSubField, "sub"},
                                                                 {kNameResolved, "<resolved_references>"},
                                                                 {kNameStaticRef, "STATIC_REF"},
                                                                 {kNameHash, "hash"},
                                                                 {kNameCount, "COUNT"},
                                                                 {kNameLoader, "com/example/Loader"}};
    for (const auto& name : names) {
        file.utf8(name.first, name.second);
    }
    if (tiedThroughReferents) {
        file.utf8(kNameReference, "java/lang/ref/Reference");
        file.utf8(kNamePhantom, "java/lang/ref/PhantomReference");
        file.utf8(kNameReferent, "referent");
        file.utf8(kNameQueue, "queue");
    }
    const std::vector<std::pair<uint64_t, uint64_t>> classes = {
        {kObject, kNameObject}, {kString, kNameString},   {kBase, kNameBase}, {kSub, kNameSub},
        {kBytes, kNameBytes},   {kObjects, kNameObjects}, {kLate, kNameLate}, {kLoaderClass, kNameLoader}};
    // Serials run from 1: the eight classes take 1 to 8, and the tied variant adds 9 and 10.
    uint32_t serial = 1;
    for (const auto& klass : classes) {
        file.loadClass(serial++, klass.first, klass.second);
    }
    if (tiedThroughReferents) {
        file.loadClass(serial++, kReferenceClass, kNameReference);
        file.loadClass(serial++, kPhantomClass, kNamePhantom);
    }
    file.beginSegment();
    file.classDump(kObject, 0, 0, {}, {});
    // The numbers are HPROF basic types: 2 object, 8 byte, 10 int, 11 long. Instances below must
    // write their values in this order and width, or a reader would split the bytes wrongly.
    file.classDump(kString, kObject, 0, {}, {{kNameValue, 2}, {kNameCoder, 8}, {kNameHash, 10}});
    // Statics carry their value as well, so COUNT is the long 5. The resolved references appear as
    // a static that the class table's fields for Base do not have.
    file.classDump(kBase, kObject, kLoader,
                   {{kNameStaticRef, 2, kArray}, {kNameCount, 11, 5}, {kNameResolved, 2, kResolved}},
                   {{kNameBaseField, 10}, {kNameLink, 2}});
    file.classDump(kSub, kBase, kLoader, {}, {{kNameSubField, 11}});
    file.classDump(kBytes, kObject, 0, {}, {});
    file.classDump(kObjects, kObject, 0, {}, {});
    // Late is in neither m_classes nor listed, so the file knows a class that the class table
    // lacks.
    file.classDump(kLate, kObject, 0, {}, {});
    file.classDump(kLoaderClass, kObject, 0, {}, {});
    if (tiedThroughReferents) {
        file.classDump(kReferenceClass, kObject, 0, {}, {{kNameReferent, 2}, {kNameQueue, 2}});
        file.classDump(kPhantomClass, kReferenceClass, 0, {}, {});
    }
    file.instance(kLoader, kLoaderClass, "");
    // Sub's own field first, then Base's.
    file.instance(kSubInstance, kSub, file.values().u8(uint64_t(-1)).u4(7).id(kLatin).bytes());
    // Value, coder and hash: 13 bytes with 8-byte ids, 9 with 4-byte ids. Coder 0 means Latin-1
    // and 1 UTF-16. The value 0x999 of kLost names no record in the file.
    file.instance(kLatin, kString, file.values().id(kLatinBytes).u1(0).u4(0).bytes());
    file.instance(kWide, kString, file.values().id(kWideBytes).u1(1).u4(0).bytes());
    file.instance(kLost, kString, file.values().id(0x999).u1(0).u4(0).bytes());
    file.instance(kLong, kString, file.values().id(kLongBytes).u1(0).u4(0).bytes());
    // The thread object is simply another Sub: sub 3, base 8 and a null link.
    file.instance(kThread, kSub, file.values().u8(3).u4(8).id(0).bytes());
    // The count is in elements, here bytes: 3 for abc and 4 for the two UTF-16 units below. Those
    // need an explicit string length, as their second byte is zero and would end the literal
    // early.
    file.primitiveArray(kLatinBytes, 8, 3, "abc");
    // "\u00e9\u4e2d" in the VM's byte order (little-endian here).
    file.primitiveArray(kWideBytes, 8, 4, std::string("\xe9\x00\x2d\x4e", 4));
    file.primitiveArray(kLongBytes, 8, longString, std::string(longString, 'z'));
    file.instance(kLateInstance, kLate, "");
    // Reached through Base's STATIC_REF; the last element is null.
    file.objectArray(kArray, kObjects, {kSubInstance, kLateInstance, 0});
    file.objectArray(kResolved, kObjects, {kLatin});
    // The dump's own global references, then the program's roots.
    const uint64_t listed[] = {kObject, kString, kBase, kSub, kBytes, kObjects, kLoaderClass};
    if (tiedThroughReferents) {
        // Their PhantomReferences (a class that unloaded last, its referent null), each named by the dump's
        // global reference.
        for (size_t i = 0; i <= m_classes.size(); ++i) {
            const uint64_t referent = i < m_classes.size() ? listed[i] : 0;
            // Two ids, referent then queue, both inherited from Reference; PhantomReference
            // declares no field of its own.
            file.instance(kPhantoms + i, kPhantomClass, file.values().id(referent).id(0).bytes());
            file.root(0x01, kPhantoms + i, 0,
                      i < m_classes.size() ? m_inputs.m_classReferences[i] : uint64_t{kGoneClassReference});
        }
    } else {
        // Here the global references name the classes directly, and one more names the loader with
        // the value stored for Base and Sub.
        for (size_t i = 0; i < m_classes.size(); ++i) {
            file.root(0x01, listed[i], 0, m_inputs.m_classReferences[i]);
        }
        file.root(0x01, kLoader, 0, m_loaderHandle);
    }
    // This reference value is in none of the lists of m_inputs, so it counts as the program's own
    // root.
    file.root(0x01, kSubInstance, 0, kForeignGlobal);
    // Thread serial 4 ties the Java frame root of the next line to this thread object.
    file.root(0x08, kThread, 4, 1);
    file.root(0x03, kLatin, 4, 0);
    file.root(0x05, kObject);
    file.root(0x07, kLateInstance);
    return file;
}

}  // namespace testsupport
