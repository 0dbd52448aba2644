#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/JvmFixture.h"
#include "technology/java/AutoJniAttach.h"

namespace testsupport {

// A thread of the test attached to the VM, as a native library's thread is, that enters a JNI critical
// region and stays inside until it is released; then it leaves the region and calls into the VM once more
// (where a suspended thread would stop).
class CriticalRegionHolder {
public:
    CriticalRegionHolder() : m_thread([this] { run(); }) {}
    ~CriticalRegionHolder() {
        release();
        m_thread.join();
    }
    bool waitInside(int timeoutMs) { return waitFor(m_inside, timeoutMs); }
    bool waitLeft(int timeoutMs) { return waitFor(m_left, timeoutMs); }
    bool isInside() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inside && !m_left;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_release = true;
        m_changed.notify_all();
    }

private:
    bool waitFor(bool& flag, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&flag] { return flag; });
    }
    void run() {
        technology::java::AutoJniAttach attached(testsupport::Jvm::get().vm(), "critical-region-holder");
        JNIEnv* env = attached.getEnv();
        jintArray array = env != nullptr ? env->NewIntArray(16) : nullptr;
        void* elements = array != nullptr ? env->GetPrimitiveArrayCritical(array, nullptr) : nullptr;
        {
            // Inside the region: no JNI call until it is left.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_inside = elements != nullptr;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_release; });
        }
        if (elements != nullptr) {
            env->ReleasePrimitiveArrayCritical(array, elements, 0);
            env->DeleteLocalRef(array);
            jintArray again = env->NewIntArray(1);
            env->DeleteLocalRef(again);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_left = elements != nullptr;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_release = false;
    bool m_left = false;
    // Last: the thread starts once the rest is there.
    std::thread m_thread;
};

}  // namespace testsupport
