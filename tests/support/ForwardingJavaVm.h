// A JavaVM that hands every call on to a real one, but for the daemon attaches, which go through a function
// of the test's (to hold an agent thread inside its attach, before or after the VM attached it).
#pragma once

#include <jni.h>

#include <functional>
#include <utility>

namespace testsupport {

class ForwardingJavaVm {
public:
    // attach(real, env, args) stands for real->AttachCurrentThreadAsDaemon(env, args).
    using DaemonAttach = std::function<jint(JavaVM* real, void** env, void* args)>;

    explicit ForwardingJavaVm(DaemonAttach attach) : m_attach(std::move(attach)) {
        m_table.reserved0 = this;
        m_table.DestroyJavaVM = [](JavaVM* vm) { return of(vm).m_real->DestroyJavaVM(); };
        m_table.AttachCurrentThread = [](JavaVM* vm, void** env, void* args) {
            return of(vm).m_real->AttachCurrentThread(env, args);
        };
        m_table.DetachCurrentThread = [](JavaVM* vm) { return of(vm).m_real->DetachCurrentThread(); };
        m_table.GetEnv = [](JavaVM* vm, void** env, jint version) {
            return of(vm).m_real->GetEnv(env, version);
        };
        m_table.AttachCurrentThreadAsDaemon = [](JavaVM* vm, void** env, void* args) {
            ForwardingJavaVm& self = of(vm);
            return self.m_attach(self.m_real, env, args);
        };
        m_vm.functions = &m_table;
    }
    ForwardingJavaVm(const ForwardingJavaVm&) = delete;
    ForwardingJavaVm& operator=(const ForwardingJavaVm&) = delete;

    // The VM the calls go to; set before the first call.
    void setReal(JavaVM* real) { m_real = real; }
    JavaVM* real() const { return m_real; }
    JavaVM* vm() { return &m_vm; }

private:
    static ForwardingJavaVm& of(JavaVM* vm) {
        return *static_cast<ForwardingJavaVm*>(vm->functions->reserved0);
    }

    DaemonAttach m_attach;
    JavaVM* m_real = nullptr;
    JNIInvokeInterface_ m_table{};
    JavaVM m_vm{};
};

}  // namespace testsupport
