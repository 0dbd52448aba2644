// The fake JVMPI virtual machine in front of a real JVM: JNI goes to the real one, JVMPI to the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeJvmpiVm.h"
#include "support/JvmFixture.h"

using testsupport::FakeJvmpiVm;

namespace {

// Looks at the threads of the real JVM through JNI, so that a test can tell whether a model thread
// truly exists there or only in the fake's own table.
class FakeJvmpiVmJvmTest : public testsupport::JvmTest {
protected:
    // The call's result once checked that it threw nothing.
    template <typename T>
    T checked(T result) {
        // The argument has already been evaluated on entry, so an exception from that JNI call is
        // pending by now. EXPECT is used because the ASSERT macros cannot return from a function
        // that yields a value.
        EXPECT_FALSE(m_env->ExceptionCheck());
        return result;
    }

    // The names of the live Java threads.
    std::vector<std::string> javaThreadNames() {
        std::vector<std::string> names;
        jclass threadClass = findClass("java/lang/Thread");
        // The map returned by getAllStackTraces has the live threads as its keys. The path is
        // therefore map, key set, array, and then getName on each element.
        jmethodID all = m_env->GetStaticMethodID(threadClass, "getAllStackTraces", "()Ljava/util/Map;");
        jobject map = checked(m_env->CallStaticObjectMethod(threadClass, all));
        jclass mapClass = m_env->GetObjectClass(map);
        jobject keys = checked(
            m_env->CallObjectMethod(map, m_env->GetMethodID(mapClass, "keySet", "()Ljava/util/Set;")));
        jclass setClass = m_env->GetObjectClass(keys);
        auto array = static_cast<jobjectArray>(checked(
            m_env->CallObjectMethod(keys, m_env->GetMethodID(setClass, "toArray", "()[Ljava/lang/Object;"))));
        jmethodID getName = m_env->GetMethodID(threadClass, "getName", "()Ljava/lang/String;");
        for (jsize i = 0; i < m_env->GetArrayLength(array); ++i) {
            jobject thread = m_env->GetObjectArrayElement(array, i);
            auto name = static_cast<jstring>(checked(m_env->CallObjectMethod(thread, getName)));
            names.push_back(text(name));
            // Released in each round, so that the number of local references held does not grow
            // with the number of threads.
            m_env->DeleteLocalRef(name);
            m_env->DeleteLocalRef(thread);
        }
        m_env->DeleteLocalRef(array);
        m_env->DeleteLocalRef(setClass);
        m_env->DeleteLocalRef(keys);
        m_env->DeleteLocalRef(mapClass);
        m_env->DeleteLocalRef(map);
        m_env->DeleteLocalRef(threadClass);
        return names;
    }

    bool isAlive(const std::string& name) {
        // Each call takes a fresh snapshot, so the answer holds for the moment of the call only.
        const std::vector<std::string> names = javaThreadNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

TEST_F(FakeJvmpiVmJvmTest, JniGoesToTheRealVirtualMachineAndJvmpiToTheFake) {
    FakeJvmpiVm vm(testsupport::Jvm::get().vm());
    JavaVM* wrapper = vm.javaVm();
    void* env = nullptr;
    ASSERT_EQ(JNI_OK, wrapper->GetEnv(&env, JNI_VERSION_1_4));
    // For a JNI version the wrapper has to return the very JNIEnv the real JVM gave this thread,
    // not a copy or a substitute.
    EXPECT_EQ(m_env, env);
    ASSERT_EQ(JNI_OK, wrapper->GetEnv(&env, JVMPI_VERSION_1));
    EXPECT_EQ(vm.jvmpi(), env);
    EXPECT_EQ(JNI_EVERSION, wrapper->GetEnv(&env, 0x30010000));  // JVMTI 1.0: refused
    // The real JDK itself has no JVMPI.
    EXPECT_NE(JNI_OK, testsupport::Jvm::get().vm()->GetEnv(&env, JVMPI_VERSION_1));
    // The refused request makes the real JVM print a message that names JVMPI, which is expected
    // in its captured output.
    EXPECT_NE(std::string::npos, takeJvmOutput().find("JVMPI"));

    // An agent thread attaches and detaches through the wrapper.
    bool attached = false;
    // A new native thread is needed because the test's own thread is already attached to the JVM.
    // One attach and one detach through the wrapper must each raise its counter to 1.
    std::thread agentThread([&] {
        JNIEnv* threadEnv = nullptr;
        JavaVMAttachArgs args{JNI_VERSION_1_4, const_cast<char*>("qvautosensor"), nullptr};
        attached =
            wrapper->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&threadEnv), &args) == JNI_OK;
        // A native thread that attached has to detach before it ends; one that failed to attach
        // has nothing to undo.
        if (attached) {
            wrapper->DetachCurrentThread();
        }
    });
    // The join also makes it valid to read attached and the counters without a lock, as the thread
    // has finished writing.
    agentThread.join();
    EXPECT_TRUE(attached);
    EXPECT_EQ(1, vm.attachCount());
    EXPECT_EQ(1, vm.detachCount());
}

TEST_F(FakeJvmpiVmJvmTest, ModelThreadsAreJavaThreadsWhoseObjectsTheTableHandsOut) {
    FakeJvmpiVm vm(testsupport::Jvm::get().vm());
    FakeJvmpiVm::Thread& worker = vm.addThread({"fake-worker", "main", "main", JVMPI_THREAD_RUNNABLE});
    ASSERT_NE(nullptr, worker.env());
    EXPECT_TRUE(isAlive("fake-worker"));

    // On the worker its JNIEnv is its own, and its thread object resolves to its java.lang.Thread.
    worker.run([&] {
        // GetEnv answers for the calling thread, so this check has to run on the worker; on the
        // test's thread it would yield m_env.
        void* own = nullptr;
        ASSERT_EQ(JNI_OK, vm.javaVm()->GetEnv(&own, JNI_VERSION_1_4));
        EXPECT_EQ(worker.env(), own);
    });
    JVMPI_Interface* jvmpi = vm.jvmpi();
    // An object ID is valid only while the collector cannot move or free the object. Collection
    // therefore stays off from fetching the ID until it has become a jobject, which remains usable
    // after EnableGC.
    jvmpi->DisableGC();
    jobject thread = jvmpi->jobjectID2jobject(jvmpi->GetThreadObject(worker.env()));
    jvmpi->EnableGC();
    ASSERT_NE(nullptr, thread);
    jclass threadClass = findClass("java/lang/Thread");
    auto name = static_cast<jstring>(checked(
        m_env->CallObjectMethod(thread, m_env->GetMethodID(threadClass, "getName", "()Ljava/lang/String;"))));
    EXPECT_EQ("fake-worker", text(name));
    // The fake counts ID conversions made while collection was on; zero confirms that the bracket
    // above covered the conversion.
    EXPECT_EQ(0, vm.idConversionsWithGcOn());
    m_env->DeleteLocalRef(name);
    m_env->DeleteLocalRef(threadClass);
    m_env->DeleteLocalRef(thread);

    // The main thread as a model thread.
    FakeJvmpiVm::Thread& main = vm.adoptCurrentThread({"main"});
    // Adopting starts no new thread: the model takes over the calling thread, so its JNIEnv is the
    // one the fixture already holds.
    EXPECT_EQ(m_env, main.env());
    jobject mainThread = jvmpi->jobjectID2jobject(main.object());
    EXPECT_NE(nullptr, mainThread);
    m_env->DeleteLocalRef(mainThread);

    // An ended thread leaves the JVM: no ghost thread.
    vm.endThread(worker);
    // Checked at once and without waiting, so endThread may return only after the thread has left
    // the JVM; one still on its way out would be listed here.
    EXPECT_FALSE(isAlive("fake-worker"));
}

}  // namespace
