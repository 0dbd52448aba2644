#pragma once

#include <jni.h>
#include <jvmti.h>

#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The loaded classes of a heap dump as JVMTI describes them, in the order of the loaded-class list (index i
// is the class of dump id i + 1): each class's superclass and interfaces within the list and the number of
// fields it declares, from which follow the field indices JVMTI's heap functions give references and values:
//
// the fields of a class C and its superclasses are numbered from java.lang.Object down to C, each class's in
// the order GetClassFields gives them, statics included; the numbering starts after the fields of every
// interface C implements (directly, through a superclass or through a superinterface). An interface's own
// fields come after those of all its superinterfaces.
//
// A class whose superclass or interfaces lie outside the list (loaded after it was taken) or whose fields
// cannot be read has no index for its fields (-1).
class HeapClassTable {
public:
    // An entry whose superclasses were not counted yet.
    static constexpr int32_t kNotCounted = INT32_MIN;

    struct Field {
        std::string m_name;
        // The first letter of the field's signature.
        char m_type;
        bool m_static;
        jfieldID m_id;
    };
    struct Entry {
        jclass m_class = nullptr;
        int32_t m_super = -1;
        // The superclass is not in the list (loaded after it was taken).
        bool m_superOutside = false;
        // The interfaces it declares (-1 for one outside the list).
        std::vector<int32_t> m_interfaces;
        bool m_isInterface = false;
        // Fields the class declares (-1: not known), those of its superclasses together, and those of every
        // interface it implements (an interface: of its superinterfaces).
        int32_t m_fieldCount = -1;
        int32_t m_above = kNotCounted;
        int32_t m_interfaceFields = -1;
        // The fields in GetClassFields order, once described (setFields).
        std::vector<Field> m_fields;
    };

    // The environments of the dumping thread (env may be null: no superclasses then).
    HeapClassTable(jvmtiEnv* jvmti, JNIEnv* env);

    // Reads every class of the list (references that stay valid for the table's life, or until replaced;
    // not owned).
    void build(const jclass* classes, int32_t count);
    // The reference the entry's class is reached by from now on (null: the class is gone).
    void replaceClass(int32_t index, jclass klass) { m_entries[static_cast<size_t>(index)].m_class = klass; }
    int32_t size() const { return static_cast<int32_t>(m_entries.size()); }
    const Entry& at(int32_t index) const { return m_entries[static_cast<size_t>(index)]; }
    // The index of a class, or -1 when it is not in the list.
    int32_t indexOf(jclass klass) const;

    // JVMTI's index of the field at position in the fields of class declaring, in an object of class holder
    // (for a static field holder is declaring); -1 when not known.
    int32_t fieldIndex(int32_t holder, int32_t declaring, int32_t position) const;
    // The position of a field of the class by name, type letter and kind; -1 without one.
    int32_t positionOf(int32_t index, const std::string& name, char type, bool isStatic) const;
    void setFields(int32_t index, std::vector<Field> fields);

private:
    int32_t aboveOf(int32_t index);
    int32_t interfaceFieldsOf(int32_t index);

    jvmtiEnv* m_jvmti;
    JNIEnv* m_env;
    std::vector<Entry> m_entries;
    std::unordered_multimap<jint, int32_t> m_byHash;
    // Per entry: the pass of interfaceFieldsOf that last met it.
    std::vector<uint32_t> m_seen;
    uint32_t m_pass;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
