/*
 * Drives the VM's own heap tools through JNI and JVMTI: heap dumps to a file, diagnostic commands
 * such as the class histogram, sizes of objects and arrays, and collection counts. The bean, the
 * array shapes and the collectors are looked up on first use, and the outcome is kept, a failure
 * included. failWith turns a pending Java exception into text in m_problem and clears it, so that
 * further JNI calls are allowed. collectWithin judges a collection by the counts before and after
 * it, and runs it on a separate thread with a dumper of its own.
 */
#include "technology/java/jvmti/heap/VmHeapDumper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "technology/java/AutoJniAttach.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/heap/HprofReader.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

// Array lengths measured per element type: enough to see every step of an alignment up to 64 bytes with
// one-byte elements.
constexpr jint kMeasuredLengths = 81;
// Tried in rising order by measureArrays, so where several alignments fit the measured sizes, the
// smallest is taken.
constexpr int64_t kAlignments[] = {8, 16, 32, 64, 128, 256};
constexpr int64_t kMaxBase = 128;

// The collectors that collect the whole heap for a dump of reachable objects, by the names of their beans
// (serial, parallel, G1), and the prefixes of those whose heap walk meets reachable objects only.
constexpr const char* kFullCollectors[] = {"MarkSweepCompact", "PS MarkSweep", "G1 Old Generation"};
constexpr const char* kReachableOnlyCollectors[] = {"ZGC", "Shenandoah"};

// The element types of arrays, in the format's numbering.
constexpr int kArrayTypes[] = {kHprofObject, kHprofBoolean, kHprofChar, kHprofFloat, kHprofDouble,
                               kHprofByte,   kHprofShort,   kHprofInt,  kHprofLong};

}  // namespace

VmHeapDumper::VmHeapDumper(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti)
    : m_agent(agent),
      m_env(env),
      m_jvmti(jvmti),
      m_bean(nullptr),
      m_dumpHeap(nullptr),
      m_looked(false),
      m_measured(false),
      m_measuredWell(false),
      m_minimumObjectBytes(0),
      m_collectorsLooked(false),
      m_collectorKind(kCannotTell),
      m_collectionCount(nullptr) {}

// Deletes the global references, which would otherwise keep the beans alive for good. A JNI
// environment belongs to one thread, so the dumper must be destroyed on the thread whose
// environment it was given.
VmHeapDumper::~VmHeapDumper() {
    if (m_env == nullptr) {
        return;
    }
    if (m_bean != nullptr) {
        m_env->DeleteGlobalRef(m_bean);
    }
    for (jobject collector : m_fullCollectors) {
        m_env->DeleteGlobalRef(collector);
    }
}

// Returns false in every case, so that a caller can store the reason and leave in one statement.
// Without a pending exception the problem is just what; with one, the exception's text follows
// after a colon.
bool VmHeapDumper::failWith(const char* what) {
    m_problem = what;
    if (m_env != nullptr && m_env->ExceptionCheck()) {
        jthrowable pending = m_env->ExceptionOccurred();
        // Rendering clears the exception.
        JniExceptionHelper::JniException exception(m_agent, m_env, pending, false);
        m_env->DeleteLocalRef(pending);
        m_problem += ": ";
        m_problem += exception.what();
    }
    return false;
}

// Looks the bean up once; later calls answer from m_bean alone, so a failed attempt is not
// repeated and m_problem is not set again. The try block is there because the local frame throws
// when it cannot be made.
bool VmHeapDumper::isAvailable() {
    if (m_looked) {
        return m_bean != nullptr;
    }
    m_looked = true;
    if (m_env == nullptr) {
        m_problem = "no JNI environment";
        return false;
    }
    try {
        AutoJniLocalFrame frame(m_env, 16);
        jclass factory = m_env->FindClass("java/lang/management/ManagementFactory");
        if (factory == nullptr) {
            return failWith("no java.lang.management.ManagementFactory");
        }
        jclass beanType = m_env->FindClass("com/sun/management/HotSpotDiagnosticMXBean");
        if (beanType == nullptr) {
            return failWith("no com.sun.management.HotSpotDiagnosticMXBean");
        }
        jmethodID get = m_env->GetStaticMethodID(
            factory, "getPlatformMXBean", "(Ljava/lang/Class;)Ljava/lang/management/PlatformManagedObject;");
        if (get == nullptr) {
            return failWith("no ManagementFactory.getPlatformMXBean");
        }
        jmethodID dump = m_env->GetMethodID(beanType, "dumpHeap", "(Ljava/lang/String;Z)V");
        if (dump == nullptr) {
            return failWith("no HotSpotDiagnosticMXBean.dumpHeap");
        }
        jobject bean = m_env->CallStaticObjectMethod(factory, get, beanType);
        if (m_env->ExceptionCheck() || bean == nullptr) {
            return failWith("no HotSpotDiagnosticMXBean");
        }
        // The local reference ends with the frame, while the bean is needed for later dumps. The
        // global one also keeps the bean's class loaded, on which the method ID kept below
        // depends.
        m_bean = m_env->NewGlobalRef(bean);
        if (m_bean == nullptr) {
            return failWith("no global reference for the HotSpotDiagnosticMXBean");
        }
        m_dumpHeap = dump;
        return true;
    } catch (const std::exception& e) {
        m_problem = e.what();
        return false;
    }
}

// Searches for the system's own wording as well as the English one: strerror follows the process's
// locale, and the text in the exception need not come from the same locale.
bool VmHeapDumper::isNoRoomText(const std::string& text) {
    return text.find(std::strerror(ENOSPC)) != std::string::npos ||
           text.find("No space left on device") != std::string::npos ||
           text.find(std::strerror(EDQUOT)) != std::string::npos ||
           text.find("Disk quota exceeded") != std::string::npos;
}

// Has the VM write the file itself; with live set, the dump is limited to reachable objects. The
// call returns when the dump is finished or has failed. A full disk or an exhausted quota is told
// apart from other failures, so the caller can treat it differently.
VmHeapDumper::Outcome VmHeapDumper::dumpHeap(const std::string& path, bool live) {
    if (!isAvailable()) {
        return kFailed;
    }
    try {
        AutoJniLocalFrame frame(m_env, 8);
        // NewStringUTF expects modified UTF-8, which encodes characters beyond U+FFFF as two
        // surrogates of three bytes each, where plain UTF-8 uses four bytes.
        jstring name = m_env->NewStringUTF(toModifiedUtf8(path.c_str()).c_str());
        if (name == nullptr) {
            failWith("the file name cannot be made");
            return kFailed;
        }
        m_env->CallVoidMethod(m_bean, m_dumpHeap, name, live ? JNI_TRUE : JNI_FALSE);
        if (m_env->ExceptionCheck()) {
            failWith("the VM's heap dumper failed");
            // failWith has cleared the exception by now, so its text in m_problem is what tells
            // the kind of failure.
            return isNoRoomText(m_problem) ? kNoRoom : kFailed;
        }
        return kWritten;
    } catch (const std::exception& e) {
        m_problem = e.what();
        return kFailed;
    }
}

// Copies a Java string into text as modified UTF-8. The type is checked first, because the string
// functions of JNI must not be given an object of another class.
bool VmHeapDumper::readText(jobject result, const char* what, std::string& text) {
    jclass stringType = m_env->FindClass("java/lang/String");
    if (stringType == nullptr) {
        return failWith("no java.lang.String");
    }
    if (result == nullptr || !m_env->IsInstanceOf(result, stringType)) {
        m_problem = std::string(what) + " is not a text";
        return false;
    }
    jstring histogram = static_cast<jstring>(result);
    const jsize characters = m_env->GetStringLength(histogram);
    const jsize bytes = m_env->GetStringUTFLength(histogram);
    // The region is asked for in characters but written in bytes: a single "é" is 1 character and
    // 2 bytes. The additional byte gives room for a terminating NUL, which the second resize cuts
    // off again.
    text.resize(static_cast<size_t>(bytes) + 1);
    m_env->GetStringUTFRegion(histogram, 0, characters, &text[0]);
    text.resize(static_cast<size_t>(bytes));
    if (m_env->ExceptionCheck()) {
        text.clear();
        return failWith(what);
    }
    return true;
}

// Runs a command line through the VM's internal management classes, without a platform MBean
// server. These are JDK internals, so a failed look-up is an ordinary outcome that classHistogram
// answers with its second way.
bool VmHeapDumper::commandThroughVmManagement(const char* command, std::string& text) {
    AutoJniLocalFrame frame(m_env, 16);
    jclass helper = m_env->FindClass("sun/management/ManagementFactoryHelper");
    // Each look-up runs only if the one before it succeeded. So no JNI call is made with an
    // exception pending, and the single test of execute covers the entire chain.
    jmethodID getManagement = helper != nullptr ? m_env->GetStaticMethodID(helper, "getVMManagement",
                                                                           "()Lsun/management/VMManagement;")
                                                : nullptr;
    jclass implType = getManagement != nullptr
                          ? m_env->FindClass("com/sun/management/internal/DiagnosticCommandImpl")
                          : nullptr;
    jmethodID make = implType != nullptr
                         ? m_env->GetMethodID(implType, "<init>", "(Lsun/management/VMManagement;)V")
                         : nullptr;
    jmethodID execute = make != nullptr ? m_env->GetMethodID(implType, "executeDiagnosticCommand",
                                                             "(Ljava/lang/String;)Ljava/lang/String;")
                                        : nullptr;
    if (execute == nullptr) {
        return failWith("no diagnostic command implementation of the VM's management");
    }
    jobject management = m_env->CallStaticObjectMethod(helper, getManagement);
    // The exception is tested before NewObject, which must not be called while one is pending.
    jobject impl = !m_env->ExceptionCheck() && management != nullptr
                       ? m_env->NewObject(implType, make, management)
                       : nullptr;
    if (m_env->ExceptionCheck() || impl == nullptr) {
        return failWith("the VM's management refuses diagnostic commands");
    }
    jstring line = m_env->NewStringUTF(command);
    jobject result = line != nullptr ? m_env->CallObjectMethod(impl, execute, line) : nullptr;
    if (m_env->ExceptionCheck() || result == nullptr) {
        return failWith("the VM's diagnostic command failed");
    }
    return readText(result, "the VM's diagnostic command's answer", text);
}

// Runs the command as an operation of the DiagnosticCommand MBean. The operation takes one
// parameter, an array of strings, so the call passes an Object array whose only element is that
// String array, along with a signature array naming its type.
bool VmHeapDumper::commandThroughPlatformServer(const char* operation, bool all, std::string& text) {
    AutoJniLocalFrame frame(m_env, 32);
    jclass factory = m_env->FindClass("java/lang/management/ManagementFactory");
    if (factory == nullptr) {
        return failWith("no java.lang.management.ManagementFactory");
    }
    jmethodID getServer =
        m_env->GetStaticMethodID(factory, "getPlatformMBeanServer", "()Ljavax/management/MBeanServer;");
    if (getServer == nullptr) {
        return failWith("no ManagementFactory.getPlatformMBeanServer");
    }
    jobject server = m_env->CallStaticObjectMethod(factory, getServer);
    if (m_env->ExceptionCheck() || server == nullptr) {
        return failWith("no platform MBean server");
    }
    jclass nameType = m_env->FindClass("javax/management/ObjectName");
    jmethodID makeName =
        nameType != nullptr ? m_env->GetMethodID(nameType, "<init>", "(Ljava/lang/String;)V") : nullptr;
    if (makeName == nullptr) {
        return failWith("no javax.management.ObjectName");
    }
    jstring beanName = m_env->NewStringUTF("com.sun.management:type=DiagnosticCommand");
    jobject objectName = beanName != nullptr ? m_env->NewObject(nameType, makeName, beanName) : nullptr;
    if (m_env->ExceptionCheck() || objectName == nullptr) {
        return failWith("no name of the DiagnosticCommand bean");
    }
    jclass stringType = m_env->FindClass("java/lang/String");
    jclass objectType = m_env->FindClass("java/lang/Object");
    if (stringType == nullptr || objectType == nullptr) {
        return failWith("no java.lang.String");
    }
    // Without an option the array is empty rather than absent, because the operation's signature
    // still has its one parameter.
    jobjectArray arguments = m_env->NewObjectArray(all ? 1 : 0, stringType, nullptr);
    if (arguments != nullptr && all) {
        jstring flag = m_env->NewStringUTF("-all");
        if (flag != nullptr) {
            m_env->SetObjectArrayElement(arguments, 0, flag);
        }
    }
    jobjectArray parameters = m_env->NewObjectArray(1, objectType, arguments);
    jobjectArray signature = m_env->NewObjectArray(1, stringType, nullptr);
    // MBean signatures use class names as Class.getName() gives them, with dots, and not the
    // slashes of JNI descriptors.
    jstring argumentType = m_env->NewStringUTF("[Ljava.lang.String;");
    jstring name = m_env->NewStringUTF(operation);
    // One test covers all the objects made above: if any could not be made, its exception is still
    // pending here.
    if (m_env->ExceptionCheck() || arguments == nullptr || parameters == nullptr || signature == nullptr ||
        argumentType == nullptr || name == nullptr) {
        return failWith("the command's arguments cannot be made");
    }
    m_env->SetObjectArrayElement(signature, 0, argumentType);
    jclass serverType = m_env->FindClass("javax/management/MBeanServer");
    jmethodID invoke =
        serverType != nullptr
            ? m_env->GetMethodID(serverType, "invoke",
                                 "(Ljavax/management/ObjectName;Ljava/lang/String;[Ljava/lang/Object;"
                                 "[Ljava/lang/String;)Ljava/lang/Object;")
            : nullptr;
    if (invoke == nullptr) {
        return failWith("no MBeanServer.invoke");
    }
    jobject result = m_env->CallObjectMethod(server, invoke, objectName, name, parameters, signature);
    if (m_env->ExceptionCheck() || result == nullptr) {
        return failWith("the VM's diagnostic command failed");
    }
    return readText(result, "the VM's diagnostic command's answer", text);
}

// Puts the class histogram into text. With live set, the VM collects first and counts only
// reachable objects; otherwise "-all" makes it count unreachable ones too. The first way takes the
// option in its command line, the second as an argument, which is why live is negated there.
bool VmHeapDumper::classHistogram(bool live, std::string& text) {
    text.clear();
    if (m_env == nullptr) {
        m_problem = "no JNI environment";
        return false;
    }
    try {
        // The VM's management runs the command itself; the platform MBean server, which costs the program
        // several MiB for good once made, only where that cannot be had.
        if (commandThroughVmManagement(live ? "GC.class_histogram" : "GC.class_histogram -all", text)) {
            return true;
        }
        // The second way overwrites m_problem, so the first reason is saved and a double failure
        // reports both, joined by a semicolon.
        const std::string first = m_problem;
        if (commandThroughPlatformServer("gcClassHistogram", !live, text)) {
            return true;
        }
        m_problem = first + "; " + m_problem;
        return false;
    } catch (const std::exception& e) {
        m_problem = e.what();
        return false;
    }
}

// Takes only the way through the VM's management, so a failure here never causes the platform
// MBean server to be made.
bool VmHeapDumper::diagnosticCommand(const char* command, std::string& text) {
    text.clear();
    if (m_env == nullptr) {
        m_problem = "no JNI environment";
        return false;
    }
    try {
        return commandThroughVmManagement(command, text);
    } catch (const std::exception& e) {
        m_problem = e.what();
        return false;
    }
}

// Adds up the collection counts of all collector beans, those of young collections included,
// unlike fullCollections, which reads only the collectors known for full ones. On a false return
// count may hold a partial sum and must not be used.
bool VmHeapDumper::allCollections(int64_t& count) {
    count = 0;
    if (m_env == nullptr) {
        m_problem = "no JNI environment";
        return false;
    }
    AutoJniLocalFrame frame(m_env, 16);
    jclass factory = m_env->FindClass("java/lang/management/ManagementFactory");
    jmethodID beans = factory != nullptr ? m_env->GetStaticMethodID(factory, "getGarbageCollectorMXBeans",
                                                                    "()Ljava/util/List;")
                                         : nullptr;
    jclass listType = beans != nullptr ? m_env->FindClass("java/util/List") : nullptr;
    jmethodID size = listType != nullptr ? m_env->GetMethodID(listType, "size", "()I") : nullptr;
    jmethodID get = size != nullptr ? m_env->GetMethodID(listType, "get", "(I)Ljava/lang/Object;") : nullptr;
    jclass beanType =
        get != nullptr ? m_env->FindClass("java/lang/management/GarbageCollectorMXBean") : nullptr;
    jmethodID collections =
        beanType != nullptr ? m_env->GetMethodID(beanType, "getCollectionCount", "()J") : nullptr;
    jobject list = collections != nullptr ? m_env->CallStaticObjectMethod(factory, beans) : nullptr;
    if (list == nullptr || m_env->ExceptionCheck()) {
        return failWith("the VM's garbage collectors cannot be listed");
    }
    const jint beanCount = m_env->CallIntMethod(list, size);
    // The condition tests for an exception before each round, which also covers a failed call of
    // size() before the first one.
    for (jint i = 0; i < beanCount && !m_env->ExceptionCheck(); ++i) {
        jobject bean = m_env->CallObjectMethod(list, get, i);
        if (bean != nullptr && !m_env->ExceptionCheck()) {
            const jlong collected = m_env->CallLongMethod(bean, collections);
            // A bean gives -1 when its count is undefined; this adds nothing instead of lowering
            // the sum.
            count += collected > 0 ? collected : 0;
        }
        if (bean != nullptr) {
            m_env->DeleteLocalRef(bean);
        }
    }
    if (m_env->ExceptionCheck()) {
        return failWith("a garbage collector's count cannot be read");
    }
    return true;
}

// The size JVMTI gives the object, or 0 when it cannot be told. Null is accepted, so callers can
// pass the result of an allocation that failed.
int64_t VmHeapDumper::objectSize(jobject object) {
    jlong size = 0;
    if (m_jvmti == nullptr || object == nullptr ||
        m_jvmti->GetObjectSize(object, &size) != JVMTI_ERROR_NONE) {
        return 0;
    }
    return size;
}

// Measures the size of a class's instances by making one and asking JVMTI. It answers 0 wherever
// an instance cannot be made, should not be made or would not stand for the others; the instance
// becomes garbage once the local frame ends.
int64_t VmHeapDumper::instanceSize(jclass klass) {
    if (m_env == nullptr || m_jvmti == nullptr || klass == nullptr) {
        return 0;
    }
    try {
        AutoJniLocalFrame frame(m_env, 8);
        jint status = 0;
        jboolean isInterface = JNI_FALSE;
        jint modifiers = 0;
        constexpr jint kAbstract = 0x0400;
        // Only initialized classes are taken, so the measuring does not set off a static
        // initializer of the program. Arrays, primitives, interfaces and abstract classes have no
        // instance that AllocObject could make.
        if (m_jvmti->GetClassStatus(klass, &status) != JVMTI_ERROR_NONE ||
            (status & JVMTI_CLASS_STATUS_INITIALIZED) == 0 ||
            (status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE | JVMTI_CLASS_STATUS_ERROR)) != 0 ||
            m_jvmti->IsInterface(klass, &isInterface) != JVMTI_ERROR_NONE || isInterface ||
            m_jvmti->GetClassModifiers(klass, &modifiers) != JVMTI_ERROR_NONE || (modifiers & kAbstract) != 0) {
            return 0;
        }
        char* signature = nullptr;
        if (m_jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE || signature == nullptr) {
            return 0;
        }
        // Instances of these two classes differ in size: a Class object also holds the static
        // fields of its class, and a StackChunk holds stack frames. One measured instance would
        // say nothing about the rest.
        const bool manySizes = std::strcmp(signature, "Ljava/lang/Class;") == 0 ||
                               std::strcmp(signature, "Ljdk/internal/vm/StackChunk;") == 0;
        const bool string = std::strcmp(signature, "Ljava/lang/String;") == 0;
        // The signature is JVMTI's memory and must go back to it; the comparisons are done before,
        // because the text is gone afterwards.
        m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
        if (manySizes) {
            return 0;
        }
        if (string) {
            // A string the VM makes whole (the collector may look into the value of every string).
            jstring made = m_env->NewStringUTF("");
            if (made == nullptr || m_env->ExceptionCheck()) {
                m_env->ExceptionClear();
                return 0;
            }
            return objectSize(made);
        }
        // The class's finalize(), its own or one it inherits, is java.lang.Object's.
        jclass objectType = m_env->FindClass("java/lang/Object");
        jmethodID finalize = objectType != nullptr ? m_env->GetMethodID(klass, "finalize", "()V") : nullptr;
        jclass declaring = nullptr;
        // GetMethodID finds the most derived finalize(). If a class other than Object declares it,
        // the collector would later run it on an instance whose constructor never ran, so such a
        // class is not measured.
        if (finalize == nullptr || m_env->ExceptionCheck() ||
            m_jvmti->GetMethodDeclaringClass(finalize, &declaring) != JVMTI_ERROR_NONE ||
            !m_env->IsSameObject(declaring, objectType)) {
            m_env->ExceptionClear();
            return 0;
        }
        // AllocObject runs no constructor, so no code of the program is executed for the
        // measurement.
        jobject instance = m_env->AllocObject(klass);
        if (instance == nullptr || m_env->ExceptionCheck()) {
            m_env->ExceptionClear();
            return 0;
        }
        return objectSize(instance);
    } catch (const std::exception&) {
        // No local frame: not measured.
        return 0;
    }
}

// Makes an array of the given element type as a local reference that the caller deletes. Types
// without a case, kHprofObject among them, give an Object array; its size stands for arrays of any
// class, since all references have one width.
jobject VmHeapDumper::newArray(int type, jint length) {
    switch (type) {
        case kHprofBoolean:
            return m_env->NewBooleanArray(length);
        case kHprofChar:
            return m_env->NewCharArray(length);
        case kHprofFloat:
            return m_env->NewFloatArray(length);
        case kHprofDouble:
            return m_env->NewDoubleArray(length);
        case kHprofByte:
            return m_env->NewByteArray(length);
        case kHprofShort:
            return m_env->NewShortArray(length);
        case kHprofInt:
            return m_env->NewIntArray(length);
        case kHprofLong:
            return m_env->NewLongArray(length);
        default: {
            jclass objectType = m_env->FindClass("java/lang/Object");
            if (objectType == nullptr) {
                return nullptr;
            }
            jobject array = m_env->NewObjectArray(length, objectType, nullptr);
            // Deleted at once because measureArrays makes 81 arrays within a frame of 16
            // references, and each Object array would leave another class reference behind.
            m_env->DeleteLocalRef(objectType);
            return array;
        }
    }
}

// Finds how the VM lays out arrays by measuring instead of assuming: for each element type it
// takes the sizes of lengths 0 to 80, then searches for a base, an element width and an alignment
// that reproduce every one of them. For example, a byte array of 16 bytes at length 0 and 24 bytes
// at lengths 1 to 8 points to base 16 and alignment 8. If one type fits no shape, the whole
// measurement fails.
bool VmHeapDumper::measureArrays() {
    if (m_env == nullptr || m_jvmti == nullptr) {
        m_problem = "no JNI or JVMTI environment";
        return false;
    }
    jclass objectType = m_env->FindClass("java/lang/Object");
    jobject object = objectType != nullptr ? m_env->AllocObject(objectType) : nullptr;
    // A plain Object has no fields, so its size is the smallest an object can have. If the
    // allocation failed, objectSize gives 0 and the next test reports it.
    m_minimumObjectBytes = objectSize(object);
    if (m_minimumObjectBytes <= 0) {
        return failWith("JVMTI gives no size of an Object");
    }
    m_env->DeleteLocalRef(object);
    m_env->DeleteLocalRef(objectType);
    for (int type : kArrayTypes) {
        std::vector<int64_t> sizes(kMeasuredLengths, 0);
        for (jint length = 0; length < kMeasuredLengths; ++length) {
            jobject array = newArray(type, length);
            if (array == nullptr) {
                return failWith("an array to measure cannot be made");
            }
            sizes[static_cast<size_t>(length)] = objectSize(array);
            // Deleted in every round, as the local frame of arrayShape is far smaller than the
            // number of arrays made.
            m_env->DeleteLocalRef(array);
            if (sizes[static_cast<size_t>(length)] <= 0) {
                m_problem = "JVMTI gives no size of an array";
                return false;
            }
        }
        // The first shape that gives every size measured.
        const int fixed = hprofTypeBytes(type, 8);
        // References take 4 bytes when the VM compresses them and 8 otherwise, so both are tried;
        // a primitive type has one known width, listed twice.
        const int64_t candidates[] = {type == kHprofObject ? 4 : fixed, type == kHprofObject ? 8 : fixed};
        bool found = false;
        for (int64_t alignment : kAlignments) {
            for (int64_t elementBytes : candidates) {
                // found ends this loop as soon as a base fits, so the smallest base wins; the two
                // tests after it leave the outer loops.
                for (int64_t base = 0; base <= kMaxBase && !found; ++base) {
                    ArrayShape shape;
                    shape.m_base = base;
                    shape.m_elementBytes = elementBytes;
                    shape.m_alignment = alignment;
                    bool fits = true;
                    for (jint length = 0; length < kMeasuredLengths && fits; ++length) {
                        // All 81 sizes must agree; a few lengths alone could be matched by a wrong
                        // alignment.
                        fits = shape.sizeOf(length) == sizes[static_cast<size_t>(length)];
                    }
                    if (fits) {
                        m_shapes[type] = shape;
                        found = true;
                    }
                }
                if (found) {
                    break;
                }
            }
            if (found) {
                break;
            }
        }
        if (!found) {
            m_problem = "the sizes JVMTI gives arrays follow no shape the dump knows";
            return false;
        }
    }
    return true;
}

// Gives the shape of arrays of one element type. The first call measures all types, and its
// outcome holds for the dumper's life, so a failure is not tried again. shape is left untouched
// when the answer is false.
bool VmHeapDumper::arrayShape(int type, ArrayShape& shape) {
    if (!m_measured) {
        m_measured = true;
        try {
            AutoJniLocalFrame frame(m_env, 16);
            m_measuredWell = measureArrays();
        } catch (const std::exception& e) {
            m_problem = e.what();
            m_measuredWell = false;
        }
    }
    // The bounds are tested before type serves as an index, and a type number without a byte size
    // has no measured shape.
    if (!m_measuredWell || type < 0 || type >= 12 || hprofTypeBytes(type, 8) == 0) {
        return false;
    }
    shape = m_shapes[type];
    return true;
}

// Derives the layout of plain objects from two array shapes: the element width of Object arrays is
// the width of a reference, and the base of byte arrays gives the header.
bool VmHeapDumper::objectLayout(ObjectLayout& layout) {
    ArrayShape references;
    ArrayShape bytes;
    if (!arrayShape(kHprofObject, references) || !arrayShape(kHprofByte, bytes)) {
        return false;
    }
    // A byte array's elements follow the header and the four bytes of its length at once.
    layout.m_referenceBytes = references.m_elementBytes;
    // A base of 16 gives a header of 12 bytes and a base of 12 gives 8; the lower bound keeps a
    // smaller base from giving less than 8.
    layout.m_headerBytes = std::max<int64_t>(bytes.m_base - 4, 8);
    layout.m_minimumObjectBytes = m_minimumObjectBytes;
    return true;
}

// Reads the names of the VM's collector beans and decides from them how collections can be
// observed. It fills m_collectorNames and m_fullCollectors along the way, and the kind is set only
// after the whole list was read, so a failure halfway leaves kCannotTell.
void VmHeapDumper::lookUpCollectors() {
    // Set before any work, so that a failed look-up is not repeated and the names and references
    // are not appended twice.
    m_collectorsLooked = true;
    m_collectorKind = kCannotTell;
    if (m_env == nullptr) {
        m_problem = "no JNI environment";
        return;
    }
    try {
        AutoJniLocalFrame frame(m_env, 32);
        jclass factory = m_env->FindClass("java/lang/management/ManagementFactory");
        jmethodID list = factory != nullptr ? m_env->GetStaticMethodID(factory, "getGarbageCollectorMXBeans",
                                                                       "()Ljava/util/List;")
                                            : nullptr;
        jclass listType = list != nullptr ? m_env->FindClass("java/util/List") : nullptr;
        jmethodID size = listType != nullptr ? m_env->GetMethodID(listType, "size", "()I") : nullptr;
        jmethodID get =
            size != nullptr ? m_env->GetMethodID(listType, "get", "(I)Ljava/lang/Object;") : nullptr;
        jclass beanType =
            get != nullptr ? m_env->FindClass("java/lang/management/GarbageCollectorMXBean") : nullptr;
        jclass managerType =
            beanType != nullptr ? m_env->FindClass("java/lang/management/MemoryManagerMXBean") : nullptr;
        jmethodID name = managerType != nullptr
                             ? m_env->GetMethodID(managerType, "getName", "()Ljava/lang/String;")
                             : nullptr;
        // This is the last link of the chain, so a null here stands for a failure of any look-up
        // before it. The method ID is kept because fullCollectionCounts calls it later.
        m_collectionCount =
            name != nullptr ? m_env->GetMethodID(beanType, "getCollectionCount", "()J") : nullptr;
        if (m_collectionCount == nullptr) {
            failWith("no garbage collector beans of java.lang.management");
            return;
        }
        jobject beans = m_env->CallStaticObjectMethod(factory, list);
        const jint count =
            beans != nullptr && !m_env->ExceptionCheck() ? m_env->CallIntMethod(beans, size) : 0;
        if (m_env->ExceptionCheck() || beans == nullptr) {
            failWith("the VM's garbage collector beans cannot be had");
            return;
        }
        bool reachableOnly = false;
        for (jint i = 0; i < count; ++i) {
            jobject bean = m_env->CallObjectMethod(beans, get, i);
            jobject text =
                bean != nullptr && !m_env->ExceptionCheck() ? m_env->CallObjectMethod(bean, name) : nullptr;
            std::string beanName;
            if (m_env->ExceptionCheck() || text == nullptr ||
                !readText(text, "a collector's name", beanName)) {
                failWith("a garbage collector bean cannot be read");
                return;
            }
            m_collectorNames += (m_collectorNames.empty() ? "" : ", ") + beanName;
            for (const char* full : kFullCollectors) {
                if (beanName == full) {
                    // The local reference is deleted at the end of the round, while the counts are
                    // read again in later calls; the destructor deletes the global one.
                    jobject global = m_env->NewGlobalRef(bean);
                    if (global != nullptr) {
                        m_fullCollectors.push_back(global);
                    }
                }
            }
            for (const char* prefix : kReachableOnlyCollectors) {
                // Only the beginning is compared, since one collector can have several beans, such
                // as "ZGC Cycles" and "ZGC Pauses". Once true, the flag stays true for the
                // remaining beans.
                reachableOnly = reachableOnly || beanName.compare(0, std::strlen(prefix), prefix) == 0;
            }
            m_env->DeleteLocalRef(text);
            m_env->DeleteLocalRef(bean);
        }
        // A collector with a count of full collections takes precedence over a reachable-only
        // name.
        m_collectorKind = !m_fullCollectors.empty() ? kCountsFullCollections
                          : reachableOnly           ? kWalksReachableOnly
                                                    : kCannotTell;
    } catch (const std::exception& e) {
        m_problem = e.what();
    }
}

VmHeapDumper::CollectorKind VmHeapDumper::collectorKind() {
    if (!m_collectorsLooked) {
        lookUpCollectors();
    }
    return m_collectorKind;
}

// The sum of the full collectors' counts, or -1 when they cannot be read, which differs from 0 for
// a VM that has made no full collection yet.
int64_t VmHeapDumper::fullCollections() {
    std::vector<int64_t> counts;
    if (!fullCollectionCounts(counts)) {
        return -1;
    }
    int64_t total = 0;
    for (int64_t count : counts) {
        total += count;
    }
    return total;
}

// Reads one count per full collector, in the order of m_fullCollectors. That order is fixed after
// the look-up, so two readings can be compared index by index, as collectWithin does. After a
// false return counts may be incomplete.
bool VmHeapDumper::fullCollectionCounts(std::vector<int64_t>& counts) {
    counts.clear();
    if (collectorKind() != kCountsFullCollections) {
        m_problem = "the VM's collectors count no full collections";
        return false;
    }
    for (jobject collector : m_fullCollectors) {
        const jlong count = m_env->CallLongMethod(collector, m_collectionCount);
        // The returned count means nothing while an exception is pending, so this comes before its
        // use.
        if (m_env->ExceptionCheck()) {
            return failWith("a garbage collector's count cannot be read");
        }
        counts.push_back(count > 0 ? count : 0);
    }
    return true;
}

// ---- an explicit collection on a thread of the agent's own

namespace {

// What the thread that asks for the collection shares with the one that waits for it.
struct Collecting {
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
};

// Set while a thread of the agent's own waits in the VM's collection: no second one starts beside it.
std::atomic<bool> s_collecting{false};

}  // namespace

// Asks for a full collection and waits for it no longer than wait. The answer comes from the
// collectors' counts and not from the command: true means that at least one count rose in the
// meantime, whoever caused that collection. After a timeout the thread goes on by itself, and
// further requests are refused until it ends.
bool VmHeapDumper::collectWithin(std::chrono::milliseconds wait) {
    JavaVM* const vm = m_agent != nullptr ? m_agent->getJavaVM() : nullptr;
    if (vm == nullptr || m_jvmti == nullptr) {
        m_problem = "no VM to ask for a collection";
        return false;
    }
    std::vector<int64_t> before;
    // Read before the thread starts, or a quick collection could already be in the first reading.
    // It also refuses VMs whose collectors have no such count before anything is started.
    if (!fullCollectionCounts(before)) {
        return false;
    }
    bool idle = false;
    // Test and set in one atomic step, so of two callers at the same time only one starts a
    // thread.
    if (!s_collecting.compare_exchange_strong(idle, true)) {
        m_problem = "a collection the agent asked for earlier has not ended yet";
        return false;
    }
    // Owned by both sides: the waiting thread may time out and return while the other still has to
    // lock the mutex and signal.
    auto shared = std::make_shared<Collecting>();
    // The thread gets copies of these pointers and not this, because it may outlive the dumper
    // that started it.
    jvmtiEnv* const jvmti = m_jvmti;
    JavaAgent* const agent = m_agent;
    jobject const group = m_agent->getThreadGroup();
    try {
        std::thread([vm, agent, jvmti, group, shared] {
            // A boundary: nothing leaves the thread; the VM's answer is not needed (the counts tell).
            try {
                // The thread needs a JNI environment of its own, since m_env is valid only on the
                // caller's thread. The probe is declared after the attachment and so is destroyed
                // before the thread detaches.
                AutoJniAttach attached(vm, JavaAgent::kShortAttachThreadName, group);
                // The collection of a class histogram: the VM skips it while a thread is inside a JNI
                // critical region and leaves none pending, where any other (ForceGarbageCollection,
                // System.gc()) stays pending on JDK 17 and makes every thread that enters a region wait, the
                // dumper's conversion of its file name included.
                VmHeapDumper probe(agent, attached.getEnv(), jvmti);
                std::string text;
                probe.classHistogram(true, text);
            } catch (...) {
            }
            // Cleared before the waiter is woken, so that a caller who asks again right after
            // returning is not refused. It stands outside the try block and is reached after an
            // exception too.
            s_collecting.store(false);
            std::lock_guard<std::mutex> lock(shared->m_mutex);
            shared->m_done = true;
            shared->m_ended.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        // No thread runs that could clear the flag, and leaving it set would refuse every later
        // request.
        s_collecting.store(false);
        m_problem = std::string("no thread for a collection: ") + e.what();
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(shared->m_mutex);
        // The predicate covers a collection that ended before the wait began, as well as spurious
        // wake-ups. Whether the time ran out is not looked at; the counts below decide.
        shared->m_ended.wait_for(lock, wait, [&] { return shared->m_done; });
    }
    std::vector<int64_t> after;
    if (!fullCollectionCounts(after)) {
        return false;
    }
    // One collector with a higher count is enough: {3} before and {4} after is a success, {3} and
    // {3} is not.
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (after[i] > before[i]) {
            return true;
        }
    }
    m_problem = "no full collection ended";
    return false;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
