/*
 * Plays a Java VM that speaks JVMPI, answering from a model of threads, classes, objects and
 * monitors that a test builds. Callers come in through two C function tables whose static entries
 * find the one live fake through g_instance; plain JNI work is passed on to a real VM if there is
 * one. A request goes from requestEvent to a script, a fixed mode or buildAnswer, which fills an
 * Answer under m_mutex; the lock is then released and deliverOn calls NotifyEvent. m_mutex guards
 * the model and is not recursive, so callbacks run without it and methods ending in Locked expect
 * it held.
 */
#include "support/FakeJvmpiVm.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

std::atomic<FakeJvmpiVm*> g_instance{nullptr};
// The model thread that the running OS thread stands for. It is null on a thread that is neither a
// worker nor adopted, and events delivered there carry a null envId.
thread_local FakeJvmpiVm::Thread* t_current = nullptr;
// How many requestEvent calls are active on this thread, one inside the other.
thread_local int t_requestDepth = 0;

constexpr size_t kIdSize = sizeof(jobjectID);

// Tests the interface bits that JVMTI puts into its version numbers. 0x30010000 passes; a JNI
// version such as 0x00010004 has none of these bits and fails.
bool isJvmtiVersion(jint version) {
    return (version & 0x30000000) == 0x30000000;
}

// Size of a value of the basic type in dump bytes (references are pointer-sized); 0 for an unknown type.
size_t typeSize(jint type) {
    switch (type) {
        case JVMPI_NORMAL_OBJECT:
        case JVMPI_CLASS:
            return kIdSize;
        case JVMPI_BOOLEAN:
        case JVMPI_BYTE:
            return 1;
        case JVMPI_CHAR:
        case JVMPI_SHORT:
            return 2;
        case JVMPI_INT:
        case JVMPI_FLOAT:
            return 4;
        case JVMPI_LONG:
        case JVMPI_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

// Only the first character counts. "I" gives JVMPI_INT, while "Ljava/lang/String;", "[I" and an
// empty signature fall to the default and are treated as references.
jint signatureType(const std::string& signature) {
    switch (signature.empty() ? '\0' : signature[0]) {
        case 'Z':
            return JVMPI_BOOLEAN;
        case 'B':
            return JVMPI_BYTE;
        case 'C':
            return JVMPI_CHAR;
        case 'S':
            return JVMPI_SHORT;
        case 'I':
            return JVMPI_INT;
        case 'F':
            return JVMPI_FLOAT;
        case 'J':
            return JVMPI_LONG;
        case 'D':
            return JVMPI_DOUBLE;
        default:
            return JVMPI_CLASS;
    }
}

// Writers of dump bytes: ids in machine order and pointer-sized, counts big-endian.
void putU1(std::vector<char>& out, uint8_t value) {
    out.push_back(static_cast<char>(value));
}

// The high byte goes first whatever the machine's own order is: 0x0102 becomes the bytes 01 02.
void putU2(std::vector<char>& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void putU4(std::vector<char>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(value >> shift));
    }
}

// Overwrites a count that is already in the buffer. The access is checked: an offset too close to
// the end throws std::out_of_range instead of writing outside the vector.
void setU4(std::vector<char>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.at(at + static_cast<size_t>(i)) = static_cast<char>(value >> (24 - 8 * i));
    }
}

template <typename P>
void putId(std::vector<char>& out, P pointer) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
    const char* bytes = reinterpret_cast<const char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(value));
}

void putZeros(std::vector<char>& out, size_t n) {
    out.insert(out.end(), n, '\0');
}

// The model stores no primitive values, so these are written as zeros of the right width: a long
// adds 8 zero bytes, an unknown type adds none.
void putValue(std::vector<char>& out, jint type, jobjectID reference) {
    if (type == JVMPI_CLASS || type == JVMPI_NORMAL_OBJECT) {
        putId(out, reference);
    } else {
        putZeros(out, typeSize(type));
    }
}

void putEnvList(std::vector<char>& out, const std::vector<JNIEnv*>& envs) {
    putU4(out, static_cast<uint32_t>(envs.size()));
    for (JNIEnv* env : envs) {
        putId(out, env);
    }
}

// A stable NUL-terminated copy for an answer.
char* keep(std::deque<std::string>& texts, const std::string& text) {
    // A deque does not move its elements when it grows at the end, so pointers from earlier calls
    // stay good. In a vector, growth would move the strings, and short texts stored inside them
    // would move too.
    texts.push_back(text);
    return &texts.back()[0];
}

// A global reference to the calling thread's java.lang.Thread, or null; leaves no exception pending.
jobject currentJavaThread(JNIEnv* env) {
    // The caller owns the returned global reference and has to delete it. A class, method or
    // thread that cannot be found gives null.
    jobject global = nullptr;
    jclass threadClass = env->FindClass("java/lang/Thread");
    if (threadClass != nullptr) {
        jmethodID current = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
        jobject thread = current != nullptr ? env->CallStaticObjectMethod(threadClass, current) : nullptr;
        if (thread != nullptr && !env->ExceptionCheck()) {
            global = env->NewGlobalRef(thread);
        }
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        }
        if (thread != nullptr) {
            env->DeleteLocalRef(thread);
        }
        env->DeleteLocalRef(threadClass);
    }
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
    }
    return global;
}

void* JNICALL hookAllocator(unsigned int size) {
    // A request for 0 bytes still gets memory of its own. sendClassLoadHook releases the result
    // with std::free, so allocation has to stay with malloc.
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// A raw monitor of the table: a re-entrant mutex with its name.
struct FakeJvmpiVm::RawMonitor {
    // Handles given to the profiler are pointers to this struct, so an object must keep its
    // address while its handle is in use.
    std::string name;
    std::recursive_mutex mutex;
};

// The data an answer points to, alive for its delivery.
struct FakeJvmpiVm::Answer {
    // The event holds raw pointers into the containers below. They must be filled completely
    // before their data() is taken, and the Answer must stay in scope until the delivery has
    // returned.
    JVMPI_Event event{};
    std::deque<std::string> texts;
    std::vector<JVMPI_Method> methods;
    std::vector<JVMPI_Field> statics;
    std::vector<JVMPI_Field> instances;
    std::vector<char> bytes;
    std::vector<std::vector<JVMPI_CallFrame>> frames;
    std::vector<JVMPI_CallTrace> traces;
    std::vector<jint> status;
    // Gives an empty dump a non-null address to point at.
    char empty[1] = {0};
};

// ---- Thread

FakeJvmpiVm::Thread::Thread(FakeJvmpiVm* vm, const ThreadSpec& spec, jobjectID object)
    : m_vm(vm), m_spec(spec), m_object(object) {}

FakeJvmpiVm::Thread::~Thread() {
    // For a worker this also deletes m_javaThread and sets it to null, since workerLoop does so
    // before it returns. What remains for the code below is the reference of an adopted thread.
    stopWorker();
    // An adopted thread's reference goes through whatever thread ends the model thread.
    JNIEnv* env = nullptr;
    if (m_javaThread != nullptr && m_vm->m_realVm != nullptr &&
        m_vm->m_realVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK) {
        env->DeleteGlobalRef(m_javaThread);
    }
}

void FakeJvmpiVm::Thread::workerLoop(std::promise<void>* started) {
    // Set before anything else, so that code run on this worker is already known as this model
    // thread.
    t_current = this;
    JavaVM* real = m_vm->m_realVm;
    JNIEnv* env = nullptr;
    if (real != nullptr) {
        JavaVMAttachArgs args;
        args.version = JNI_VERSION_1_4;
        // The JNI struct wants a non-const char pointer; the text stays owned by m_spec.
        args.name = const_cast<char*>(m_spec.name.c_str());
        args.group = nullptr;
        if (real->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) == JNI_OK &&
            env != nullptr) {
            m_javaThread = currentJavaThread(env);
        } else {
            env = nullptr;
        }
    }
    // Without a real environment the address of m_standIn identifies the thread, so lookups by
    // JNIEnv work with and without a real VM. This must be set before the promise below, because
    // addThread publishes the thread as soon as the promise is fulfilled.
    m_env = env != nullptr ? env : &m_standIn;
    started->set_value();
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueSignal.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // A stop request ends the loop only when the queue is empty. If two tasks are waiting
            // when stopWorker is called, both still run and their futures become ready.
            if (m_queue.empty()) {
                break;
            }
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Runs without m_queueMutex, so the task may post more work to this thread. An exception
        // thrown by it is kept in the task's future and does not end the worker.
        task();
    }
    if (env != nullptr) {
        // The reference has to go before the detach, because env is no longer usable once the
        // thread has left the VM.
        if (m_javaThread != nullptr) {
            env->DeleteGlobalRef(m_javaThread);
            m_javaThread = nullptr;
        }
        real->DetachCurrentThread();
    }
    t_current = nullptr;
}

void FakeJvmpiVm::Thread::stopWorker() {
    // Makes the call repeatable: after the first join the thread is no longer joinable, so the
    // second call from ~Thread does nothing. Adopted threads have no worker and also return here.
    if (!m_worker.joinable()) {
        return;
    }
    {
        // The flag changes under the queue mutex. Otherwise the worker could test its condition,
        // miss the change and then sleep through the notification.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueSignal.notify_all();
    m_worker.join();
}

void FakeJvmpiVm::Thread::run(const std::function<void()>& fn) {
    // Already on the target thread, so the function runs in place. Posting it would make the
    // thread wait for a task that only it can run.
    if (std::this_thread::get_id() == m_workerId) {
        fn();
        return;
    }
    if (m_adopted) {
        throw std::logic_error("FakeJvmpiVm: an adopted thread runs code only on itself");
    }
    // Blocks until the task is done and rethrows what it threw, so to the caller it looks like a
    // direct call.
    post(fn).get();
}

std::future<void> FakeJvmpiVm::Thread::post(std::function<void()> fn) {
    if (m_adopted) {
        throw std::logic_error("FakeJvmpiVm: an adopted thread has no worker");
    }
    std::packaged_task<void()> task(std::move(fn));
    std::future<void> done = task.get_future();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Checked under the same lock that sets the flag, so a task is either queued before the
        // stop and run, or refused with this exception.
        if (m_stopping) {
            throw std::logic_error("FakeJvmpiVm: the thread has ended");
        }
        m_queue.push_back(std::move(task));
    }
    m_queueSignal.notify_all();
    return done;
}

void FakeJvmpiVm::Thread::setStatus(jint status) {
    // Model data of a thread is guarded by the fake's m_mutex, not by m_queueMutex, because the
    // table functions read it for threads other than their own.
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    m_spec.status = status;
}

void FakeJvmpiVm::Thread::setInterrupted(bool interrupted) {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    m_interrupted = interrupted;
}

void FakeJvmpiVm::Thread::setCallTrace(std::vector<JVMPI_CallFrame> frames) {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    m_frames = std::move(frames);
}

void FakeJvmpiVm::Thread::setSuspendResult(jint result) {
    // A result other than JVMPI_SUCCESS makes suspendThreadList report it and leave the suspended
    // flag and the count alone.
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    m_suspendResult = result;
}

void FakeJvmpiVm::Thread::setResumeResult(jint result) {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    m_resumeResult = result;
}

bool FakeJvmpiVm::Thread::isSuspended() const {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    return m_suspended;
}

int FakeJvmpiVm::Thread::suspendCount() const {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    return m_suspendCount;
}

int FakeJvmpiVm::Thread::resumeCount() const {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    return m_resumeCount;
}

void* FakeJvmpiVm::Thread::localStorage() const {
    std::lock_guard<std::mutex> lock(m_vm->m_mutex);
    return m_localStorage;
}

// ---- construction

FakeJvmpiVm::FakeJvmpiVm(JavaVM* realVm) : m_realVm(realVm) {
    FakeJvmpiVm* expected = nullptr;
    // A second fake throws here. The destructor does not run for an object whose constructor
    // threw, so the first fake stays registered.
    if (!g_instance.compare_exchange_strong(expected, this)) {
        throw std::logic_error("FakeJvmpiVm: one fake at a time");
    }
    // The table signatures have no room for a context pointer, so the entries are static functions
    // that go through instance().
    m_invoke.DestroyJavaVM = &destroyJavaVm;
    m_invoke.AttachCurrentThread = &attachCurrentThread;
    m_invoke.DetachCurrentThread = &detachCurrentThread;
    m_invoke.GetEnv = &getEnv;
    m_invoke.AttachCurrentThreadAsDaemon = &attachCurrentThreadAsDaemon;
    m_javaVm.functions = &m_invoke;

    m_table.version = JVMPI_VERSION_1;
    // The profiler stores its own handler in this slot. deliverOn reads it at each delivery, and
    // events sent while it is null are dropped.
    m_table.NotifyEvent = nullptr;
    m_table.EnableEvent = &enableEvent;
    m_table.DisableEvent = &disableEvent;
    m_table.RequestEvent = &requestEvent;
    m_table.GetCallTrace = &getCallTrace;
    m_table.RawMonitorCreate = &rawMonitorCreate;
    m_table.RawMonitorEnter = &rawMonitorEnter;
    m_table.RawMonitorExit = &rawMonitorExit;
    m_table.GetCurrentThreadCpuTime = &getCurrentThreadCpuTime;
    m_table.SetThreadLocalStorage = &setThreadLocalStorage;
    m_table.GetThreadLocalStorage = &getThreadLocalStorage;
    m_table.RunGC = &runGc;
    m_table.DisableGC = &disableGc;
    m_table.EnableGC = &enableGc;
    m_table.SuspendThreadList = &suspendThreadList;
    m_table.ResumeThreadList = &resumeThreadList;
    m_table.ResumeThread = &resumeThread;
    m_table.GetThreadStatus = &getThreadStatus;
    m_table.GetThreadObject = &getThreadObject;
    m_table.GetMethodClass = &getMethodClass;
    m_table.jobjectID2jobject = &jobjectIdToJobject;
}

FakeJvmpiVm::~FakeJvmpiVm() {
    std::vector<std::unique_ptr<Thread>> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are taken out under the lock but joined without it. Tasks still in a queue
        // may need m_mutex, and a join that held it would wait forever.
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        thread->stopWorker();
        if (t_current == thread.get()) {
            t_current = nullptr;
        }
    }
    threads.clear();
    // Comes after the joins, because the last tasks of the workers may still call table functions,
    // and instance() aborts once the pointer is null.
    g_instance.store(nullptr);
}

FakeJvmpiVm* FakeJvmpiVm::instance() {
    FakeJvmpiVm* vm = g_instance.load();
    if (vm == nullptr) {
        std::abort();  // the table was called after its fake went away
    }
    return vm;
}

// ---- GetEnv, attach, detach

void FakeJvmpiVm::setJvmpiAvailable(bool available) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jvmpiAvailable = available;
}

std::vector<jint> FakeJvmpiVm::getEnvVersions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_getEnvVersions;
}

int FakeJvmpiVm::attachCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attachCount;
}

int FakeJvmpiVm::detachCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_detachCount;
}

jint JNICALL FakeJvmpiVm::getEnv(JavaVM*, void** penv, jint version) {
    FakeJvmpiVm* vm = instance();
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        // Every asked version is recorded, also those that are refused or passed on to the real
        // VM.
        vm->m_getEnvVersions.push_back(version);
        if (version == JVMPI_VERSION_1) {
            *penv = vm->m_jvmpiAvailable ? &vm->m_table : nullptr;
            return vm->m_jvmpiAvailable ? JNI_OK : JNI_EVERSION;
        }
    }
    if (isJvmtiVersion(version)) {
        *penv = nullptr;
        return JNI_EVERSION;
    }
    // With no real VM to ask, the calling thread is reported as not attached for the remaining
    // versions.
    if (vm->m_realVm == nullptr) {
        *penv = nullptr;
        return JNI_EDETACHED;
    }
    return vm->m_realVm->GetEnv(penv, version);
}

jint JNICALL FakeJvmpiVm::attachCurrentThread(JavaVM*, void** penv, void* args) {
    FakeJvmpiVm* vm = instance();
    if (vm->m_realVm == nullptr) {
        return JNI_ERR;
    }
    const jint result = vm->m_realVm->AttachCurrentThread(penv, args);
    // Only attaches that the real VM accepted are counted, for both the plain and the daemon form.
    if (result == JNI_OK) {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        ++vm->m_attachCount;
    }
    return result;
}

jint JNICALL FakeJvmpiVm::attachCurrentThreadAsDaemon(JavaVM*, void** penv, void* args) {
    FakeJvmpiVm* vm = instance();
    if (vm->m_realVm == nullptr) {
        return JNI_ERR;
    }
    const jint result = vm->m_realVm->AttachCurrentThreadAsDaemon(penv, args);
    if (result == JNI_OK) {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        ++vm->m_attachCount;
    }
    return result;
}

jint JNICALL FakeJvmpiVm::detachCurrentThread(JavaVM*) {
    FakeJvmpiVm* vm = instance();
    if (vm->m_realVm == nullptr) {
        return JNI_ERR;
    }
    const jint result = vm->m_realVm->DetachCurrentThread();
    if (result == JNI_OK) {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        ++vm->m_detachCount;
    }
    return result;
}

jint JNICALL FakeJvmpiVm::destroyJavaVm(JavaVM*) {
    // The real VM is never destroyed through the fake; the call just fails.
    return JNI_ERR;
}

// ---- event switches

bool FakeJvmpiVm::isEnabled(jint eventType) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A type that was never switched has no entry and counts as disabled.
    auto it = m_enabled.find(eventType);
    return it != m_enabled.end() && it->second;
}

std::vector<FakeJvmpiVm::SwitchRecord> FakeJvmpiVm::eventSwitches() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_switches;
}

void FakeJvmpiVm::setEnableResult(jint eventType, jint result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays in force for later enableEvent calls of this type; setting JVMPI_SUCCESS lifts the
    // refusal.
    m_enableResults[eventType] = result;
}

jint FakeJvmpiVm::enableEvent(jint eventType, void*) {
    FakeJvmpiVm* vm = instance();
    SwitchHook hook;
    jint result = JVMPI_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        auto it = vm->m_enableResults.find(eventType);
        result = it != vm->m_enableResults.end() ? it->second : JVMPI_SUCCESS;
        // A refused call is still recorded, with its result, but leaves the switch as it was: an
        // event type enabled earlier stays enabled.
        if (result == JVMPI_SUCCESS) {
            vm->m_enabled[eventType] = true;
        }
        vm->m_switches.push_back(SwitchRecord{eventType, true, result});
        // The hook is copied under the lock and called after it is released, so it can call back
        // into the fake. By then the switch and its record are already in place. It is also called
        // when the result is a refusal.
        hook = vm->m_switchHook;
    }
    if (hook) {
        hook(eventType, true);
    }
    return result;
}

jint FakeJvmpiVm::disableEvent(jint eventType, void*) {
    FakeJvmpiVm* vm = instance();
    SwitchHook hook;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        vm->m_enabled[eventType] = false;
        vm->m_switches.push_back(SwitchRecord{eventType, false, JVMPI_SUCCESS});
        hook = vm->m_switchHook;
    }
    if (hook) {
        hook(eventType, false);
    }
    return JVMPI_SUCCESS;
}

void FakeJvmpiVm::setSwitchHook(SwitchHook hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_switchHook = std::move(hook);
}

// ---- threads

FakeJvmpiVm::Thread& FakeJvmpiVm::addThread(const ThreadSpec& spec) {
    std::unique_ptr<Thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // newId advances a shared counter, which is why even building the object takes the lock.
        thread.reset(new Thread(this, spec, newId()));
    }
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    Thread* raw = thread.get();
    // The lambda refers to a promise on this stack frame. That works because ready.get() below
    // keeps the frame alive until the worker has fulfilled it.
    thread->m_worker = std::thread([raw, &started] { raw->workerLoop(&started); });
    thread->m_workerId = thread->m_worker.get_id();
    ready.get();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread joins the list only once its worker has set m_env, so a search by environment
    // does not meet a half-built entry.
    m_threads.push_back(std::move(thread));
    return *raw;
}

FakeJvmpiVm::Thread& FakeJvmpiVm::adoptCurrentThread(const ThreadSpec& spec) {
    // Makes the calling OS thread a model thread without starting a worker. run() then works only
    // when called from this same thread, and post() throws.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<Thread> thread(new Thread(this, spec, newId()));
    thread->m_adopted = true;
    thread->m_workerId = std::this_thread::get_id();
    JNIEnv* env = nullptr;
    if (m_realVm != nullptr && m_realVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK) {
        thread->m_env = env;
        thread->m_javaThread = currentJavaThread(env);
    } else {
        thread->m_env = &thread->m_standIn;
    }
    t_current = thread.get();
    m_threads.push_back(std::move(thread));
    return *t_current;
}

// Ends a worker from outside: called on the worker itself, the join would be a thread waiting for
// itself. Afterwards the reference passed in is dangling. A thread that is not in the list is
// ignored.
void FakeJvmpiVm::endThread(Thread& thread) {
    std::unique_ptr<Thread> ended;
    {
        // Taking the entry out first means that table functions stop finding the thread, while the
        // queued tasks still run to their end in stopWorker without the lock being held here.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_threads.begin(); it != m_threads.end(); ++it) {
            if (it->get() == &thread) {
                ended = std::move(*it);
                m_threads.erase(it);
                break;
            }
        }
    }
    if (ended == nullptr) {
        return;
    }
    if (t_current == ended.get()) {
        t_current = nullptr;
    }
    ended->stopWorker();
}

FakeJvmpiVm::Thread* FakeJvmpiVm::findThread(JNIEnv* env) const {
    // The pointer returned stays good until endThread or the end of the fake, since the list owns
    // the threads.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& thread : m_threads) {
        if (thread->m_env == env) {
            return thread.get();
        }
    }
    return nullptr;
}

FakeJvmpiVm::Thread* FakeJvmpiVm::currentThread() {
    return t_current;
}

std::vector<JNIEnv*> FakeJvmpiVm::threadEnvsLocked() const {
    std::vector<JNIEnv*> envs;
    for (const auto& thread : m_threads) {
        envs.push_back(thread->m_env);
    }
    return envs;
}

// ---- classes and objects

jobjectID FakeJvmpiVm::newId() {
    // Scrambled within blocks of 65536 (40503 is odd, so the map is one to one), 16 bytes apart, above 4 GiB
    // on 64-bit builds.
    const uintptr_t n = m_nextId++;
    const uintptr_t base = sizeof(void*) == 8 ? static_cast<uintptr_t>(0x00007f3a00000000ULL) : 0x40000000u;
    // For n = 1 this is 0x9e37 and for n = 2 it wraps to 0x3c6e, so the second id lies below the
    // first. Ids therefore do not rise in the order of creation. The part above 16 bits is kept,
    // so blocks do not overlap.
    const uintptr_t scrambled = ((n * 40503u) & 0xffffu) | ((n >> 16) << 16);
    return reinterpret_cast<jobjectID>(base + scrambled * 16);
}

jmethodID FakeJvmpiVm::newMethodId() {
    // Method ids have their own base, 8 bytes apart. On 64-bit builds the two bases are 4 GiB
    // apart, which leaves room for 2^28 object ids before the ranges could meet.
    const uintptr_t base = sizeof(void*) == 8 ? static_cast<uintptr_t>(0x00007f3b00000000ULL) : 0x50000000u;
    return reinterpret_cast<jmethodID>(base + 8 * m_nextMethodId++);
}

jobjectID FakeJvmpiVm::addObject(ObjectInfo info) {
    // Expects m_mutex to be held. The new object goes to the end of the heap order, also after
    // setHeapOrder has replaced that order.
    jobjectID id = newId();
    m_objects[id] = std::move(info);
    m_heapOrder.push_back(id);
    return id;
}

jobjectID FakeJvmpiVm::addClass(const ClassSpec& spec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ObjectInfo info;
    info.kind = Kind::kClass;
    info.size = spec.objectSize;
    // A class is a heap object as well, so its id is entered in m_objects and in m_classes.
    // Lookups that need class details rely on both entries being there.
    jobjectID id = addObject(info);
    ClassInfo cls;
    cls.spec = spec;
    for (MethodSpec& method : cls.spec.methods) {
        // An id given by the test is kept and a null one is filled in. This changes the fake's
        // copy of the spec, so the test gets generated ids from methodId().
        if (method.id == nullptr) {
            method.id = newMethodId();
        }
        m_methodClasses[method.id] = id;
    }
    m_classes[id] = std::move(cls);
    return id;
}

jobjectID FakeJvmpiVm::addInstance(jobjectID classId, jint size, std::vector<jobjectID> references) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ObjectInfo info;
    info.kind = Kind::kInstance;
    info.classId = classId;
    info.size = size;
    // Not checked against the class. objectDumpLocked hands the references to the reference fields
    // in order.
    info.references = std::move(references);
    return addObject(std::move(info));
}

jobjectID FakeJvmpiVm::addObjectArray(jobjectID elementClass, std::vector<jobjectID> elements,
                                      jobjectID arrayClass, jint size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ObjectInfo info;
    info.kind = Kind::kObjectArray;
    info.classId = arrayClass;
    info.elementClass = elementClass;
    // Length and size are taken before the elements are moved away in the line after the next. A
    // size of 0 asks for an estimate: with 8-byte ids, three elements give 16 + 24 = 40.
    info.length = static_cast<jint>(elements.size());
    info.size = size != 0 ? size : static_cast<jint>(16 + kIdSize * elements.size());
    info.references = std::move(elements);
    return addObject(std::move(info));
}

jobjectID FakeJvmpiVm::addPrimitiveArray(jint elementType, jint length, jint size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ObjectInfo info;
    info.kind = Kind::kPrimitiveArray;
    info.elementType = elementType;
    // The length must not be negative, because the size estimate below and the dump convert it to
    // size_t. Ten ints with size 0 are given 16 + 4 * 10 = 56 bytes.
    info.length = length;
    info.size =
        size != 0 ? size : static_cast<jint>(16 + typeSize(elementType) * static_cast<size_t>(length));
    return addObject(std::move(info));
}

jobjectID FakeJvmpiVm::newDanglingId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The id is used up but entered nowhere, so requests for it fail as for an object that is
    // gone, and no later object gets the same id.
    return newId();
}

void FakeJvmpiVm::setReferences(jobjectID id, std::vector<jobjectID> references) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Classes are looked up first because their ids are in m_objects too. For them the list means
    // the values of static reference fields.
    auto cls = m_classes.find(id);
    if (cls != m_classes.end()) {
        cls->second.spec.staticReferences = std::move(references);
        return;
    }
    auto object = m_objects.find(id);
    if (object == m_objects.end()) {
        throw std::invalid_argument("FakeJvmpiVm: unknown object");
    }
    // The length of an object array follows its element list, so the two stay equal.
    if (object->second.kind == Kind::kObjectArray) {
        object->second.length = static_cast<jint>(references.size());
    }
    object->second.references = std::move(references);
}

void FakeJvmpiVm::removeObject(jobjectID id) {
    // Other objects that refer to this id keep it, so their dumps then contain a reference to
    // nothing. The class's methods also stay in m_methodClasses.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objects.erase(id);
    m_classes.erase(id);
    m_heapOrder.erase(std::remove(m_heapOrder.begin(), m_heapOrder.end(), id), m_heapOrder.end());
}

void FakeJvmpiVm::setHeapOrder(std::vector<jobjectID> order) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is taken as it is: unknown ids are skipped by the level-0 dump, an id listed twice
    // is written twice, and one left out does not appear.
    m_heapOrder = std::move(order);
    m_customHeapOrder = true;
}

void FakeJvmpiVm::setClassOfClasses(jobjectID classId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reported as the class of every object that is itself a class when its allocation is
    // requested.
    m_classOfClasses = classId;
}

jmethodID FakeJvmpiVm::methodId(jobjectID classId, size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_classes.find(classId);
    // The index counts methods in the order of the ClassSpec. An unknown class and an index past
    // the end both give null.
    if (it == m_classes.end() || index >= it->second.spec.methods.size()) {
        return nullptr;
    }
    return it->second.spec.methods[index].id;
}

void FakeJvmpiVm::setJavaObject(jobjectID id, jobject globalRef) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates an entry if the id is unknown, so even a dangling id can be given a Java object. The
    // fake does not delete globalRef; it stays the caller's.
    m_objects[id].javaObject = globalRef;
    if (std::find(m_heapOrder.begin(), m_heapOrder.end(), id) == m_heapOrder.end()) {
        // Keeps an object that is absent from the heap order out of level-0 dumps, even if a later
        // setHeapOrder lists its id.
        m_objects[id].inHeap = false;
    }
}

// ---- monitors

void FakeJvmpiVm::addJavaMonitor(const JavaMonitorSpec& spec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_javaMonitors.push_back(spec);
}

void FakeJvmpiVm::addRawMonitor(const RawMonitorSpec& spec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rawMonitorSpecs.push_back(spec);
}

// ---- dump generators

std::vector<char> FakeJvmpiVm::level0DumpLocked() const {
    // Each record is one type byte and an id, so 9 bytes with 8-byte ids, with no count in front.
    // Plain objects and classes share one type byte, while object arrays are marked JVMPI_CLASS,
    // the same coding as isArray in the allocation answer.
    std::vector<char> out;
    for (jobjectID id : m_heapOrder) {
        auto it = m_objects.find(id);
        if (it == m_objects.end() || !it->second.inHeap) {
            continue;
        }
        const ObjectInfo& object = it->second;
        switch (object.kind) {
            case Kind::kInstance:
            case Kind::kClass:
                putU1(out, JVMPI_NORMAL_OBJECT);
                break;
            case Kind::kObjectArray:
                putU1(out, JVMPI_CLASS);
                break;
            case Kind::kPrimitiveArray:
                putU1(out, static_cast<uint8_t>(object.elementType));
                break;
        }
        putId(out, id);
    }
    return out;
}

std::vector<char> FakeJvmpiVm::objectDumpLocked(jobjectID id) const {
    // An empty result means that the id is unknown, since each known kind writes at least its type
    // byte. malformedObjectDump relies on this.
    std::vector<char> out;
    auto it = m_objects.find(id);
    if (it == m_objects.end()) {
        return out;
    }
    const ObjectInfo& object = it->second;
    switch (object.kind) {
        case Kind::kClass: {
            const ClassSpec& spec = m_classes.at(id).spec;
            putU1(out, JVMPI_GC_CLASS_DUMP);
            putId(out, id);
            putId(out, spec.superClass);
            for (int i = 0; i < 5; ++i) {
                putId(out, nullptr);  // loader, signers, protection domain, name object, reserved
            }
            putU4(out, static_cast<uint32_t>(spec.instanceSize));
            // No count precedes the interfaces or the static values. A reader has to know the
            // numbers from the class load event, which lists both.
            for (jobjectID interface : spec.interfaces) {
                putId(out, interface);
            }
            putU2(out, static_cast<uint16_t>(spec.constants.size()));
            for (const ConstantSpec& constant : spec.constants) {
                putU2(out, constant.index);
                putU1(out, constant.type);
                putZeros(out, typeSize(constant.type));
            }
            // Walks the reference list in step with the reference fields only. Statics of types I,
            // L, J, L with one reference A are written as 4 zero bytes, A, 8 zero bytes and a null
            // id.
            size_t reference = 0;
            for (const FieldSpec& field : spec.statics) {
                const jint type = signatureType(field.signature);
                jobjectID value = nullptr;
                if (type == JVMPI_CLASS && reference < spec.staticReferences.size()) {
                    value = spec.staticReferences[reference++];
                }
                putValue(out, type, value);
            }
            break;
        }
        case Kind::kInstance: {
            // Collected in a buffer of their own, because the record states their byte count
            // before the values.
            std::vector<char> values;
            // Declared outside the loop so that it carries on from class to super class. If both
            // have one reference field, the references {A, B} put A in the subclass field and B in
            // the inherited one.
            size_t reference = 0;
            jobjectID cls = object.classId;
            // The fields of the class, then of its super classes (a cycle in the model ends the walk).
            for (int depth = 0; cls != nullptr && depth < 64; ++depth) {
                auto found = m_classes.find(cls);
                // A super class that is not in the model ends the walk; the fields found so far
                // are still written.
                if (found == m_classes.end()) {
                    break;
                }
                for (const FieldSpec& field : found->second.spec.instances) {
                    const jint type = signatureType(field.signature);
                    jobjectID value = nullptr;
                    if (type == JVMPI_CLASS && reference < object.references.size()) {
                        value = object.references[reference++];
                    }
                    putValue(values, type, value);
                }
                cls = found->second.spec.superClass;
            }
            putU1(out, JVMPI_GC_INSTANCE_DUMP);
            putId(out, id);
            putId(out, object.classId);
            putU4(out, static_cast<uint32_t>(values.size()));
            out.insert(out.end(), values.begin(), values.end());
            break;
        }
        case Kind::kObjectArray:
            putU1(out, JVMPI_GC_OBJ_ARRAY_DUMP);
            putId(out, id);
            // The element count comes before the element class here, unlike in the instance
            // record, where both ids come first.
            putU4(out, static_cast<uint32_t>(object.references.size()));
            putId(out, object.elementClass);
            for (jobjectID element : object.references) {
                putId(out, element);
            }
            break;
        case Kind::kPrimitiveArray:
            putU1(out, JVMPI_GC_PRIM_ARRAY_DUMP);
            putId(out, id);
            putU4(out, static_cast<uint32_t>(object.length));
            putU1(out, static_cast<uint8_t>(object.elementType));
            putZeros(out, typeSize(object.elementType) * static_cast<size_t>(object.length));
            break;
    }
    return out;
}

std::vector<char> FakeJvmpiVm::monitorDumpLocked() const {
    std::vector<char> out;
    for (const JavaMonitorSpec& monitor : m_javaMonitors) {
        putU1(out, JVMPI_MONITOR_JAVA);
        putId(out, monitor.object);
        putId(out, monitor.owner);
        putU4(out, static_cast<uint32_t>(monitor.entryCount));
        putEnvList(out, monitor.waiters);
        putEnvList(out, monitor.notifyWaiters);
    }
    for (const RawMonitorSpec& monitor : m_rawMonitorSpecs) {
        putU1(out, JVMPI_MONITOR_RAW);
        // The name is written as the address of its text and the monitor as the address of its
        // spec. Both point into m_rawMonitorSpecs, so the bytes are meaningful only while that
        // entry stays in place.
        putId(out, monitor.name.c_str());
        putId(out, &monitor);
        putId(out, monitor.owner);
        putU4(out, static_cast<uint32_t>(monitor.entryCount));
        putEnvList(out, monitor.waiters);
        putEnvList(out, monitor.notifyWaiters);
    }
    return out;
}

// Takes the lock and leaves the work to the Locked variant. buildAnswer already holds m_mutex and
// has to call that variant directly, because locking twice would deadlock.
std::vector<char> FakeJvmpiVm::level0Dump() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return level0DumpLocked();
}

std::vector<char> FakeJvmpiVm::objectDump(jobjectID id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return objectDumpLocked(id);
}

std::vector<char> FakeJvmpiVm::monitorDump() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return monitorDumpLocked();
}

std::vector<char> FakeJvmpiVm::malformedLevel0Dump(DumpFault fault) const {
    // Starts from the correct dump and damages it in one place, so a reader is tested on that
    // fault alone.
    std::vector<char> bytes = level0Dump();
    const size_t record = 1 + kIdSize;
    switch (fault) {
        case DumpFault::kTruncated:
            if (bytes.size() < record) {
                throw std::invalid_argument("FakeJvmpiVm: no record to cut");
            }
            // Cuts inside the last id. With 8-byte ids a single 9-byte record is left with 5
            // bytes: its type and half an id.
            bytes.resize(bytes.size() - kIdSize / 2);
            return bytes;
        case DumpFault::kTrailingBytes:
            bytes.push_back('\x01');
            bytes.push_back('\x02');
            return bytes;
        case DumpFault::kUnknownType:
            if (bytes.empty()) {
                throw std::invalid_argument("FakeJvmpiVm: no record to change");
            }
            bytes[0] = '\x7f';
            return bytes;
        default:
            throw std::invalid_argument("FakeJvmpiVm: fault does not apply to level-0 dumps");
    }
}

std::vector<char> FakeJvmpiVm::malformedObjectDump(jobjectID id, DumpFault fault) const {
    std::vector<char> bytes;
    Kind kind;
    size_t constantAt = 0;
    {
        // The bytes and the kind are read under one lock, so the offsets computed from the kind
        // belong to this very dump.
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes = objectDumpLocked(id);
        if (bytes.empty()) {
            throw std::invalid_argument("FakeJvmpiVm: unknown object");
        }
        kind = m_objects.at(id).kind;
        if (kind == Kind::kClass) {
            const ClassSpec& spec = m_classes.at(id).spec;
            // type, 7 ids, instance size, interfaces, constant count: the first entry's type after its index.
            constantAt = 1 + 7 * kIdSize + 4 + spec.interfaces.size() * kIdSize + 2 + 2;
            // Offset 0 is the record's own type byte and can never be a constant's type, so it
            // serves as the mark for no constant.
            if (spec.constants.empty()) {
                constantAt = 0;
            }
        }
    }
    // Offset of the record's count: element count of arrays, byte count of instances, instance size of
    // classes.
    const size_t countAt =
        kind == Kind::kInstance ? 1 + 2 * kIdSize : 1 + (kind == Kind::kClass ? 7 : 1) * kIdSize;
    // With 8-byte ids countAt is 17 for an instance, 57 for a class and 9 for an array. constantAt
    // is 65 for a class without interfaces, and each interface adds 8.
    switch (fault) {
        case DumpFault::kTruncated:
            // Keeps at least one byte, so the result is a cut record and not an empty dump.
            bytes.resize(std::max<size_t>(1, bytes.size() / 2));
            return bytes;
        case DumpFault::kUnknownType:
            bytes[0] = '\x7e';
            return bytes;
        case DumpFault::kHugeCount:
            // The largest value a jint can hold, far more than the bytes that follow.
            setU4(bytes, countAt, 0x7fffffffu);
            return bytes;
        case DumpFault::kNegativeCount:
            // Read as a jint, this is the lowest negative number.
            setU4(bytes, countAt, 0x80000000u);
            return bytes;
        case DumpFault::kUnknownConstant:
            if (constantAt == 0) {
                throw std::invalid_argument("FakeJvmpiVm: no constant pool entry to change");
            }
            bytes.at(constantAt) = '\x7d';
            return bytes;
        default:
            throw std::invalid_argument("FakeJvmpiVm: fault does not apply to object dumps");
    }
}

std::vector<char> FakeJvmpiVm::malformedMonitorDump(DumpFault fault) const {
    std::vector<char> bytes;
    bool javaFirst = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bytes = monitorDumpLocked();
        // Java monitors are written before raw ones, so one of them, if present, is the first
        // record and decides the layout used below.
        javaFirst = !m_javaMonitors.empty();
    }
    if (bytes.empty()) {
        throw std::invalid_argument("FakeJvmpiVm: no monitor to change");
    }
    // The first record's waiter count follows its ids and its entry count.
    const size_t waitersAt = 1 + (javaFirst ? 2 : 3) * kIdSize + 4;
    // With 8-byte ids the waiter count lies at 21 if the first record is a Java monitor and at 29
    // if it is a raw one, which has one id more.
    switch (fault) {
        case DumpFault::kTruncated:
            // Each record ends with a 4-byte count or an id, so taking off two bytes always splits
            // the last field.
            bytes.resize(bytes.size() - 2);
            return bytes;
        case DumpFault::kUnknownType:
            bytes[0] = '\x7d';
            return bytes;
        case DumpFault::kHugeCount:
            setU4(bytes, waitersAt, 0x7fffffffu);
            return bytes;
        case DumpFault::kNegativeCount:
            setU4(bytes, waitersAt, 0x80000000u);
            return bytes;
        default:
            throw std::invalid_argument("FakeJvmpiVm: fault does not apply to monitor dumps");
    }
}

// ---- observers

void FakeJvmpiVm::setRequestObserver(RequestObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestObserver = std::move(observer);
}

void FakeJvmpiVm::setSuspendObserver(ThreadObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_suspendObserver = std::move(observer);
}

void FakeJvmpiVm::setCallTraceObserver(ThreadObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callTraceObserver = std::move(observer);
}

// ---- requests

void FakeJvmpiVm::setRequestMode(jint eventType, RequestMode mode, jint refusal) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The refusal code is used only with RequestMode::kRefuse. A script for the same event type
    // takes precedence over the mode.
    m_requestModes[eventType] = std::make_pair(mode, refusal);
}

void FakeJvmpiVm::setRequestScript(jint eventType, RequestScript script) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty function removes the script, and the request mode applies again.
    if (script) {
        m_requestScripts[eventType] = std::move(script);
    } else {
        m_requestScripts.erase(eventType);
    }
}

std::vector<FakeJvmpiVm::RequestRecord> FakeJvmpiVm::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeJvmpiVm::clearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void FakeJvmpiVm::setHeapDumpBytes(std::optional<std::vector<char>> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No value means that dumps come from the model again. An empty vector is different: it is
    // delivered as a dump of zero bytes.
    m_heapDumpBytes = std::move(bytes);
}

void FakeJvmpiVm::setObjectDumpBytes(jobjectID id, std::optional<std::vector<char>> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytes) {
        // The override is looked up before the model, so it also answers for an id that the model
        // does not know.
        m_objectDumpBytes[id] = std::move(*bytes);
    } else {
        m_objectDumpBytes.erase(id);
    }
}

void FakeJvmpiVm::setMonitorDumpBytes(std::optional<std::vector<char>> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_monitorDumpBytes = std::move(bytes);
}

void FakeJvmpiVm::deliverAnswer(JVMPI_Event event) {
    // The flag tells the handler that the event answers a request. Only the local copy is changed,
    // and the handler runs on the calling thread.
    event.eventType |= JVMPI_REQUESTED_EVENT;
    deliverOn(nullptr, event);
}

// Decides how a request ends: a script goes first, then the mode, and the model answers if neither
// says otherwise. The answer is delivered before this function returns, as the handler runs inside
// it.
jint FakeJvmpiVm::requestEvent(jint eventType, void* arg) {
    FakeJvmpiVm* vm = instance();
    RequestMode mode = RequestMode::kAnswer;
    jint refusal = JVMPI_FAIL;
    RequestScript script;
    RequestObserver observer;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        // Observer, mode and script are copied under the lock and used after it, so each of them
        // can call the fake or change its settings. A change to the mode or script made by the
        // observer applies from the next request on.
        observer = vm->m_requestObserver;
        auto modeIt = vm->m_requestModes.find(eventType);
        if (modeIt != vm->m_requestModes.end()) {
            mode = modeIt->second.first;
            refusal = modeIt->second.second;
        }
        auto scriptIt = vm->m_requestScripts.find(eventType);
        if (scriptIt != vm->m_requestScripts.end()) {
            script = scriptIt->second;
        }
    }
    if (observer) {
        observer(eventType, arg);
    }
    // Lowers the depth again even when a script or handler throws.
    struct Depth {
        Depth() { ++t_requestDepth; }
        ~Depth() { --t_requestDepth; }
    } depth;
    // 1 for a request made from ordinary code, 2 for one made by the handler while the first is
    // being answered.
    const int level = t_requestDepth;
    jint result;
    if (script) {
        result = script(eventType, arg);
    } else if (mode == RequestMode::kRefuse) {
        result = refusal;
    } else if (mode == RequestMode::kSucceedWithoutAnswer) {
        result = JVMPI_SUCCESS;
    } else {
        result = vm->answerFromModel(eventType, arg);
    }
    // The record is written after the answer, since it contains the result. A nested request
    // finishes first and therefore stands before the outer one in requests().
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    vm->m_requests.push_back(
        RequestRecord{eventType, arg, t_current != nullptr ? t_current->m_env : nullptr, level, result});
    return result;
}

bool FakeJvmpiVm::buildAnswer(jint eventType, void* arg, Answer& answer) const {
    // Expects m_mutex to be held. False means that nothing in the model fits the request; the
    // caller must then not deliver the event.
    JVMPI_Event& event = answer.event;
    event.eventType = eventType;
    // Depending on the event type, arg is an id or a pointer to a struct. The heap dump case uses
    // arg itself and leaves id alone.
    jobjectID id = static_cast<jobjectID>(arg);
    switch (eventType) {
        case JVMPI_EVENT_OBJECT_ALLOC: {
            auto it = m_objects.find(id);
            if (it == m_objects.end()) {
                return false;
            }
            const ObjectInfo& object = it->second;
            event.u.objectAlloc.arenaId = 0;
            // A class object has no class id of its own in the model, so the one from
            // setClassOfClasses is reported.
            event.u.objectAlloc.classId = object.kind == Kind::kClass ? m_classOfClasses : object.classId;
            event.u.objectAlloc.isArray = object.kind == Kind::kObjectArray      ? JVMPI_CLASS
                                          : object.kind == Kind::kPrimitiveArray ? object.elementType
                                                                                 : JVMPI_NORMAL_OBJECT;
            event.u.objectAlloc.size = object.size;
            event.u.objectAlloc.objectId = id;
            return true;
        }
        case JVMPI_EVENT_THREAD_START: {
            // arg is the id of the thread's object, the value getThreadObject returns, not its
            // environment.
            for (const auto& thread : m_threads) {
                if (thread->m_object == id) {
                    event.u.threadStart.threadName = keep(answer.texts, thread->m_spec.name);
                    event.u.threadStart.groupName = keep(answer.texts, thread->m_spec.group);
                    event.u.threadStart.parentName = keep(answer.texts, thread->m_spec.parent);
                    event.u.threadStart.threadId = id;
                    event.u.threadStart.threadEnvId = thread->m_env;
                    return true;
                }
            }
            return false;
        }
        case JVMPI_EVENT_CLASS_LOAD: {
            auto it = m_classes.find(id);
            if (it == m_classes.end()) {
                return false;
            }
            const ClassSpec& spec = it->second.spec;
            for (const MethodSpec& method : spec.methods) {
                JVMPI_Method record;
                record.name = keep(answer.texts, method.name);
                record.signature = keep(answer.texts, method.signature);
                record.startLine = method.startLine;
                record.endLine = method.endLine;
                record.methodId = method.id;
                answer.methods.push_back(record);
            }
            for (const FieldSpec& field : spec.statics) {
                answer.statics.push_back(
                    JVMPI_Field{keep(answer.texts, field.name), keep(answer.texts, field.signature)});
            }
            for (const FieldSpec& field : spec.instances) {
                answer.instances.push_back(
                    JVMPI_Field{keep(answer.texts, field.name), keep(answer.texts, field.signature)});
            }
            // Only from here on are the vectors complete. Pointers taken inside the loops above
            // would break whenever a push_back moved the elements.
            auto& cls = event.u.classLoad;
            cls.className = keep(answer.texts, spec.name);
            // An empty source name is reported as a null pointer, not as an empty text.
            cls.sourceName = spec.sourceName.empty() ? nullptr : keep(answer.texts, spec.sourceName);
            cls.numInterfaces = static_cast<jint>(spec.interfaces.size());
            cls.numMethods = static_cast<jint>(answer.methods.size());
            cls.methods = answer.methods.empty() ? nullptr : answer.methods.data();
            cls.numStaticFields = static_cast<jint>(answer.statics.size());
            cls.statics = answer.statics.empty() ? nullptr : answer.statics.data();
            cls.numInstanceFields = static_cast<jint>(answer.instances.size());
            cls.instances = answer.instances.empty() ? nullptr : answer.instances.data();
            cls.classId = id;
            return true;
        }
        case JVMPI_EVENT_OBJECT_DUMP: {
            auto bytes = m_objectDumpBytes.find(id);
            if (bytes != m_objectDumpBytes.end()) {
                answer.bytes = bytes->second;
            } else if (m_objects.count(id) != 0) {
                answer.bytes = objectDumpLocked(id);
            } else {
                return false;
            }
            event.u.objectDump.dataLen = static_cast<jint>(answer.bytes.size());
            event.u.objectDump.data = answer.bytes.empty() ? answer.empty : answer.bytes.data();
            return true;
        }
        case JVMPI_EVENT_MONITOR_DUMP: {
            answer.bytes = m_monitorDumpBytes ? *m_monitorDumpBytes : monitorDumpLocked();
            for (const auto& thread : m_threads) {
                // A copy, so a setCallTrace during the delivery does not change the frames the
                // handler is reading.
                answer.frames.push_back(thread->m_frames);
                JVMPI_CallTrace trace;
                trace.envId = thread->m_env;
                trace.numFrames = static_cast<jint>(thread->m_frames.size());
                trace.frames = nullptr;
                answer.traces.push_back(trace);
                answer.status.push_back(thread->m_spec.status |
                                        (thread->m_interrupted ? JVMPI_THREAD_INTERRUPTED : 0) |
                                        (thread->m_suspended ? JVMPI_THREAD_SUSPENDED : 0));
            }
            // A second pass, once answer.frames has stopped growing. traces, frames and status
            // share one index per thread.
            for (size_t i = 0; i < answer.traces.size(); ++i) {
                answer.traces[i].frames = answer.frames[i].empty() ? nullptr : answer.frames[i].data();
            }
            auto& dump = event.u.monitorDump;
            dump.begin = answer.bytes.empty() ? answer.empty : answer.bytes.data();
            // One past the last byte. An empty dump has begin equal to end, both non-null.
            dump.end = dump.begin + answer.bytes.size();
            dump.numTraces = static_cast<jint>(answer.traces.size());
            dump.traces = answer.traces.empty() ? nullptr : answer.traces.data();
            dump.threadsStatus = answer.status.empty() ? nullptr : answer.status.data();
            return true;
        }
        case JVMPI_EVENT_HEAP_DUMP: {
            // The level is read from the struct behind arg, so a request without it cannot be
            // answered.
            if (arg == nullptr) {
                return false;
            }
            answer.bytes = m_heapDumpBytes ? *m_heapDumpBytes : level0DumpLocked();
            auto& dump = event.u.heapDump;
            // The requested level is echoed in the event; it does not influence which bytes are
            // sent.
            dump.dumpLevel = static_cast<JVMPI_HeapDumpArg*>(arg)->level;
            dump.begin = answer.bytes.empty() ? answer.empty : answer.bytes.data();
            dump.end = dump.begin + answer.bytes.size();
            dump.numTraces = 0;
            dump.traces = nullptr;
            return true;
        }
        default:
            return false;
    }
}

jint FakeJvmpiVm::answerFromModel(jint eventType, void* arg) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The lock ends with this block. The handler is called below and may make requests of its
        // own, which would deadlock if it were still held.
        if (!buildAnswer(eventType, arg, answer)) {
            return JVMPI_FAIL;
        }
    }
    // Delivery is synchronous, so the local answer outlives each pointer the handler receives. A
    // handler must copy what it wants to keep.
    deliverAnswer(answer.event);
    return JVMPI_SUCCESS;
}

// ---- events

void FakeJvmpiVm::deliverOn(Thread* on, JVMPI_Event& event) {
    auto notify = [this, &event] {
        void (*entry)(JVMPI_Event*) = m_table.NotifyEvent;
        // Set inside the lambda because t_current differs per thread: on a worker it is the
        // worker's environment, not that of the caller.
        event.envId = t_current != nullptr ? t_current->m_env : nullptr;
        if (entry != nullptr) {
            entry(&event);
        }
    };
    if (on == nullptr) {
        notify();
    } else {
        // run() waits for the handler to finish, so capturing the event by reference works, and
        // changes the handler makes to it are visible to the caller afterwards.
        on->run(notify);
    }
}

void FakeJvmpiVm::deliver(Thread* on, JVMPI_Event event) {
    // Does not look at the event switches; deliverIfEnabled does.
    deliverOn(on, event);
}

bool FakeJvmpiVm::deliverIfEnabled(Thread* on, JVMPI_Event event) {
    // The switches are stored under the plain type, so the request flag is masked out before the
    // lookup.
    if (!isEnabled(event.eventType & ~JVMPI_REQUESTED_EVENT)) {
        return false;
    }
    deliverOn(on, event);
    return true;
}

bool FakeJvmpiVm::sendThreadStart(Thread& thread) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reuses the answer to a thread start request. The type stays without the request flag,
        // which only deliverAnswer adds, so the handler sees an ordinary event.
        buildAnswer(JVMPI_EVENT_THREAD_START, thread.m_object, answer);
    }
    return deliverIfEnabled(&thread, answer.event);
}

bool FakeJvmpiVm::sendThreadEnd(Thread& thread) {
    // Only tells the handler; the model thread goes on until endThread. The event carries the
    // thread through its envId.
    JVMPI_Event event{};
    event.eventType = JVMPI_EVENT_THREAD_END;
    return deliverIfEnabled(&thread, event);
}

bool FakeJvmpiVm::sendClassLoad(jobjectID classId, Thread* on) {
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An unknown class throws even while the event is disabled, because the answer is built
        // before the switch is checked.
        if (!buildAnswer(JVMPI_EVENT_CLASS_LOAD, classId, answer)) {
            throw std::invalid_argument("FakeJvmpiVm: unknown class");
        }
    }
    return deliverIfEnabled(on, answer.event);
}

bool FakeJvmpiVm::sendClassUnload(jobjectID classId, Thread* on) {
    // Leaves the model unchanged and does not look the class up; removeObject is the call that
    // takes it out.
    JVMPI_Event event{};
    event.eventType = JVMPI_EVENT_CLASS_UNLOAD;
    event.u.classUnload.classId = classId;
    return deliverIfEnabled(on, event);
}

FakeJvmpiVm::HookResult FakeJvmpiVm::sendClassLoadHook(const std::vector<unsigned char>& classBytes,
                                                       Thread* on) {
    HookResult result;
    // The handler gets a copy, so writing into classData does not touch the caller's bytes.
    std::vector<unsigned char> data(classBytes);
    JVMPI_Event event{};
    event.eventType = JVMPI_EVENT_CLASS_LOAD_HOOK;
    // A reference into event, which deliverOn also takes by reference. That is how the handler's
    // newClassData and newClassDataLen are seen here after the delivery.
    auto& hook = event.u.classLoadHook;
    hook.classData = data.empty() ? nullptr : data.data();
    hook.classDataLen = static_cast<jint>(data.size());
    hook.newClassData = nullptr;
    hook.newClassDataLen = 0;
    hook.mallocF = &hookAllocator;
    if (!isEnabled(JVMPI_EVENT_CLASS_LOAD_HOOK)) {
        return result;
    }
    deliverOn(on, event);
    result.delivered = true;
    // A pointer different from classData means new content. It must come from mallocF, since it is
    // released with std::free below. A length of 0 or less still counts as replaced, with no
    // bytes.
    if (hook.newClassData != nullptr && hook.newClassData != hook.classData) {
        result.replaced = true;
        if (hook.newClassDataLen > 0) {
            result.bytes.assign(hook.newClassData, hook.newClassData + hook.newClassDataLen);
        }
        std::free(hook.newClassData);
    } else if (hook.newClassData == hook.classData && hook.newClassDataLen >= 0 &&
               static_cast<size_t>(hook.newClassDataLen) <= data.size()) {
        // The handler passed the same buffer back, perhaps with a shorter length: 10 bytes
        // returned with length 6 give the first 6. A null pointer for non-empty input leaves the
        // result without bytes.
        result.bytes.assign(data.begin(), data.begin() + hook.newClassDataLen);
    }
    return result;
}

bool FakeJvmpiVm::sendSimple(jint eventType, Thread* on) {
    JVMPI_Event event{};
    event.eventType = eventType;
    return deliverIfEnabled(on, event);
}

// ---- call traces and methods

void FakeJvmpiVm::setMethodClass(jmethodID method, jobjectID classId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the owner that addClass entered for this method, or adds a method that belongs to
    // no ClassSpec. A null class makes the lookup return null.
    m_methodClasses[method] = classId;
}

int FakeJvmpiVm::callTraceRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callTraceRequests;
}

void FakeJvmpiVm::getCallTrace(JVMPI_CallTrace* trace, jint depth) {
    FakeJvmpiVm* vm = instance();
    ThreadObserver observer;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        observer = vm->m_callTraceObserver;
    }
    if (observer) {
        // Called without the lock and before the frames are read, so a trace set by the observer
        // is the one that gets copied.
        observer(trace->envId);
    }
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    ++vm->m_callTraceRequests;
    // Stays 0 if no thread has this environment; the request has been counted all the same.
    trace->numFrames = 0;
    for (const auto& thread : vm->m_threads) {
        if (thread->m_env == trace->envId) {
            // Five frames with depth 3 give the first three, and a negative depth gives none. The
            // caller must supply trace->frames with room for that many.
            const size_t n = std::min(thread->m_frames.size(), static_cast<size_t>(std::max<jint>(depth, 0)));
            std::copy(thread->m_frames.begin(), thread->m_frames.begin() + static_cast<std::ptrdiff_t>(n),
                      trace->frames);
            trace->numFrames = static_cast<jint>(n);
            return;
        }
    }
}

jobjectID FakeJvmpiVm::getMethodClass(jmethodID method) {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    auto it = vm->m_methodClasses.find(method);
    return it != vm->m_methodClasses.end() ? it->second : nullptr;
}

// ---- raw monitors, CPU time, thread-local storage

JVMPI_RawMonitor FakeJvmpiVm::rawMonitorCreate(const char* name) {
    FakeJvmpiVm* vm = instance();
    // Allocated separately and owned through a pointer, so the handle stays good while the list
    // grows. The monitor is kept until the fake ends. Monitors made here are not part of monitor
    // dumps, which use the specs from addRawMonitor.
    std::unique_ptr<RawMonitor> monitor(new RawMonitor());
    monitor->name = name != nullptr ? name : "";
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    vm->m_rawMonitors.push_back(std::move(monitor));
    return reinterpret_cast<JVMPI_RawMonitor>(vm->m_rawMonitors.back().get());
}

void FakeJvmpiVm::rawMonitorEnter(JVMPI_RawMonitor monitor) {
    // Must not take m_mutex: a thread waiting here for the monitor would hold up every other call
    // into the fake. The same thread may enter again and has to exit as often.
    reinterpret_cast<RawMonitor*>(monitor)->mutex.lock();
}

void FakeJvmpiVm::rawMonitorExit(JVMPI_RawMonitor monitor) {
    // Has to be called by the thread that entered, as std::recursive_mutex requires.
    reinterpret_cast<RawMonitor*>(monitor)->mutex.unlock();
}

std::vector<std::string> FakeJvmpiVm::rawMonitorNames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& monitor : m_rawMonitors) {
        names.push_back(monitor->name);
    }
    return names;
}

void FakeJvmpiVm::setCpuTime(std::optional<jlong> nanos) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // No value switches back to the real clock of the calling thread.
    m_cpuTime = nanos;
}

jlong FakeJvmpiVm::getCurrentThreadCpuTime() {
    FakeJvmpiVm* vm = instance();
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        if (vm->m_cpuTime) {
            return *vm->m_cpuTime;
        }
    }
    struct timespec now;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        return -1;
    }
    // The cast comes before the multiplication, so it is done in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<jlong>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void FakeJvmpiVm::setThreadLocalStorage(JNIEnv* env, void* value) {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    // The value belongs to the model thread named by env, not to the caller, so one thread can set
    // it for another. An unknown environment is ignored.
    for (const auto& thread : vm->m_threads) {
        if (thread->m_env == env) {
            thread->m_localStorage = value;
            return;
        }
    }
}

void* FakeJvmpiVm::getThreadLocalStorage(JNIEnv* env) {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    for (const auto& thread : vm->m_threads) {
        if (thread->m_env == env) {
            return thread->m_localStorage;
        }
    }
    // An unknown environment looks the same as a thread whose value was never set.
    return nullptr;
}

// ---- garbage collection

int FakeJvmpiVm::gcDisableDepth() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gcDepth;
}

int FakeJvmpiVm::maxGcDisableDepth() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxGcDepth;
}

int FakeJvmpiVm::gcUnbalancedEnables() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gcUnbalanced;
}

int FakeJvmpiVm::idConversionsWithGcOn() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idConversionsWithGcOn;
}

int FakeJvmpiVm::runGcCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runGcCount;
}

void FakeJvmpiVm::setRunGcDeliversEvents(bool deliver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runGcDeliversEvents = deliver;
}

void FakeJvmpiVm::runGc() {
    FakeJvmpiVm* vm = instance();
    bool deliver;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        ++vm->m_runGcCount;
        deliver = vm->m_runGcDeliversEvents;
    }
    if (deliver) {
        // Sent after the lock is released, because delivery takes it again to check the switches.
        // Each of the two events is sent only if its own type is enabled.
        vm->sendSimple(JVMPI_EVENT_GC_START);
        vm->sendSimple(JVMPI_EVENT_GC_FINISH);
    }
}

void FakeJvmpiVm::disableGc() {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    ++vm->m_gcDepth;
    // Keeps the deepest nesting seen: two disables followed by one enable leave a depth of 1 and a
    // maximum of 2.
    vm->m_maxGcDepth = std::max(vm->m_maxGcDepth, vm->m_gcDepth);
}

void FakeJvmpiVm::enableGc() {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    // The depth never goes below 0. An enable without a matching disable is counted separately, so
    // it cannot cancel out a later disable.
    if (vm->m_gcDepth == 0) {
        ++vm->m_gcUnbalanced;
        return;
    }
    --vm->m_gcDepth;
}

// ---- suspension and thread queries

void FakeJvmpiVm::suspendThreadList(jint count, JNIEnv** envs, jint* results) {
    FakeJvmpiVm* vm = instance();
    ThreadObserver observer;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        observer = vm->m_suspendObserver;
    }
    for (jint i = 0; observer && i < count; ++i) {
        // The observer sees all environments before the first thread is marked, so it still finds
        // the threads in their earlier state.
        observer(envs[i]);
    }
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    for (jint i = 0; i < count; ++i) {
        // Stays in place if no thread has this environment. results runs parallel to envs, so one
        // failure does not stop the rest.
        results[i] = JVMPI_FAIL;
        for (const auto& thread : vm->m_threads) {
            if (thread->m_env == envs[i]) {
                results[i] = thread->m_suspendResult;
                if (results[i] == JVMPI_SUCCESS) {
                    // Only a mark in the model; the worker keeps running its tasks. Suspending
                    // twice raises the count to 2, but the mark is a plain flag that a single
                    // resume clears.
                    thread->m_suspended = true;
                    ++thread->m_suspendCount;
                }
                break;
            }
        }
    }
}

void FakeJvmpiVm::resumeThreadList(jint count, JNIEnv** envs, jint* results) {
    for (jint i = 0; i < count; ++i) {
        // Each call locks for itself, so this loop must not hold m_mutex. The list is therefore
        // not resumed as one step.
        results[i] = resumeThread(envs[i]);
    }
}

jint FakeJvmpiVm::resumeThread(JNIEnv* env) {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    for (const auto& thread : vm->m_threads) {
        if (thread->m_env == env) {
            // A configured failure is returned without clearing the flag, so the thread still
            // counts as suspended.
            if (thread->m_resumeResult == JVMPI_SUCCESS) {
                thread->m_suspended = false;
                ++thread->m_resumeCount;
            }
            return thread->m_resumeResult;
        }
    }
    return JVMPI_FAIL;
}

jint FakeJvmpiVm::getThreadStatus(JNIEnv* env) {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    for (const auto& thread : vm->m_threads) {
        if (thread->m_env == env) {
            // The base status comes from the spec, and the two flags are added at the time of the
            // query. The monitor dump builds its status list in the same way.
            return thread->m_spec.status | (thread->m_interrupted ? JVMPI_THREAD_INTERRUPTED : 0) |
                   (thread->m_suspended ? JVMPI_THREAD_SUSPENDED : 0);
        }
    }
    return JVMPI_FAIL;
}

jobjectID FakeJvmpiVm::getThreadObject(JNIEnv* env) {
    FakeJvmpiVm* vm = instance();
    std::lock_guard<std::mutex> lock(vm->m_mutex);
    for (const auto& thread : vm->m_threads) {
        if (thread->m_env == env) {
            return thread->m_object;
        }
    }
    return nullptr;
}

jobject FakeJvmpiVm::jobjectIdToJobject(jobjectID id) {
    FakeJvmpiVm* vm = instance();
    jobject global = nullptr;
    {
        std::lock_guard<std::mutex> lock(vm->m_mutex);
        // Ids are meant to be converted while the collector is off, so that objects cannot move. A
        // conversion at depth 0 is only counted; it goes on as usual.
        if (vm->m_gcDepth == 0) {
            ++vm->m_idConversionsWithGcOn;
        }
        for (const auto& thread : vm->m_threads) {
            if (thread->m_object == id) {
                global = thread->m_javaThread;
                break;
            }
        }
        // Threads are searched first; the object table is used only if that gave no Java object.
        if (global == nullptr) {
            auto it = vm->m_objects.find(id);
            if (it != vm->m_objects.end()) {
                global = it->second.javaObject;
            }
        }
    }
    JNIEnv* env = nullptr;
    // A local reference can only be made on a thread attached to the real VM, so any other caller
    // gets null, even for an id that has a Java object.
    if (global == nullptr || vm->m_realVm == nullptr ||
        vm->m_realVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        return nullptr;
    }
    // The caller gets a reference of its own and may delete it without affecting the stored global
    // one.
    return env->NewLocalRef(global);
}

}  // namespace testsupport
