/*
 * Reaches the memory in which the VM keeps its performance counters and finds text counters there
 * by name. ofThisVm gets the address and size through Java and keeps them, or the problem, in
 * s_thisVm for later callers. findText walks the entries from that address and checks offsets and
 * lengths against the bounds before it follows them. The Text it returns points into the VM's
 * memory and copies nothing, so it shows later writes of the VM and holds only as long as the
 * memory stays mapped.
 */
#include "technology/java/jvmti/heap/PerfDataCounters.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "technology/java/AutoJniLocalFrame.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

constexpr unsigned char kMagic[] = {0xca, 0xfe, 0xc0, 0xc0};
constexpr size_t kPrologueBytes = 32;
constexpr size_t kEntryHeaderBytes = 20;
// The prologue's byte-order field: 1 for a little-endian VM.
constexpr unsigned char kLittleEndian = 1;

int32_t readInt(const unsigned char* at) {
    // Copied because the address may not be aligned for an int32_t; the bytes are taken in native
    // order, which findText has compared with the prologue's before it reads a number.
    int32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

bool nativeIsLittleEndian() {
    const uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// What the first successful look-up found, for the VM's life.
struct ThisVm {
    std::mutex m_mutex;
    bool m_looked = false;
    const void* m_base = nullptr;
    size_t m_capacity = 0;
    std::string m_problem;
};

// Shared by all threads; its fields are read and written only under m_mutex.
ThisVm s_thisVm;

// Takes the pending exception (cleared) into problem, after what; false.
bool fail(JNIEnv* env, const char* what, std::string& problem) {
    problem = what;
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        problem += " (an exception)";
    }
    return false;
}

bool lookUp(JNIEnv* env, const void*& base, size_t& capacity, std::string& problem) {
    // Frees the local references made here on every return. The buffer object may go too, since
    // the address it gave is the VM's memory and not the buffer's.
    AutoJniLocalFrame frame(env, 16);
    jclass perfType = env->FindClass("jdk/internal/perf/Perf");
    if (perfType == nullptr) {
        return fail(env, "no jdk.internal.perf.Perf", problem);
    }
    jmethodID getPerf = env->GetStaticMethodID(perfType, "getPerf", "()Ljdk/internal/perf/Perf;");
    if (getPerf == nullptr) {
        return fail(env, "no Perf.getPerf", problem);
    }
    jobject perf = env->CallStaticObjectMethod(perfType, getPerf);
    if (env->ExceptionCheck() || perf == nullptr) {
        return fail(env, "Perf.getPerf failed", problem);
    }
    // Attached to this VM (0): the memory is the VM's own and never unmapped. The signature differs between
    // JDKs.
    jobject buffer = nullptr;
    jmethodID attach = env->GetMethodID(perfType, "attach", "(I)Ljava/nio/ByteBuffer;");
    if (attach != nullptr) {
        buffer = env->CallObjectMethod(perf, attach, 0);
    } else {
        // The failed look-up left a NoSuchMethodError pending, and the next GetMethodID must not
        // be called with one.
        env->ExceptionClear();
        attach = env->GetMethodID(perfType, "attach", "(ILjava/lang/String;)Ljava/nio/ByteBuffer;");
        if (attach == nullptr) {
            return fail(env, "no Perf.attach", problem);
        }
        jstring mode = env->NewStringUTF("r");
        if (mode == nullptr) {
            return fail(env, "no text for Perf.attach", problem);
        }
        buffer = env->CallObjectMethod(perf, attach, 0, mode);
    }
    if (env->ExceptionCheck() || buffer == nullptr) {
        return fail(env, "the VM's performance counters cannot be attached to", problem);
    }
    void* address = env->GetDirectBufferAddress(buffer);
    const jlong bytes = env->GetDirectBufferCapacity(buffer);
    // A buffer shorter than the prologue is refused here, so the capacity handed on covers at
    // least the 32 bytes findText reads first. A capacity of -1, JNI's answer for a buffer that is
    // not direct, fails the same test.
    if (address == nullptr || bytes < static_cast<jlong>(kPrologueBytes)) {
        problem = "the VM keeps no performance counters (-XX:-UsePerfData)";
        return false;
    }
    base = address;
    capacity = static_cast<size_t>(bytes);
    return true;
}

}  // namespace

std::string PerfDataCounters::Text::read() const {
    if (!found()) {
        return std::string();
    }
    // The search is bounded by the capacity, because a text that fills its counter may have no
    // NUL.
    const void* end = std::memchr(m_data, '\0', static_cast<size_t>(m_capacity));
    return std::string(m_data, end != nullptr ? static_cast<const char*>(end) - m_data
                                              : static_cast<ptrdiff_t>(m_capacity));
}

bool PerfDataCounters::Text::equals(const char* text) const {
    if (!found() || text == nullptr) {
        return false;
    }
    const size_t length = std::strlen(text);
    // A text as long as the capacity leaves no place for the NUL: 8 characters in an 8-byte
    // counter are refused. This also keeps data[length] below within the counter.
    if (length >= static_cast<size_t>(m_capacity)) {
        return false;
    }
    // Byte by byte through volatile reads: the VM may write the text meanwhile (never at the safepoint the
    // callers read it at), and a torn read must stay inside the counter.
    const volatile char* data = m_data;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != text[i]) {
            return false;
        }
    }
    return data[length] == '\0';
}

PerfDataCounters::Text PerfDataCounters::findText(const void* base, size_t capacity, const char* name) {
    Text none;
    const unsigned char* const memory = static_cast<const unsigned char*>(base);
    if (memory == nullptr || name == nullptr || capacity < kPrologueBytes ||
        std::memcmp(memory, kMagic, sizeof kMagic) != 0 ||
        (memory[4] == kLittleEndian) != nativeIsLittleEndian()) {
        return none;
    }
    const int32_t used = readInt(memory + 8);
    const int32_t firstEntry = readInt(memory + 24);
    const int32_t entries = readInt(memory + 28);
    // What the VM has written so far, within the memory.
    const size_t end = used > 0 && static_cast<size_t>(used) <= capacity ? static_cast<size_t>(used) : capacity;
    // The first entry cannot begin inside the prologue, and the check rules out a negative offset
    // before it becomes a size_t.
    if (firstEntry < static_cast<int32_t>(kPrologueBytes) || entries < 0) {
        return none;
    }
    const size_t nameLength = std::strlen(name);
    size_t at = static_cast<size_t>(firstEntry);
    for (int32_t i = 0; i < entries; ++i) {
        // at is compared first, since end - at would wrap if at lay beyond end.
        if (at > end || end - at < kEntryHeaderBytes) {
            return none;
        }
        const unsigned char* entry = memory + at;
        const int32_t length = readInt(entry);
        const int32_t nameOffset = readInt(entry + 4);
        const int32_t vectorLength = readInt(entry + 8);
        const unsigned char type = entry[12];
        const int32_t dataOffset = readInt(entry + 16);
        // The minimum length makes each step advance by at least 20 bytes, so a zero length cannot
        // hold the walk in place; the maximum keeps the entry within end.
        if (length < static_cast<int32_t>(kEntryHeaderBytes) || static_cast<size_t>(length) > end - at) {
            return none;
        }
        const size_t entryEnd = static_cast<size_t>(length);
        // The name needs room for its NUL as well: in an entry of 40 bytes with the name at 20,
        // the 20 bytes left hold "sun.gc.cause" (12 characters) and its NUL. Comparing the NUL too
        // keeps a longer name with the same beginning from matching.
        if (nameOffset >= static_cast<int32_t>(kEntryHeaderBytes) && static_cast<size_t>(nameOffset) < entryEnd &&
            entryEnd - static_cast<size_t>(nameOffset) > nameLength &&
            std::memcmp(entry + nameOffset, name, nameLength) == 0 && entry[nameOffset + nameLength] == '\0') {
            // The whole vector must lie in the entry: with data at 32 in an entry of 40 bytes, a
            // vector length of 8 passes and 9 does not. A matching name with unfit data ends the
            // search.
            if (type != 'B' || vectorLength <= 0 || dataOffset < static_cast<int32_t>(kEntryHeaderBytes) ||
                static_cast<size_t>(dataOffset) > entryEnd ||
                entryEnd - static_cast<size_t>(dataOffset) < static_cast<size_t>(vectorLength)) {
                return none;
            }
            Text text;
            text.m_data = reinterpret_cast<const char*>(entry + dataOffset);
            text.m_capacity = vectorLength;
            return text;
        }
        at += entryEnd;
    }
    return none;
}

bool PerfDataCounters::ofThisVm(JNIEnv* env, const void*& base, size_t& capacity, std::string& problem) {
    // The look-up calls into Java, outside the lock; two threads that look at once find the same.
    bool looked = false;
    {
        std::lock_guard<std::mutex> lock(s_thisVm.m_mutex);
        looked = s_thisVm.m_looked;
    }
    if (!looked) {
        // Not recorded as looked up, so a later call with an environment can still succeed.
        if (env == nullptr) {
            problem = "no JNI environment";
            return false;
        }
        const void* found = nullptr;
        size_t bytes = 0;
        std::string why;
        try {
            // The result is not tested here: after a failure found stays null and why holds the
            // reason, and both are stored below as the lasting answer.
            lookUp(env, found, bytes, why);
        } catch (const std::exception& e) {
            // No local frame: tried again next time.
            problem = e.what();
            return false;
        }
        // A VM without counters keeps none later either.
        std::lock_guard<std::mutex> lock(s_thisVm.m_mutex);
        // Another thread may have stored its result since the first check; the first one stays, so
        // all callers get the same answer.
        if (!s_thisVm.m_looked) {
            s_thisVm.m_looked = true;
            s_thisVm.m_base = found;
            s_thisVm.m_capacity = bytes;
            s_thisVm.m_problem = why;
        }
    }
    std::lock_guard<std::mutex> lock(s_thisVm.m_mutex);
    base = s_thisVm.m_base;
    capacity = s_thisVm.m_capacity;
    problem = s_thisVm.m_problem;
    return base != nullptr;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
