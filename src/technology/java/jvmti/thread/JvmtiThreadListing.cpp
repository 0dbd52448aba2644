/*
 * Lists the VM's live threads with their names, groups, priorities, hash codes and states, as
 * input for a suspension. A call to list first drops the previous result, then takes global
 * references while the agent's own threads are kept from attaching or detaching, and gives up with
 * an outcome of its own if that could not be had or did not last. Facts are read afterwards
 * through Java calls, with JVMTI as the fallback for each thread, and states come last. The
 * entries own their global references until release is called with a JNI environment.
 */
#include "technology/java/jvmti/thread/JvmtiThreadListing.h"

#include <atomic>
#include <cstring>

#include "technology/java/AgentThreads.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

// The threads the last listing of any listing held.
std::atomic<jint> g_lastListed{0};

util::Log* logOf(JavaAgent* agent) {
    return agent != nullptr ? agent->getLog() : nullptr;
}

void deallocate(jvmtiEnv* jvmti, char* text) {
    if (text != nullptr) {
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
    }
}

// Whether a Java exception is pending; it is cleared.
bool thrown(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    // Cleared at once, because most JNI functions must not be called while an exception is
    // pending.
    env->ExceptionClear();
    return true;
}

// The text of a Java string in standard UTF-8 (empty for null); false when the VM could not give it.
bool textOf(JNIEnv* env, jstring text, std::string& out) {
    out.clear();
    if (text == nullptr) {
        return true;
    }
    const char* chars = env->GetStringUTFChars(text, nullptr);
    // A null result means the VM ran out of memory and left an exception pending.
    if (chars == nullptr) {
        thrown(env);
        return false;
    }
    out = StandardUtf8Text(chars).get();
    env->ReleaseStringUTFChars(text, chars);
    return true;
}

// The methods of java.lang.Thread and java.lang.ThreadGroup a listing reads the facts with.
struct FactMethods {
    jclass m_threadClass = nullptr;
    jclass m_groupClass = nullptr;
    jmethodID m_getName = nullptr;
    jmethodID m_getPriority = nullptr;
    jmethodID m_getThreadGroup = nullptr;
    jmethodID m_getGroupName = nullptr;

    // A failed lookup leaves null members behind rather than raising anything; ready tells whether
    // the whole set can be used.
    explicit FactMethods(JNIEnv* env) {
        m_threadClass = env->FindClass("java/lang/Thread");
        if (m_threadClass == nullptr || thrown(env)) {
            m_threadClass = nullptr;
            return;
        }
        m_groupClass = env->FindClass("java/lang/ThreadGroup");
        if (m_groupClass == nullptr || thrown(env)) {
            m_groupClass = nullptr;
            return;
        }
        m_getName = env->GetMethodID(m_threadClass, "getName", "()Ljava/lang/String;");
        // Each lookup first clears what the one before it threw and is skipped in that case. If
        // getName is missing, m_getName and m_getPriority are both null while the later ids may
        // still be found, so ready has to test all four.
        m_getPriority = thrown(env) ? nullptr : env->GetMethodID(m_threadClass, "getPriority", "()I");
        m_getThreadGroup =
            thrown(env) ? nullptr : env->GetMethodID(m_threadClass, "getThreadGroup", "()Ljava/lang/ThreadGroup;");
        m_getGroupName = thrown(env) ? nullptr : env->GetMethodID(m_groupClass, "getName", "()Ljava/lang/String;");
        if (thrown(env)) {
            m_getGroupName = nullptr;
        }
    }
    bool ready() const {
        return m_getName != nullptr && m_getPriority != nullptr && m_getThreadGroup != nullptr &&
               m_getGroupName != nullptr;
    }
    // The facts of one thread; false when a call failed (nothing is pending then).
    bool read(JNIEnv* env, ListedThread& listed) const {
        jstring name = static_cast<jstring>(env->CallObjectMethod(listed.m_thread, m_getName));
        if (thrown(env)) {
            return false;
        }
        const bool named = textOf(env, name, listed.m_name);
        // Local references are deleted thread by thread, since readFacts opens no local frame and
        // its loop would otherwise pile them up.
        env->DeleteLocalRef(name);
        if (!named) {
            return false;
        }
        const jint priority = env->CallIntMethod(listed.m_thread, m_getPriority);
        if (thrown(env)) {
            return false;
        }
        listed.m_priority = priority;
        jobject group = env->CallObjectMethod(listed.m_thread, m_getThreadGroup);
        if (thrown(env)) {
            return false;
        }
        listed.m_groupName.clear();
        // A thread that has ended has no group; that counts as a successful read with an empty
        // group name.
        if (group == nullptr) {
            return true;
        }
        jstring groupName = static_cast<jstring>(env->CallObjectMethod(group, m_getGroupName));
        env->DeleteLocalRef(group);
        if (thrown(env)) {
            return false;
        }
        const bool done = textOf(env, groupName, listed.m_groupName);
        env->DeleteLocalRef(groupName);
        return done;
    }
    void release(JNIEnv* env) {
        if (m_threadClass != nullptr) {
            env->DeleteLocalRef(m_threadClass);
        }
        if (m_groupClass != nullptr) {
            env->DeleteLocalRef(m_groupClass);
        }
    }
};

}  // namespace

JvmtiThreadListing::JvmtiThreadListing(JavaAgent* agent, jvmtiEnv* jvmti)
    : m_agent(agent), m_jvmti(jvmti), m_listed(false), m_vmCount(0), m_underWay(0) {}

// Room for local references, guessed from the last listing plus a quarter and 64 more for threads
// started since: 400 threads give 400 + 100 + 64 = 564, and before the first listing it is 64.
jint JvmtiThreadListing::expectedThreads() {
    const jint last = g_lastListed.load(std::memory_order_relaxed);
    return last + last / 4 + 64;
}

void JvmtiThreadListing::release(JNIEnv* env) {
    // Without an environment the references cannot be deleted, so the entries are kept for a later
    // release and only the listed flag falls.
    if (env != nullptr) {
        for (const ListedThread& listed : m_threads) {
            env->DeleteGlobalRef(listed.m_thread);
        }
        m_threads.clear();
    }
    m_listed = false;
}

// Only kListed leaves a usable list. The other two outcomes leave it empty, with m_underWay
// telling how many attaches or detaches were in the way for kAgentsUnderWay.
JvmtiThreadListing::Outcome JvmtiThreadListing::list(JNIEnv* env, std::chrono::milliseconds bound,
                                                     const char* leftOut) {
    release(env);
    m_vmCount = 0;
    m_underWay = 0;
    {
        // No attach or detach of the agent's threads is under way while the threads are listed and told apart.
        const AgentThreads::Listing agents(env, m_jvmti, bound);
        if (!agents.held()) {
            m_underWay = agents.underWay();
            return Outcome::kAgentsUnderWay;
        }
        // The references of the listing go with the frame; the listed ones are global.
        AutoJniLocalFrame frame(env, expectedThreads());
        JvmtiBlock<jthread> threads(m_jvmti);
        const jint count = listAllThreads(m_jvmti, &frame, threads, "Could not get all threads");
        m_vmCount = count;
        // Shared by all listings, so the next one sizes its frame by this count.
        g_lastListed.store(count, std::memory_order_relaxed);
        jthread self = nullptr;
        // If the VM cannot name the calling thread, no entry is marked as self.
        if (m_jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE) {
            self = nullptr;
        }
        m_threads.reserve(count > 0 ? static_cast<size_t>(count) : 0);
        for (jint i = 0; i < count; ++i) {
            jthread thread = threads.get()[i];
            const std::string* agentName = agents.agentNameOf(thread);
            // Skips the agent threads of the name the caller wants left out; they are still part
            // of m_vmCount. A null leftOut skips none.
            if (agentName != nullptr && leftOut != nullptr && *agentName == leftOut) {
                continue;
            }
            ListedThread listed;
            listed.m_thread = static_cast<jthread>(env->NewGlobalRef(thread));
            // One thread without a reference is dropped with a warning, and the listing goes on
            // with the rest.
            if (listed.m_thread == nullptr) {
                env->ExceptionClear();
                util::Log::logTo(logOf(m_agent), util::Log::kWarning, "%s",
                                 "A thread could not be listed: Not enough memory!");
                continue;
            }
            // A thread whose hash code the VM refuses stays in the list under 0.
            if (m_jvmti->GetObjectHashCode(thread, &listed.m_hashCode) != JVMTI_ERROR_NONE) {
                listed.m_hashCode = 0;
            }
            listed.m_agent = agentName != nullptr;
            listed.m_self = self != nullptr && env->IsSameObject(thread, self);
            m_threads.push_back(std::move(listed));
        }
        // Asked after the loop, because a change among the agent's threads meanwhile could make
        // the m_agent marks and the leaving out wrong; the references taken so far are given back.
        if (!agents.intact()) {
            release(env);
            return Outcome::kAgentsChanged;
        }
    }
    // The local frame and the hold on the agent's threads have ended here, so the Java calls below
    // run without them and rely on the global references alone.
    readFacts(env);
    // Last, as near the suspension as can be.
    readStates(env);
    m_listed = true;
    return Outcome::kListed;
}

void JvmtiThreadListing::readFacts(JNIEnv* env) {
    FactMethods methods(env);
    const bool ready = methods.ready();
    for (ListedThread& listed : m_threads) {
        // The fallback is chosen per thread: one failed Java call sends only that thread through
        // JVMTI, while a missing method sends all of them.
        if (!ready || !methods.read(env, listed)) {
            readFactsThroughJvmti(env, listed);
        }
    }
    methods.release(env);
}

void JvmtiThreadListing::readFactsThroughJvmti(JNIEnv* env, ListedThread& listed) {
    jvmtiThreadInfo info;
    std::memset(&info, 0, sizeof info);
    // Cleared first, because a Java read that failed halfway may have filled in some facts. If
    // GetThreadInfo fails too, the entry keeps empty names and priority -1.
    listed.m_name.clear();
    listed.m_groupName.clear();
    listed.m_priority = -1;
    const jvmtiError error = m_jvmti->GetThreadInfo(listed.m_thread, &info);
    if (error != JVMTI_ERROR_NONE) {
        return;
    }
    listed.m_name = info.name != nullptr ? StandardUtf8Text(info.name).get() : std::string();
    listed.m_priority = info.priority;
    deallocate(m_jvmti, info.name);
    if (info.thread_group != nullptr) {
        jvmtiThreadGroupInfo group;
        std::memset(&group, 0, sizeof group);
        if (m_jvmti->GetThreadGroupInfo(info.thread_group, &group) == JVMTI_ERROR_NONE) {
            listed.m_groupName = group.name != nullptr ? StandardUtf8Text(group.name).get() : std::string();
            deallocate(m_jvmti, group.name);
            // The parent group comes as a local reference nobody needs; like the two below, it is
            // deleted here because no frame around the loop would release it.
            env->DeleteLocalRef(group.parent);
        }
    }
    env->DeleteLocalRef(info.thread_group);
    env->DeleteLocalRef(info.context_class_loader);
}

// Reads all states with a single stack trace call of depth 0, which returns each thread's state
// without frames, and asks thread by thread only if that call fails.
void JvmtiThreadListing::readStates(JNIEnv* env) {
    if (m_threads.empty()) {
        return;
    }
    std::vector<jthread> threads;
    threads.reserve(m_threads.size());
    for (const ListedThread& listed : m_threads) {
        threads.push_back(listed.m_thread);
    }
    const jint count = static_cast<jint>(threads.size());
    // The stack records carry one local reference per thread, hence count, with 16 to spare.
    AutoJniLocalFrame frame(env, count + 16);
    JvmtiBlock<jvmtiStackInfo> stacks(m_jvmti);
    bool read = true;
    frame.callWithRoom(
        [&] {
            if (m_jvmti->GetThreadListStackTraces(count, threads.data(), 0, stacks.out()) != JVMTI_ERROR_NONE) {
                read = false;
                return 0;
            }
            // Set again so that a successful run after a failed one counts as read.
            read = true;
            return count;
        },
        [&] { stacks.reset(); });
    for (jint i = 0; i < count; ++i) {
        jint state = 0;
        if (read) {
            // JVMTI returns the stack records in the order of the threads passed in, and that
            // array follows m_threads, so index i means the same thread in all three.
            state = stacks.get()[i].state;
        } else if (m_jvmti->GetThreadState(threads[i], &state) != JVMTI_ERROR_NONE) {
            // State 0 marks a thread the VM could not answer for; JVMTI also reports 0 for a
            // thread that has not started.
            state = 0;
        }
        m_threads[i].m_state = state;
    }
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
