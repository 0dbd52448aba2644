#include "technology/java/AgentThreads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

namespace technology {
namespace java {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    // Attaches and detaches of agent threads under way; listings under way.
    int32_t underWay = 0;
    int32_t listings = 0;
    // Attaches or detaches waiting for the listings' end; listings waiting for attaches and detaches.
    int32_t attachesWaiting = 0;
    int32_t listingsWaiting = 0;
    // Attaches and detaches that went on while a listing was under way (it waited in vain).
    uint64_t forced = 0;
    // The Thread objects of the attached agent threads (global references), and the name each attached
    // with, in the same order.
    std::vector<jobject> threads;
    std::vector<std::string> names;
    // References forgotten while a listing could still compare with them: deleted once none is under way.
    std::vector<jobject> retired;
    std::chrono::milliseconds attachWait{AgentThreads::kAttachWaitMillis};
};

// Never destroyed: an agent thread may detach while the process ends.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// The calling thread's own recorded Thread object (a global reference), null when it is not recorded.
thread_local jobject t_self = nullptr;

// Counts an attach or detach as under way once no listing is (or the wait ran out) and until it ends.
class UnderWay {
public:
    UnderWay() {
        Registry& r = registry();
        std::unique_lock<std::mutex> lock(r.mutex);
        ++r.attachesWaiting;
        if (!r.changed.wait_for(lock, r.attachWait, [&] { return r.listings == 0; })) {
            ++r.forced;
        }
        --r.attachesWaiting;
        ++r.underWay;
    }
    ~UnderWay() {
        Registry& r = registry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            --r.underWay;
        }
        r.changed.notify_all();
    }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
};

// The retired references, to be deleted by the caller once it let the lock go, when no listing is under way
// (the registry's mutex held).
std::vector<jobject> takeRetired(Registry& r) {
    std::vector<jobject> taken;
    if (r.listings == 0) {
        taken.swap(r.retired);
    }
    return taken;
}

void deleteAll(JNIEnv* env, const std::vector<jobject>& references) {
    for (jobject reference : references) {
        env->DeleteGlobalRef(reference);
    }
}

}  // namespace

jobject AgentThreads::currentThread(JNIEnv* env) {
    jclass type = env->FindClass("java/lang/Thread");
    if (type == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    jobject global = nullptr;
    jmethodID current = env->GetStaticMethodID(type, "currentThread", "()Ljava/lang/Thread;");
    if (current == nullptr) {
        env->ExceptionClear();
    } else {
        jobject self = env->CallStaticObjectMethod(type, current);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        if (self != nullptr) {
            global = env->NewGlobalRef(self);
            env->DeleteLocalRef(self);
        }
    }
    env->DeleteLocalRef(type);
    return global;
}

jint AgentThreads::attach(JavaVM* vm, JavaVMAttachArgs* args, JNIEnv** env) {
    UnderWay underWay;
    void* raw = nullptr;
    const jint result = vm->AttachCurrentThreadAsDaemon(&raw, args);
    if (result != JNI_OK || raw == nullptr) {
        return result != JNI_OK ? result : JNI_ERR;
    }
    *env = static_cast<JNIEnv*>(raw);
    jobject self = currentThread(*env);
    if (self != nullptr) {
        Registry& r = registry();
        std::vector<jobject> retired;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.threads.push_back(self);
            r.names.emplace_back(args != nullptr && args->name != nullptr ? args->name : "");
            t_self = self;
            retired = takeRetired(r);
        }
        deleteAll(*env, retired);
    }
    return JNI_OK;
}

jint AgentThreads::detach(JavaVM* vm, JNIEnv* env) {
    UnderWay underWay;
    env->ExceptionClear();
    if (t_self != nullptr) {
        Registry& r = registry();
        std::vector<jobject> retired;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            const auto at = std::find(r.threads.begin(), r.threads.end(), t_self);
            if (at != r.threads.end()) {
                r.names.erase(r.names.begin() + (at - r.threads.begin()));
                r.threads.erase(at);
            }
            // A listing that went on without this detach may still compare with it.
            r.retired.push_back(t_self);
            t_self = nullptr;
            retired = takeRetired(r);
        }
        deleteAll(env, retired);
    }
    return vm->DetachCurrentThread();
}

int32_t AgentThreads::recordedCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int32_t>(r.threads.size());
}

int32_t AgentThreads::attachesWaiting() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.attachesWaiting;
}

int32_t AgentThreads::listingsWaiting() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.listingsWaiting;
}

void AgentThreads::setAttachWait(std::chrono::milliseconds wait) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.attachWait = wait;
}

// ---- a listing

AgentThreads::Listing::Listing(JNIEnv* env, jvmtiEnv* jvmti, std::chrono::milliseconds bound)
    : m_env(env), m_jvmti(jvmti), m_held(false), m_underWay(0), m_forcedBefore(0), m_hashed(false) {
    Registry& r = registry();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        ++r.listingsWaiting;
        const bool begun = r.changed.wait_for(lock, bound, [&] { return r.underWay == 0; });
        --r.listingsWaiting;
        if (!begun) {
            m_underWay = r.underWay;
            return;
        }
        ++r.listings;
        m_held = true;
        m_forcedBefore = r.forced;
        m_threads = r.threads;
        m_names = r.names;
    }
    if (jvmti == nullptr) {
        return;
    }
    m_hashed = true;
    for (size_t i = 0; i < m_threads.size(); ++i) {
        jint hashCode = 0;
        if (jvmti->GetObjectHashCode(m_threads[i], &hashCode) != JVMTI_ERROR_NONE) {
            m_hashed = false;
            break;
        }
        m_byHash.emplace(hashCode, i);
    }
}

AgentThreads::Listing::~Listing() {
    if (!m_held) {
        return;
    }
    Registry& r = registry();
    std::vector<jobject> retired;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        --r.listings;
        retired = takeRetired(r);
    }
    r.changed.notify_all();
    if (m_env != nullptr) {
        deleteAll(m_env, retired);
    } else if (!retired.empty()) {
        // Kept for the next one with an environment.
        std::lock_guard<std::mutex> lock(r.mutex);
        r.retired.insert(r.retired.end(), retired.begin(), retired.end());
    }
}

bool AgentThreads::Listing::intact() const {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return m_held && r.forced == m_forcedBefore;
}

const std::string* AgentThreads::Listing::agentNameOf(jobject thread) const {
    if (!m_held || thread == nullptr) {
        return nullptr;
    }
    if (m_hashed) {
        jint hashCode = 0;
        if (m_jvmti->GetObjectHashCode(thread, &hashCode) == JVMTI_ERROR_NONE) {
            const auto range = m_byHash.equal_range(hashCode);
            for (auto it = range.first; it != range.second; ++it) {
                if (m_env->IsSameObject(m_threads[it->second], thread)) {
                    return &m_names[it->second];
                }
            }
            return nullptr;
        }
    }
    for (size_t i = 0; i < m_threads.size(); ++i) {
        if (m_env->IsSameObject(m_threads[i], thread)) {
            return &m_names[i];
        }
    }
    return nullptr;
}

}  // namespace java
}  // namespace technology
