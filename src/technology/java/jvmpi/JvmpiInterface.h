#pragma once

// The profiler interface of older Java virtual machines (JVMPI), declared as far as this agent uses it.
//
// A virtual machine hands out the interface table through JavaVM::GetEnv with JVMPI_VERSION_1. The agent
// stores its event entry point in the table's NotifyEvent slot and switches events on and off with
// EnableEvent and DisableEvent; the virtual machine then calls NotifyEvent on the thread where an event
// happens. Some information comes only on demand: RequestEvent (event type, argument) makes the virtual
// machine deliver that event synchronously, on the calling thread and before RequestEvent returns, with
// JVMPI_REQUESTED_EVENT set in its type. Everything an event points to is valid only during its delivery.
//
// Layout choices of this declaration (no binary compatibility with historical virtual machines is sought):
// - jobjectID and JVMPI_RawMonitor are opaque pointers, so object ids are pointer-sized: 4 bytes on 32-bit
//   x86, 8 bytes on x86_64.
// - Dump bytes (heap dumps, object dumps, monitor dumps) hold object ids, raw monitor ids, name pointers and
//   JNIEnv pointers as sizeof(jobjectID) bytes in machine byte order, and counts and sizes as big-endian
//   integers of the width given below. Field and array values of reference type are object ids (pointer-
//   sized); values of a primitive type have that type's size (JVMPI_BOOLEAN and JVMPI_BYTE 1, JVMPI_CHAR and
//   JVMPI_SHORT 2, JVMPI_INT and JVMPI_FLOAT 4, JVMPI_LONG and JVMPI_DOUBLE 8).
// - A thread is identified by its JNIEnv pointer (the env of the thread's JNI interface).
//
// Dump formats (each record starts with its one-byte type):
// - Heap dump of level JVMPI_DUMP_LEVEL_0: back-to-back records of 1 + sizeof(jobjectID) bytes, no header:
//   type (JVMPI_NORMAL_OBJECT, JVMPI_CLASS for an object array, or the basic type of a primitive array),
//   object id.
// - Object dump (the data of a requested JVMPI_EVENT_OBJECT_DUMP), one record:
//   JVMPI_GC_CLASS_DUMP: class id, super class id, class loader id, signers id, protection domain id, class
//     name object id, reserved id (7 ids); instance size (u4); one id per interface of the class (as many as
//     its JVMPI_EVENT_CLASS_LOAD answer counts); constant pool count (u2), per entry index (u2), type (u1)
//     and a value of that type; the values of the static fields in the order of the class's static fields.
//   JVMPI_GC_INSTANCE_DUMP: object id, class id, byte count of the values (u4), then the values of the
//     instance fields of the class, of its super class, and so on up the chain.
//   JVMPI_GC_OBJ_ARRAY_DUMP: array id, element count (u4), element class id, element count ids.
//   JVMPI_GC_PRIM_ARRAY_DUMP: array id, element count (u4), element type (u1), element count values.
// - Monitor dump: back-to-back records:
//   JVMPI_MONITOR_JAVA: object id, owner JNIEnv (null without owner), entry count (u4), waiter count n (u4)
//     and n JNIEnv, notify-waiter count m (u4) and m JNIEnv.
//   JVMPI_MONITOR_RAW: name pointer, raw monitor id, owner JNIEnv, entry count (u4), waiter count and
//     JNIEnv, notify-waiter count and JNIEnv, as above.
//   The answer also carries one call trace and one thread status per thread of the virtual machine.

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _jobjectID;
// The virtual machine's id of an object (also of a class object and a thread object).
typedef struct _jobjectID* jobjectID;

struct _JVMPI_RawMonitor;
typedef struct _JVMPI_RawMonitor* JVMPI_RawMonitor;

// The GetEnv version of this interface.
#define JVMPI_VERSION_1 ((jint)0x10000001)

// Results of the interface functions.
#define JVMPI_SUCCESS ((jint)0)
#define JVMPI_NOT_AVAILABLE ((jint)1)
#define JVMPI_FAIL ((jint)-1)

// Event types. Every number from 1 to JVMPI_MAX_EVENT_TYPE may name an event; these are the ones the agent
// handles or asks for.
#define JVMPI_EVENT_OBJECT_ALLOC ((jint)4)
#define JVMPI_EVENT_THREAD_START ((jint)33)
#define JVMPI_EVENT_THREAD_END ((jint)34)
#define JVMPI_EVENT_CLASS_LOAD_HOOK ((jint)35)
#define JVMPI_EVENT_HEAP_DUMP ((jint)37)
#define JVMPI_EVENT_CLASS_LOAD ((jint)42)
#define JVMPI_EVENT_CLASS_UNLOAD ((jint)43)
#define JVMPI_EVENT_DATA_DUMP_REQUEST ((jint)44)
#define JVMPI_EVENT_JVM_INIT_DONE ((jint)46)
#define JVMPI_EVENT_JVM_SHUT_DOWN ((jint)47)
#define JVMPI_EVENT_OBJECT_DUMP ((jint)50)
#define JVMPI_EVENT_MONITOR_DUMP ((jint)59)
#define JVMPI_EVENT_GC_START ((jint)60)
#define JVMPI_EVENT_GC_FINISH ((jint)61)
#define JVMPI_MAX_EVENT_TYPE ((jint)61)

// Set in the type of an event that answers a RequestEvent call.
#define JVMPI_REQUESTED_EVENT ((jint)0x10000000)

// Heap dump level (the only one the agent asks for): object types and ids only.
#define JVMPI_DUMP_LEVEL_0 ((jint)0)

// Basic types of heap dump records, primitive arrays and constant pool entries.
#define JVMPI_NORMAL_OBJECT ((jint)0)
#define JVMPI_CLASS ((jint)2)
#define JVMPI_BOOLEAN ((jint)4)
#define JVMPI_CHAR ((jint)5)
#define JVMPI_FLOAT ((jint)6)
#define JVMPI_DOUBLE ((jint)7)
#define JVMPI_BYTE ((jint)8)
#define JVMPI_SHORT ((jint)9)
#define JVMPI_INT ((jint)10)
#define JVMPI_LONG ((jint)11)

// Object dump record types.
#define JVMPI_GC_CLASS_DUMP 0x20
#define JVMPI_GC_INSTANCE_DUMP 0x21
#define JVMPI_GC_OBJ_ARRAY_DUMP 0x22
#define JVMPI_GC_PRIM_ARRAY_DUMP 0x23

// Monitor dump record types.
#define JVMPI_MONITOR_JAVA 1
#define JVMPI_MONITOR_RAW 2

// Thread status (GetThreadStatus and the monitor dump's status array): one state, plus the two flags.
#define JVMPI_THREAD_RUNNABLE ((jint)1)
#define JVMPI_THREAD_MONITOR_WAIT ((jint)2)
#define JVMPI_THREAD_CONDVAR_WAIT ((jint)3)
#define JVMPI_THREAD_INTERRUPTED ((jint)0x4000)
#define JVMPI_THREAD_SUSPENDED ((jint)0x8000)

// One frame of a call trace.
typedef struct {
    jint lineNumber;
    jmethodID methodId;
} JVMPI_CallFrame;

// The stack of one thread, most recent call first. GetCallTrace fills frames (room for the depth asked for)
// and numFrames for the thread of envId.
typedef struct {
    JNIEnv* envId;
    jint numFrames;
    JVMPI_CallFrame* frames;
} JVMPI_CallTrace;

// A method of a JVMPI_EVENT_CLASS_LOAD answer.
typedef struct {
    char* name;
    char* signature;
    jint startLine;
    jint endLine;
    jmethodID methodId;
} JVMPI_Method;

// A static or instance field of a JVMPI_EVENT_CLASS_LOAD answer.
typedef struct {
    char* name;
    char* signature;
} JVMPI_Field;

// The argument of a JVMPI_EVENT_HEAP_DUMP request.
typedef struct {
    jint level;
} JVMPI_HeapDumpArg;

// An event. eventType may carry JVMPI_REQUESTED_EVENT; envId is the thread the event is delivered on.
// JVMPI_EVENT_THREAD_END, the garbage collection events and the life-cycle events carry no data of their
// own.
typedef struct {
    jint eventType;
    JNIEnv* envId;
    union {
        // JVMPI_EVENT_OBJECT_ALLOC: isArray is JVMPI_NORMAL_OBJECT, JVMPI_CLASS or the basic type of a
        // primitive array.
        struct {
            jint arenaId;
            jobjectID classId;
            jint isArray;
            jint size;
            jobjectID objectId;
        } objectAlloc;
        // JVMPI_EVENT_THREAD_START.
        struct {
            char* threadName;
            char* groupName;
            char* parentName;
            jobjectID threadId;
            JNIEnv* threadEnvId;
        } threadStart;
        // JVMPI_EVENT_CLASS_LOAD: names in internal form ("java/lang/String").
        struct {
            char* className;
            char* sourceName;
            jint numInterfaces;
            jint numMethods;
            JVMPI_Method* methods;
            jint numStaticFields;
            JVMPI_Field* statics;
            jint numInstanceFields;
            JVMPI_Field* instances;
            jobjectID classId;
        } classLoad;
        // JVMPI_EVENT_CLASS_UNLOAD.
        struct {
            jobjectID classId;
        } classUnload;
        // JVMPI_EVENT_CLASS_LOAD_HOOK: the agent may set newClassData (allocated with mallocF, which the
        // virtual machine frees) and newClassDataLen; left as they are delivered the class stays unchanged.
        struct {
            unsigned char* classData;
            jint classDataLen;
            unsigned char* newClassData;
            jint newClassDataLen;
            void* (*mallocF)(unsigned int size);
        } classLoadHook;
        // JVMPI_EVENT_HEAP_DUMP: the dump bytes lie in [begin, end).
        struct {
            jint dumpLevel;
            char* begin;
            char* end;
            jint numTraces;
            JVMPI_CallTrace* traces;
        } heapDump;
        // JVMPI_EVENT_OBJECT_DUMP: one object dump record of dataLen bytes.
        struct {
            jint dataLen;
            char* data;
        } objectDump;
        // JVMPI_EVENT_MONITOR_DUMP: the dump bytes lie in [begin, end); numTraces call traces and thread
        // statuses, one per thread.
        struct {
            char* begin;
            char* end;
            jint numTraces;
            JVMPI_CallTrace* traces;
            jint* threadsStatus;
        } monitorDump;
    } u;
} JVMPI_Event;

// The interface table. Functions that take no JNIEnv act for the calling thread.
typedef struct {
    // JVMPI_VERSION_1.
    jint version;

    // Filled by the agent: the entry point of every event.
    void (*NotifyEvent)(JVMPI_Event* event);
    // Switch the delivery of an event type on or off (arg unused, null): JVMPI_SUCCESS or a failure.
    jint (*EnableEvent)(jint eventType, void* arg);
    jint (*DisableEvent)(jint eventType, void* arg);
    // Delivers the event synchronously on the calling thread; the argument depends on the type: the object
    // id for JVMPI_EVENT_OBJECT_ALLOC and JVMPI_EVENT_OBJECT_DUMP, the thread object id for
    // JVMPI_EVENT_THREAD_START, the class object id for JVMPI_EVENT_CLASS_LOAD, a JVMPI_HeapDumpArg* for
    // JVMPI_EVENT_HEAP_DUMP, null for JVMPI_EVENT_MONITOR_DUMP.
    jint (*RequestEvent)(jint eventType, void* arg);
    // Fills trace->frames (room for depth frames) and trace->numFrames for the thread trace->envId.
    void (*GetCallTrace)(JVMPI_CallTrace* trace, jint depth);
    // Re-entrant monitors of the virtual machine.
    JVMPI_RawMonitor (*RawMonitorCreate)(const char* name);
    void (*RawMonitorEnter)(JVMPI_RawMonitor monitor);
    void (*RawMonitorExit)(JVMPI_RawMonitor monitor);
    // CPU time of the calling thread in nanoseconds.
    jlong (*GetCurrentThreadCpuTime)(void);
    // One pointer of the agent per thread.
    void (*SetThreadLocalStorage)(JNIEnv* envId, void* value);
    void* (*GetThreadLocalStorage)(JNIEnv* envId);
    // Runs a full garbage collection.
    void (*RunGC)(void);
    // Nested: garbage collection stays off until every DisableGC has had its EnableGC.
    void (*DisableGC)(void);
    void (*EnableGC)(void);
    // Suspend or resume count threads; results[i] is JVMPI_SUCCESS or a failure for envs[i].
    void (*SuspendThreadList)(jint count, JNIEnv** envs, jint* results);
    void (*ResumeThreadList)(jint count, JNIEnv** envs, jint* results);
    jint (*ResumeThread)(JNIEnv* envId);
    // A JVMPI_THREAD_* state, with JVMPI_THREAD_INTERRUPTED and JVMPI_THREAD_SUSPENDED as they apply.
    jint (*GetThreadStatus)(JNIEnv* envId);
    // The id of the thread's java.lang.Thread object.
    jobjectID (*GetThreadObject)(JNIEnv* envId);
    // The class object id of the method's class, or null.
    jobjectID (*GetMethodClass)(jmethodID methodId);
    // A local reference to the object, valid on the calling thread (garbage collection must be off while
    // the id is in use).
    jobject (*jobjectID2jobject)(jobjectID objectId);
} JVMPI_Interface;

#ifdef __cplusplus
}
#endif
