/*
 * Answers JNI and invocation calls from counters, maps and sets instead of a virtual machine. The
 * constructor fills two function tables and ties them to m_env and m_vm; a call through either
 * pointer lands in a static function of FakeJniFunctions, which gets back to its FakeJni through
 * the owner stored beside the table pointer. The counters, switches and thread sets are guarded by
 * m_mutex, so a test can read them while other threads call in. Class lookups go to the FakeJvmti
 * instead, which has to outlive this object because only a reference to it is held.
 */
#include "support/FakeJni.h"

#include <cstring>

#include "support/FakeJvmti.h"

namespace testsupport {

// The table entries are static functions, so their addresses fit the C function pointer slots. The
// struct is a friend of FakeJni and works on its private state directly.
struct FakeJniFunctions {
    static FakeJni& owner(JNIEnv* env) { return FakeJni::of(env); }

    static jint JNICALL GetVersion(JNIEnv*) { return JNI_VERSION_1_8; }

    static jint JNICALL PushLocalFrame(JNIEnv* env, jint) {
        FakeJni& fake = owner(env);
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        // The refusal comes before the count, so a failed push leaves no frame open and the caller
        // has nothing to pop.
        if (fake.m_outOfMemory) {
            return JNI_ENOMEM;
        }
        ++fake.m_openFrames;
        return JNI_OK;
    }

    static jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result) {
        FakeJni& fake = owner(env);
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        // The count has no floor: a pop without a push takes it from 0 to -1, and openFrames()
        // shows the imbalance.
        --fake.m_openFrames;
        return result;
    }

    static jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint) {
        FakeJni& fake = owner(env);
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        return fake.m_outOfMemory ? JNI_ENOMEM : JNI_OK;
    }

    static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
        if (object == nullptr) {
            return nullptr;
        }
        FakeJni& fake = owner(env);
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        // A new map entry starts at 0. Two calls for one handle give a count of 2 and return the
        // same pointer twice, so it takes two deletes to bring the handle back to nothing.
        ++fake.m_globals[object];
        return object;
    }

    static void JNICALL DeleteGlobalRef(JNIEnv* env, jobject object) {
        if (object == nullptr) {
            return;
        }
        FakeJni& fake = owner(env);
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        auto found = fake.m_globals.find(object);
        // Entries are erased when they reach 0, so deleting one reference twice ends here the
        // second time and is counted as a bad delete.
        if (found == fake.m_globals.end() || found->second <= 0) {
            ++fake.m_badGlobalDeletes;
            return;
        }
        if (--found->second == 0) {
            fake.m_globals.erase(found);
        }
    }

    // A handle serves as its own local reference and is not counted, which is why DeleteLocalRef
    // has nothing to do.
    static jobject JNICALL NewLocalRef(JNIEnv*, jobject object) { return object; }
    static void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}
    static jboolean JNICALL IsSameObject(JNIEnv*, jobject a, jobject b) {
        return a == b ? JNI_TRUE : JNI_FALSE;
    }

    static jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
        FakeJni& fake = owner(env);
        return object != nullptr ? fake.m_jvmti.object(object).klass : nullptr;
    }

    static jclass JNICALL GetSuperclass(JNIEnv* env, jclass klass) {
        FakeJni& fake = owner(env);
        return klass != nullptr ? fake.m_jvmti.object(klass).superclass : nullptr;
    }

    // No class is found by name: there are no Java classes here (and no exception is raised for it).
    static jclass JNICALL FindClass(JNIEnv*, const char*) { return nullptr; }

    static jboolean JNICALL ExceptionCheck(JNIEnv*) { return JNI_FALSE; }
    static jthrowable JNICALL ExceptionOccurred(JNIEnv*) { return nullptr; }
    static void JNICALL ExceptionClear(JNIEnv*) {}

    // ---- the VM

    static jint JNICALL GetEnv(JavaVM* vm, void** env, jint) {
        FakeJni& fake = FakeJni::of(vm);
        // isAttached() locks m_mutex itself. The mutex is not recursive, so this function must not
        // hold it here.
        if (!fake.isAttached()) {
            *env = nullptr;
            return JNI_EDETACHED;
        }
        *env = fake.env();
        return JNI_OK;
    }

    static jint attach(JavaVM* vm, void** env, void* arguments, bool daemon) {
        FakeJni& fake = FakeJni::of(vm);
        FakeJni::Attachment attachment;
        attachment.daemon = daemon;
        // Without arguments the record keeps its defaults: empty name, null group, version 0. The
        // name is copied into a string, so the record does not depend on the caller's buffer.
        if (arguments != nullptr) {
            const auto* args = static_cast<const JavaVMAttachArgs*>(arguments);
            attachment.version = args->version;
            attachment.name = args->name != nullptr ? args->name : "";
            attachment.group = args->group;
        }
        {
            std::lock_guard<std::mutex> lock(fake.m_mutex);
            // Refusals count down: after refuseAttaches(2) two attempts fail and the third
            // succeeds. A refused attempt leaves the records and both thread sets as they were.
            if (fake.m_attachRefusals > 0) {
                --fake.m_attachRefusals;
                *env = nullptr;
                return JNI_ENOMEM;
            }
            fake.m_attachments.push_back(attachment);
            // A thread is in at most one of the two sets; attaching and detaching each move it
            // across.
            fake.m_attached.insert(std::this_thread::get_id());
            fake.m_detached.erase(std::this_thread::get_id());
        }
        *env = fake.env();
        return JNI_OK;
    }

    static jint JNICALL AttachCurrentThread(JavaVM* vm, void** env, void* arguments) {
        return attach(vm, env, arguments, false);
    }
    static jint JNICALL AttachCurrentThreadAsDaemon(JavaVM* vm, void** env, void* arguments) {
        return attach(vm, env, arguments, true);
    }
    static jint JNICALL DetachCurrentThread(JavaVM* vm) {
        FakeJni& fake = FakeJni::of(vm);
        std::lock_guard<std::mutex> lock(fake.m_mutex);
        ++fake.m_detachments;
        fake.m_attached.erase(std::this_thread::get_id());
        // Being in m_detached is what makes GetEnv answer JNI_EDETACHED afterwards, even while
        // threads count as attached by default.
        fake.m_detached.insert(std::this_thread::get_id());
        return JNI_OK;
    }
};

FakeJni::FakeJni(FakeJvmti& jvmti) : m_jvmti(jvmti) {
    using F = FakeJniFunctions;
    // Clearing has to come before the assignments: it is what leaves the unfilled slots null.
    std::memset(&m_table, 0, sizeof m_table);
    std::memset(&m_invoke, 0, sizeof m_invoke);
    m_table.GetVersion = &F::GetVersion;
    m_table.PushLocalFrame = &F::PushLocalFrame;
    m_table.PopLocalFrame = &F::PopLocalFrame;
    m_table.EnsureLocalCapacity = &F::EnsureLocalCapacity;
    m_table.NewGlobalRef = &F::NewGlobalRef;
    m_table.DeleteGlobalRef = &F::DeleteGlobalRef;
    m_table.NewLocalRef = &F::NewLocalRef;
    m_table.DeleteLocalRef = &F::DeleteLocalRef;
    m_table.IsSameObject = &F::IsSameObject;
    m_table.GetObjectClass = &F::GetObjectClass;
    m_table.GetSuperclass = &F::GetSuperclass;
    m_table.FindClass = &F::FindClass;
    m_table.ExceptionCheck = &F::ExceptionCheck;
    m_table.ExceptionOccurred = &F::ExceptionOccurred;
    m_table.ExceptionClear = &F::ExceptionClear;
    m_invoke.GetEnv = &F::GetEnv;
    m_invoke.AttachCurrentThread = &F::AttachCurrentThread;
    m_invoke.AttachCurrentThreadAsDaemon = &F::AttachCurrentThreadAsDaemon;
    m_invoke.DetachCurrentThread = &F::DetachCurrentThread;
    m_env.functions = &m_table;
    m_env.owner = this;
    m_vm.functions = &m_invoke;
    m_vm.owner = this;
}

FakeJni::~FakeJni() = default;

void FakeJni::refuseAttaches(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attachRefusals = count;
}

// The downcast holds only for a pointer that env() handed out, because that one points at the base
// of an Env.
FakeJni& FakeJni::of(JNIEnv* env) {
    return *static_cast<Env*>(env)->owner;
}

FakeJni& FakeJni::of(JavaVM* vm) {
    return *static_cast<Vm*>(vm)->owner;
}

bool FakeJni::isAttached() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_attached.count(self) != 0) {
        return true;
    }
    // The default applies to threads with no history. With the default on, a fresh thread is
    // attached and one that called DetachCurrentThread is not; with it off, only threads in
    // m_attached are.
    return m_attachedByDefault && m_detached.count(self) == 0;
}

void FakeJni::setAttachedByDefault(bool attached) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attachedByDefault = attached;
}

void FakeJni::setOutOfMemory(bool outOfMemory) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outOfMemory = outOfMemory;
}

int FakeJni::liveGlobalRefs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    int total = 0;
    // Counts are summed, not handles: one handle held twice and another held once give 3.
    for (const auto& entry : m_globals) {
        total += entry.second;
    }
    return total;
}

int FakeJni::liveGlobalRefs(jobject handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_globals.find(handle);
    return found != m_globals.end() ? found->second : 0;
}

int FakeJni::badGlobalDeletes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_badGlobalDeletes;
}

int FakeJni::openFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openFrames;
}

std::vector<FakeJni::Attachment> FakeJni::attachments() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attachments;
}

int FakeJni::detachments() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_detachments;
}

}  // namespace testsupport
