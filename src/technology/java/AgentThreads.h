#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace technology {
namespace java {

// The agent's own threads that attach to the VM, known by their java.lang.Thread objects, so that whoever
// stops the VM's threads leaves them alone whatever the VM shows of them at that moment: HotSpot lists an
// attaching thread, with its Thread object, before that object's constructor has set its name and its group,
// and a suspension it meets there stops the agent's thread at its next call into the VM, often while others
// wait for it.
//
// Every attach and detach of an agent thread goes through attach and detach, which record and forget the
// thread's object and count the attach or detach as under way meanwhile. A Listing waits until none is under
// way and holds new ones off while the VM's threads are listed and told apart, so that a listing never meets
// an agent thread it could mistake for one of the program. Both waits are bounded: a listing that cannot
// begin in time is not held (its caller suspends nothing), and an attach or detach that waited in vain goes
// on and marks the listings under way as not intact (their callers suspend nothing either).
//
// Threads: any; the state is process-wide (one VM per process) and never destroyed, as agent threads may
// still detach while the process ends.
class AgentThreads {
public:
    // Attaches the calling thread as a daemon (AttachCurrentThreadAsDaemon with args) and records its Thread
    // object; the JNI result (*env set on success).
    static jint attach(JavaVM* vm, JavaVMAttachArgs* args, JNIEnv** env);
    // Forgets the calling thread's Thread object and detaches it (env is its environment; a pending Java
    // exception is cleared first); the JNI result.
    static jint detach(JavaVM* vm, JNIEnv* env);

    // The calling thread's Thread object as a global reference (the caller deletes it), null when it cannot
    // be had (no exception left).
    static jobject currentThread(JNIEnv* env);

    // How many agent threads are recorded now; how many attaches or detaches wait for a listing's end, and
    // how many listings wait for attaches or detaches to end, now.
    static int32_t recordedCount();
    static int32_t attachesWaiting();
    static int32_t listingsWaiting();

    // How long an attach or a detach waits for the listings under way, by default: a listing of a thousand
    // threads takes a few milliseconds, but a loaded machine may stretch that a lot.
    static constexpr int64_t kAttachWaitMillis = 30000;
    // The wait of attaches and detaches (kAttachWaitMillis by default); for tests.
    static void setAttachWait(std::chrono::milliseconds wait);

    // Held while a caller lists the VM's threads and tells the agent's own apart.
    class Listing {
    public:
        // Waits up to bound until no attach or detach of an agent thread is under way, then holds new ones
        // off until it ends. jvmti (may be null) tells threads apart by their hash codes first.
        Listing(JNIEnv* env, jvmtiEnv* jvmti, std::chrono::milliseconds bound);
        ~Listing();
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;

        // Whether it began: no attach or detach was under way (else nothing may be told apart).
        bool held() const { return m_held; }
        // Whether no attach or detach went past it since it began: what was listed meanwhile may be told
        // apart.
        bool intact() const;
        // Whether thread (listed meanwhile) is one of the agent's recorded threads.
        bool isAgentThread(jobject thread) const { return agentNameOf(thread) != nullptr; }
        // The name a recorded agent thread (listed meanwhile) attached with; null for any other thread.
        const std::string* agentNameOf(jobject thread) const;
        // How many agent threads were under way when the wait ran out (0 once held).
        int32_t underWay() const { return m_underWay; }

    private:
        JNIEnv* m_env;
        jvmtiEnv* m_jvmti;
        bool m_held;
        int32_t m_underWay;
        uint64_t m_forcedBefore;
        // The recorded threads when it began (global references; kept while it is held) and the names they
        // attached with, in the same order; their places by hash code when the hash codes could be read.
        std::vector<jobject> m_threads;
        std::vector<std::string> m_names;
        std::unordered_multimap<jint, size_t> m_byHash;
        bool m_hashed;
    };
};

}  // namespace java
}  // namespace technology
