#pragma once

#include <jni.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeJvmti;

// A JNIEnv and a JavaVM without a virtual machine, over the handles of a FakeJvmti, for the agent's JVMTI
// code whose JNI calls only manage references and frames.
//
// What it answers
//   env() is a real JNIEnv*: its table (the JDK's JNINativeInterface_) fills GetVersion, Push/PopLocalFrame,
//   EnsureLocalCapacity, NewGlobalRef, DeleteGlobalRef, NewLocalRef, DeleteLocalRef, IsSameObject,
//   GetObjectClass (the FakeJvmti object's class), GetSuperclass (the class's superclass), FindClass (finds
//   nothing: there are no Java classes), ExceptionCheck, ExceptionOccurred and ExceptionClear (no exception is
//   ever pending); every other slot is null. References are the FakeJvmti handles themselves: a global reference
//   is its handle, counted, so that a test sees references that were never deleted. vm() answers GetEnv with
//   env() on attached threads (every thread unless setAttachedByDefault(false)), and records
//   AttachCurrentThread(AsDaemon) and DetachCurrentThread.
//
// Safe to call from several threads at once.
class FakeJni {
public:
    struct Attachment {
        std::string name;
        jobject group = nullptr;
        bool daemon = false;
        jint version = 0;
    };

    explicit FakeJni(FakeJvmti& jvmti);
    ~FakeJni();
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &m_env; }
    JavaVM* vm() { return &m_vm; }
    static FakeJni& of(JNIEnv* env);
    static FakeJni& of(JavaVM* vm);

    // Whether a thread that did not attach itself gets the environment from GetEnv (true at first).
    void setAttachedByDefault(bool attached);
    // The next count AttachCurrentThread(AsDaemon) calls fail with JNI_ENOMEM (and are not recorded).
    void refuseAttaches(int count);
    // PushLocalFrame and EnsureLocalCapacity fail (JNI_ENOMEM) from now on while set.
    void setOutOfMemory(bool outOfMemory);

    // Global references made and not deleted (in total, and of one handle).
    int liveGlobalRefs();
    int liveGlobalRefs(jobject handle);
    // DeleteGlobalRef of something that was no global reference.
    int badGlobalDeletes();
    // PushLocalFrame minus PopLocalFrame over all threads.
    int openFrames();
    std::vector<Attachment> attachments();
    int detachments();

private:
    friend struct FakeJniFunctions;

    struct Env : JNIEnv {
        FakeJni* owner;
    };
    struct Vm : JavaVM {
        FakeJni* owner;
    };

    bool isAttached();

    FakeJvmti& m_jvmti;
    Env m_env;
    Vm m_vm;
    JNINativeInterface_ m_table;
    JNIInvokeInterface_ m_invoke;
    std::mutex m_mutex;
    bool m_attachedByDefault = true;
    bool m_outOfMemory = false;
    int m_attachRefusals = 0;
    std::set<std::thread::id> m_attached;
    std::set<std::thread::id> m_detached;
    std::map<jobject, int> m_globals;
    int m_badGlobalDeletes = 0;
    int m_openFrames = 0;
    std::vector<Attachment> m_attachments;
    int m_detachments = 0;
};

}  // namespace testsupport
