/*
 * Turns a list of loaded classes into numbers from which JVMTI's field index can be computed by
 * addition. build fills the hash index first, then reads each class's fields, interfaces and
 * superclass through JVMTI and JNI, turning class references into list indices with indexOf. Once
 * every entry has been read, aboveOf and interfaceFieldsOf store their sums in the entries, and
 * fieldIndex later only adds them up. An unknown is kept as -1 and carried into whatever depends
 * on it. Field descriptions arrive separately through setFields, and positionOf finds nothing for
 * a class until then.
 */
#include "technology/java/jvmti/heap/HeapClassTable.h"

#include <climits>
#include <utility>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

HeapClassTable::HeapClassTable(jvmtiEnv* jvmti, JNIEnv* env) : m_jvmti(jvmti), m_env(env), m_pass(0) {}

int32_t HeapClassTable::indexOf(jclass klass) const {
    if (klass == nullptr) {
        return -1;
    }
    jint hash = 0;
    if (m_jvmti->GetObjectHashCode(klass, &hash) != JVMTI_ERROR_NONE) {
        return -1;
    }
    // Different classes can share an identity hash, so IsSameObject decides among the candidates.
    // Without a JNI environment the first candidate is taken.
    const auto range = m_byHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        if (m_env == nullptr ||
            m_env->IsSameObject(klass, m_entries[static_cast<size_t>(it->second)].m_class)) {
            return it->second;
        }
    }
    return -1;
}

void HeapClassTable::build(const jclass* classes, int32_t count) {
    m_entries.assign(static_cast<size_t>(count > 0 ? count : 0), Entry());
    m_byHash.clear();
    m_byHash.reserve(m_entries.size());
    // The hash index must be complete before the next loop, because a class may stand in the list
    // before its superclass or interfaces, and indexOf would return -1 for them.
    for (int32_t i = 0; i < count; ++i) {
        Entry& entry = m_entries[static_cast<size_t>(i)];
        entry.m_class = classes[i];
        jint hash = 0;
        if (classes[i] != nullptr && m_jvmti->GetObjectHashCode(classes[i], &hash) == JVMTI_ERROR_NONE) {
            m_byHash.emplace(hash, i);
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        Entry& entry = m_entries[static_cast<size_t>(i)];
        jclass klass = entry.m_class;
        if (klass == nullptr) {
            continue;
        }
        jint status = 0;
        if (m_jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE) {
            continue;
        }
        jboolean isInterface = JNI_FALSE;
        entry.m_isInterface = m_jvmti->IsInterface(klass, &isInterface) == JVMTI_ERROR_NONE && isInterface;
        if ((status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) != 0) {
            // Arrays and primitive types declare no fields; their superclass is java.lang.Object.
            entry.m_fieldCount = 0;
        } else if ((status & JVMTI_CLASS_STATUS_PREPARED) != 0) {
            // GetClassFields and GetImplementedInterfaces need a prepared class. One that is only
            // loaded keeps the field count -1, so no index is given for fields below it.
            jint fields = 0;
            jfieldID* ids = nullptr;
            if (m_jvmti->GetClassFields(klass, &fields, &ids) == JVMTI_ERROR_NONE) {
                entry.m_fieldCount = fields;
                m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(ids));
            }
            jint interfaces = 0;
            jclass* implemented = nullptr;
            if (m_jvmti->GetImplementedInterfaces(klass, &interfaces, &implemented) == JVMTI_ERROR_NONE) {
                for (jint k = 0; k < interfaces; ++k) {
                    const int32_t found = indexOf(implemented[k]);
                    // An interface outside the list leaves the count unknown.
                    entry.m_interfaces.push_back(found);
                    if (m_env != nullptr) {
                        m_env->DeleteLocalRef(implemented[k]);
                    }
                }
                m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(implemented));
            } else {
                // A failed query must not look like a class without interfaces: the -1 makes
                // interfaceFieldsOf report the count as unknown.
                entry.m_interfaces.push_back(-1);
            }
        }
        if (m_env != nullptr && !entry.m_isInterface) {
            jclass super = m_env->GetSuperclass(klass);
            if (super != nullptr) {
                entry.m_super = indexOf(super);
                // A superclass outside the list: neither its fields nor its interfaces can be counted.
                entry.m_superOutside = entry.m_super < 0;
                m_env->DeleteLocalRef(super);
            }
            // A pending exception would make the JNI calls for the following classes illegal.
            if (m_env->ExceptionCheck()) {
                m_env->ExceptionClear();
            }
        }
    }
    // interfaceFieldsOf raises m_pass before using it, so 0 means not met yet.
    m_seen.assign(m_entries.size(), 0);
    for (int32_t i = 0; i < count; ++i) {
        aboveOf(i);
        interfaceFieldsOf(i);
    }
}

int32_t HeapClassTable::aboveOf(int32_t index) {
    // Up the superclass chain to the first class already counted (or the top), then down again.
    std::vector<int32_t> chain;
    for (int32_t at = index; at >= 0 && m_entries[static_cast<size_t>(at)].m_above == kNotCounted;
         at = m_entries[static_cast<size_t>(at)].m_super) {
        chain.push_back(at);
    }
    // The chain was collected from subclass to superclass, so walking it backwards sets each
    // superclass's m_above before its subclass reads it. With Object declaring 0 fields, A 2 and B
    // extending A, the results are 0 for Object, 0 for A and 2 for B.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Entry& entry = m_entries[static_cast<size_t>(*it)];
        if (entry.m_superOutside) {
            entry.m_above = -1;
        } else if (entry.m_super < 0) {
            // java.lang.Object, an interface, an array or a primitive type.
            entry.m_above = 0;
        } else {
            const Entry& super = m_entries[static_cast<size_t>(entry.m_super)];
            entry.m_above =
                super.m_above >= 0 && super.m_fieldCount >= 0 ? super.m_above + super.m_fieldCount : -1;
        }
    }
    return m_entries[static_cast<size_t>(index)].m_above;
}

int32_t HeapClassTable::interfaceFieldsOf(int32_t index) {
    ++m_pass;
    int64_t total = 0;
    bool known = true;
    std::vector<int32_t> pending;
    // The interfaces of the class and of its superclasses, and their superinterfaces, each once.
    for (int32_t klass = index; klass >= 0; klass = m_entries[static_cast<size_t>(klass)].m_super) {
        const Entry& entry = m_entries[static_cast<size_t>(klass)];
        pending.insert(pending.end(), entry.m_interfaces.begin(), entry.m_interfaces.end());
        known = known && !entry.m_superOutside;
    }
    while (!pending.empty() && known) {
        const int32_t next = pending.back();
        pending.pop_back();
        if (next < 0) {
            known = false;
            break;
        }
        // An interface reached by several routes, such as one declared by both a class and its
        // superclass, adds its fields once. The new pass number spares clearing m_seen for every
        // class.
        if (m_seen[static_cast<size_t>(next)] == m_pass) {
            continue;
        }
        m_seen[static_cast<size_t>(next)] = m_pass;
        const Entry& entry = m_entries[static_cast<size_t>(next)];
        if (entry.m_fieldCount < 0) {
            known = false;
            break;
        }
        total += entry.m_fieldCount;
        pending.insert(pending.end(), entry.m_interfaces.begin(), entry.m_interfaces.end());
    }
    Entry& entry = m_entries[static_cast<size_t>(index)];
    entry.m_interfaceFields = known && total <= INT32_MAX ? static_cast<int32_t>(total) : -1;
    return entry.m_interfaceFields;
}

int32_t HeapClassTable::fieldIndex(int32_t holder, int32_t declaring, int32_t position) const {
    if (holder < 0 || declaring < 0 || position < 0 || holder >= size() || declaring >= size()) {
        return -1;
    }
    const Entry& owner = m_entries[static_cast<size_t>(holder)];
    const Entry& declarer = m_entries[static_cast<size_t>(declaring)];
    if (owner.m_interfaceFields < 0 || declarer.m_above < 0) {
        return -1;
    }
    // The interface count comes from the holder, not the declaring class, since a subclass
    // implementing more interfaces shifts its inherited fields too. With 3 interface fields for
    // the holder, 2 fields above the declaring class and position 1, the index is 3 + 2 + 1 = 6.
    const int64_t index = static_cast<int64_t>(owner.m_interfaceFields) + declarer.m_above + position;
    return index <= INT32_MAX ? static_cast<int32_t>(index) : -1;
}

int32_t HeapClassTable::positionOf(int32_t index, const std::string& name, char type, bool isStatic) const {
    if (index < 0 || index >= size()) {
        return -1;
    }
    const std::vector<Field>& fields = m_entries[static_cast<size_t>(index)].m_fields;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Asking for 'L' also accepts an array field, as both hold references; asking for '['
        // accepts arrays alone.
        const bool sameType = fields[i].m_type == type || (type == 'L' && fields[i].m_type == '[');
        if (fields[i].m_static == isStatic && sameType && fields[i].m_name == name) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The order of fields must be that of GetClassFields, because positionOf returns places in this
// vector and fieldIndex counts on them. An index outside the table is ignored, and another build
// drops the descriptions.
void HeapClassTable::setFields(int32_t index, std::vector<Field> fields) {
    if (index >= 0 && index < size()) {
        m_entries[static_cast<size_t>(index)].m_fields = std::move(fields);
    }
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
