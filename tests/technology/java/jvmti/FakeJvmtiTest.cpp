// The fake JVMTI environment that the JVMTI tests stand on: what it promises the tests that use it.
#include "support/FakeJvmti.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::FakeJvmti;

// These tests drive a fake JVMTI environment through the real jvmtiEnv function table and compare
// the error codes, counts and callback reports it gives back. A test first builds a model of
// classes, objects, threads and references in m_fake, then calls through env(), then reads the
// model again to see what the call changed. GoogleTest makes a new fixture for each test, so
// faults, hooks, tags and call counts do not carry over. The callbacks are free functions because
// JVMTI takes plain function pointers; heap callbacks get their collector through the user data
// pointer, while the ObjectFree callback needs a global one.
class FakeJvmtiTest : public ::testing::Test {
protected:
    jvmtiEnv* env() { return m_fake.env(); }

    FakeJvmti m_fake;
};

TEST_F(FakeJvmtiTest, FaultsHitTheCallsTheyNameAfterTheCallsTheySkip) {
    const jobject a = m_fake.addObject();
    const jobject b = m_fake.addObject();
    jlong tag = 0;
    // The last two arguments are how many calls fail and how many pass first. With 2 and 1, call 1
    // succeeds, calls 2 and 3 fail, and call 4 succeeds again. The rule counts calls of the
    // function whatever object they name, which is why a and b are mixed below.
    m_fake.fail("GetTag", JVMTI_ERROR_WRONG_PHASE, 2, 1);
    // This rule is tied to the handle b, so SetTag on a still succeeds while it is in force.
    m_fake.failFor("SetTag", b, JVMTI_ERROR_INVALID_OBJECT);
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->GetTag(a, &tag));
    EXPECT_EQ(JVMTI_ERROR_WRONG_PHASE, env()->GetTag(a, &tag));
    EXPECT_EQ(JVMTI_ERROR_WRONG_PHASE, env()->GetTag(b, &tag));
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->GetTag(b, &tag));
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->SetTag(a, 5));
    EXPECT_EQ(JVMTI_ERROR_INVALID_OBJECT, env()->SetTag(b, 5));
    EXPECT_EQ(JVMTI_ERROR_INVALID_OBJECT, env()->SetTag(b, 5)) << "a rule without count holds for ever";
    // Calls that a fault turned away are counted and logged too: two of these four failed.
    EXPECT_EQ(4, m_fake.calls("GetTag"));
    EXPECT_EQ(
        (std::vector<std::string>{"GetTag", "GetTag", "GetTag", "GetTag", "SetTag", "SetTag", "SetTag"}),
        m_fake.callLog());
    // A misspelt function name is refused at once; otherwise a test could set a fault that never
    // strikes and pass without testing anything.
    EXPECT_THROW(m_fake.fail("GetTagg", JVMTI_ERROR_INTERNAL), std::invalid_argument);
    // A rule without a count ends only by being cleared, so the same SetTag call that failed twice
    // now succeeds.
    m_fake.clearFaults();
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->SetTag(b, 5));
}

TEST_F(FakeJvmtiTest, HooksRunBeforeTheCallAndMayChangeTheModel) {
    const jthread thread = m_fake.addThread("worker");
    void* storage = nullptr;
    // The hook ends the very thread the call is about. The call then finds it dead, which shows
    // that the arguments are checked after the hook and not before; tests can use this to stage a
    // thread that ends at an awkward moment.
    m_fake.onCall("GetThreadLocalStorage", [&](const void* handle) {
        EXPECT_EQ(thread, handle);
        m_fake.endThread(thread);
    });
    EXPECT_EQ(JVMTI_ERROR_THREAD_NOT_ALIVE, env()->GetThreadLocalStorage(thread, &storage));
}

TEST_F(FakeJvmtiTest, PhasesAndCapabilitiesAreCheckedAsJvmtiChecksThem) {
    const jobject object = m_fake.addObject();
    jlong tag = 0;
    m_fake.setPhase(JVMTI_PHASE_ONLOAD);
    // GetTag is legal in the live phase only, so the phase error comes although the object is
    // valid.
    EXPECT_EQ(JVMTI_ERROR_WRONG_PHASE, env()->GetTag(object, &tag));
    char* value = nullptr;
    // NOT_AVAILABLE means that the call got past the phase check and looked for the property; a
    // phase that forbids the call would give WRONG_PHASE.
    EXPECT_EQ(JVMTI_ERROR_NOT_AVAILABLE, env()->GetSystemProperty("missing", &value)) << "allowed at load";
    m_fake.setPhase(JVMTI_PHASE_LIVE);

    // Capability checks are off until asked for, which is why other tests here can tag objects
    // without adding can_tag_objects first.
    m_fake.setCapabilityChecks(true);
    EXPECT_EQ(JVMTI_ERROR_MUST_POSSESS_CAPABILITY, env()->GetTag(object, &tag));
    // Enabling an event can need a capability as well: ObjectFree depends on can_tag_objects.
    EXPECT_EQ(JVMTI_ERROR_MUST_POSSESS_CAPABILITY,
              env()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr));
    jvmtiCapabilities potential;
    // The structure is a set of bit fields without initial values, so it is zeroed before single
    // bits are set; stray bits would count as capabilities.
    std::memset(&potential, 0, sizeof potential);
    potential.can_tag_objects = 1;
    m_fake.setPotentialCapabilities(potential);
    jvmtiCapabilities wanted = potential;
    // wanted now holds one bit that is on offer and one that is not. The request must fail as a
    // whole, and the next check proves that can_tag_objects was not granted on the side.
    wanted.can_suspend = 1;
    EXPECT_EQ(JVMTI_ERROR_NOT_AVAILABLE, env()->AddCapabilities(&wanted)) << "all or nothing";
    EXPECT_EQ(0u, m_fake.heldCapabilities().can_tag_objects);
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->AddCapabilities(&potential));
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->GetTag(object, &tag));
}

TEST_F(FakeJvmtiTest, EveryBlockHandedOutIsCountedUntilItIsGivenBack) {
    m_fake.setSystemProperty("java.vm.vendor", "Fake");
    char* value = nullptr;
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->GetSystemProperty("java.vm.vendor", &value));
    unsigned char* block = nullptr;
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->Allocate(64, &block));
    // The property value and the explicit block each count as one, because GetSystemProperty hands
    // its string to the caller in memory that must go back through Deallocate.
    EXPECT_EQ(2u, m_fake.liveAllocations());
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->Deallocate(reinterpret_cast<unsigned char*>(value)));
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->Deallocate(block));
    // The failed call leaves the live count at 0 and adds one to the count of bad deallocations,
    // so a test can detect a double release even if the code under test ignores the returned
    // error.
    EXPECT_EQ(JVMTI_ERROR_ILLEGAL_ARGUMENT, env()->Deallocate(block)) << "a second deallocation";
    EXPECT_EQ(0u, m_fake.liveAllocations());
    EXPECT_EQ(1, m_fake.badDeallocations());
}

TEST_F(FakeJvmtiTest, StacksOfAllThreadsComeInOneBlock) {
    const jclass klass = m_fake.addClass("La/Main;");
    const jmethodID run = m_fake.addMethod(klass, "run", "()V", {{0, 10}, {4, 11}});
    const jmethodID main = m_fake.addMethod(klass, "main", "([Ljava/lang/String;)V");
    const jthread first = m_fake.addThread("first");
    const jthread second = m_fake.addThread("second");
    const jthread ended = m_fake.addThread("ended");
    // Frames are listed from the top of the stack down: first is executing run at location 4,
    // called from main at location 0.
    m_fake.object(first).frames = {{run, 4}, {main, 0}};
    // Location -1 is what JVMTI reports for a frame in a native method; it must come through
    // unchanged.
    m_fake.object(second).frames = {{main, -1}};
    m_fake.endThread(ended);

    jvmtiStackInfo* infos = nullptr;
    jint count = 0;
    // The limit of one frame per thread cuts the stack of first from two frames to one and keeps
    // the topmost, run.
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->GetAllStackTraces(1, &infos, &count));
    ASSERT_EQ(2, count) << "threads that ended are not listed";
    EXPECT_EQ(first, infos[0].thread);
    EXPECT_EQ(1, infos[0].frame_count);
    EXPECT_EQ(run, infos[0].frame_buffer[0].method);
    EXPECT_EQ(second, infos[1].thread);
    EXPECT_EQ(-1, infos[1].frame_buffer[0].location);
    // The frame buffers lie inside the same block as the infos, so this single call must bring the
    // live count back to 0. Freeing a frame_buffer on its own would be wrong.
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->Deallocate(reinterpret_cast<unsigned char*>(infos)));
    EXPECT_EQ(0u, m_fake.liveAllocations());

    const jthread list[] = {first, ended};
    // A limit of 8 is more than first has, so both of its frames arrive. Unlike the listing of all
    // threads, a thread named explicitly keeps its place in the result after it has ended, with a
    // terminated state and no frames.
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->GetThreadListStackTraces(2, list, 8, &infos));
    EXPECT_EQ(2, infos[0].frame_count);
    EXPECT_EQ(JVMTI_THREAD_STATE_TERMINATED, infos[1].state);
    EXPECT_EQ(0, infos[1].frame_count);
    env()->Deallocate(reinterpret_cast<unsigned char*>(infos));
    // Ending a thread and freeing its object are different steps: an ended thread still has a
    // valid handle, whereas a freed one makes the whole list call fail, even though first is still
    // good.
    m_fake.freeObject(ended);
    EXPECT_EQ(JVMTI_ERROR_INVALID_THREAD, env()->GetThreadListStackTraces(2, list, 8, &infos));
}

TEST_F(FakeJvmtiTest, SuspensionAnswersAsJvmtiDoes) {
    const jthread a = m_fake.addThread("a");
    const jthread b = m_fake.addThread("b");
    EXPECT_EQ(JVMTI_ERROR_THREAD_NOT_SUSPENDED, env()->ResumeThread(a));
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->SuspendThread(a));
    EXPECT_EQ(JVMTI_ERROR_THREAD_SUSPENDED, env()->SuspendThread(a));
    jint state = 0;
    env()->GetThreadState(a, &state);
    EXPECT_NE(0, state & JVMTI_THREAD_STATE_SUSPENDED);
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->SuspendThread(b));
    // The count of 1 limits the fault to one use. It names b, so a is resumed normally within the
    // same list call.
    m_fake.failFor("ResumeThreadList", b, JVMTI_ERROR_INTERNAL, 1);
    const jthread both[] = {a, b};
    jvmtiError results[2] = {};
    // The list call itself reports success although one entry failed; callers have to look at each
    // result, as with the real function.
    EXPECT_EQ(JVMTI_ERROR_NONE, env()->ResumeThreadList(2, both, results));
    EXPECT_EQ(JVMTI_ERROR_NONE, results[0]);
    EXPECT_EQ(JVMTI_ERROR_INTERNAL, results[1]) << "a fault for one thread lands in its result";
    // A fault replaces the action and not just the answer: b was not resumed.
    EXPECT_TRUE(m_fake.object(b).suspended);
    m_fake.endThread(b);
    // b is still marked suspended here, so THREAD_NOT_ALIVE also shows that the check for life
    // comes before the one for suspension.
    EXPECT_EQ(JVMTI_ERROR_THREAD_NOT_ALIVE, env()->SuspendThread(b));
}

TEST_F(FakeJvmtiTest, TheCurrentThreadIsTheOneBoundToTheCallingThread) {
    const jthread bound = m_fake.addThread("bound");
    jthread current = nullptr;
    EXPECT_EQ(JVMTI_ERROR_UNATTACHED_THREAD, env()->GetCurrentThread(&current));
    {
        // The binding lasts as long as this object; the check after the block shows that its
        // destructor takes it away.
        FakeJvmti::CurrentThread scope(m_fake, bound);
        EXPECT_EQ(JVMTI_ERROR_NONE, env()->GetCurrentThread(&current));
        EXPECT_EQ(bound, current);
        int data = 0;
        // A null thread stands for the current one, so the pointer must land in the object of
        // bound.
        EXPECT_EQ(JVMTI_ERROR_NONE, env()->SetThreadLocalStorage(nullptr, &data));
        // The binding belongs to the native thread that made it, so another thread started within
        // the scope is still unattached.
        std::thread other([&] {
            jthread seen = nullptr;
            EXPECT_EQ(JVMTI_ERROR_UNATTACHED_THREAD, env()->GetCurrentThread(&seen));
        });
        other.join();
        EXPECT_EQ(&data, m_fake.object(bound).localStorage);
    }
    EXPECT_EQ(JVMTI_ERROR_UNATTACHED_THREAD, env()->GetCurrentThread(&current));
}

// Collects one walk: a class tag for each callback, and the number of callbacks after which to
// abort. The default of 1000 is far above the size of these models, so it means no abort.
struct HeapWalk {
    std::vector<jlong> classTags;
    jint stopAfter = 1000;
};

// Writes 100 plus the number of the call, so the first object gets 101 and the second 102, and a
// test can tell from a tag when its object was visited.
jvmtiIterationControl JNICALL countAndTag(jlong classTag, jlong, jlong* tag, void* data) {
    auto* walk = static_cast<HeapWalk*>(data);
    walk->classTags.push_back(classTag);
    // The tag pointer may be null for an object whose nullTagPointer is set; such a visit is
    // counted but writes nothing.
    if (tag != nullptr) {
        *tag = 100 + static_cast<jlong>(walk->classTags.size());
    }
    return static_cast<jint>(walk->classTags.size()) >= walk->stopAfter ? JVMTI_ITERATION_ABORT
                                                                        : JVMTI_ITERATION_CONTINUE;
}

TEST_F(FakeJvmtiTest, HeapWalksStoreTheTagsTheCallbackWrites) {
    const jclass klass = m_fake.addClass("La/B;");
    m_fake.object(klass).tag = 7;
    const jobject tagged = m_fake.addObject(klass);
    m_fake.object(tagged).tag = 1;
    const jobject plain = m_fake.addObject(klass);
    const jobject noPointer = m_fake.addObject(klass);
    m_fake.object(noPointer).nullTagPointer = true;

    HeapWalk untagged;
    // Of the four objects, klass (7) and tagged (1) are filtered out. plain comes first and gets
    // 101; noPointer is the second visit and keeps 0.
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->IterateOverHeap(JVMTI_HEAP_OBJECT_UNTAGGED, &countAndTag, &untagged));
    // Both visited objects are instances of klass, so each reports its class tag 7.
    EXPECT_EQ((std::vector<jlong>{7, 7}), untagged.classTags) << "the class itself is tagged";
    EXPECT_EQ(101, m_fake.object(plain).tag);
    EXPECT_EQ(0, m_fake.object(noPointer).tag);
    EXPECT_EQ(1, m_fake.object(tagged).tag);

    HeapWalk stopped;
    // The callback answers abort on its second call, so two class tags are recorded although four
    // objects match this filter.
    stopped.stopAfter = 2;
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->IterateOverHeap(JVMTI_HEAP_OBJECT_EITHER, &countAndTag, &stopped));
    EXPECT_EQ(2u, stopped.classTags.size());
}

// Keeps what the three callbacks report as text in one list, so that a single comparison checks
// both the content and the order across the kinds of callback.
struct Reached {
    std::vector<std::string> events;
};

// Reads the tag without a null check, as do the two callbacks below, so the objects in the model
// must have tag pointers.
jvmtiIterationControl JNICALL onRoot(jvmtiHeapRootKind kind, jlong, jlong, jlong* tag, void* data) {
    static_cast<Reached*>(data)->events.push_back("root " + std::to_string(kind) + " " +
                                                  std::to_string(*tag));
    return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL onStack(jvmtiHeapRootKind, jlong, jlong, jlong* tag, jlong threadTag,
                                      jint depth, jmethodID, jint slot, void* data) {
    static_cast<Reached*>(data)->events.push_back("stack " + std::to_string(*tag) + " thread " +
                                                  std::to_string(threadTag) + " " + std::to_string(depth) +
                                                  "/" + std::to_string(slot));
    return JVMTI_ITERATION_CONTINUE;
}

jvmtiIterationControl JNICALL onReference(jvmtiObjectReferenceKind kind, jlong, jlong, jlong* tag,
                                          jlong referrerTag, jint index, void* data) {
    static_cast<Reached*>(data)->events.push_back("ref " + std::to_string(kind) + " " +
                                                  std::to_string(referrerTag) + "->" + std::to_string(*tag) +
                                                  " #" + std::to_string(index));
    // IGNORE still records the reference to object 3 but stops the walk from going on to what that
    // object refers to; CONTINUE would follow it.
    return *tag == 3 ? JVMTI_ITERATION_IGNORE : JVMTI_ITERATION_CONTINUE;
}

TEST_F(FakeJvmtiTest, ReachableObjectsComeAsRootsThenStackReferencesThenReferences) {
    std::vector<jobject> objects;
    // Tags equal the position plus one, so objects[0] appears as 1 and objects[4] as 5 in the
    // expected lines.
    for (jlong tag = 1; tag <= 5; ++tag) {
        objects.push_back(m_fake.addObject());
        m_fake.object(objects.back()).tag = tag;
    }
    const jthread thread = m_fake.addThread("main");
    // Lets the stack callback name the owner of a frame: the thread's tag arrives as a separate
    // argument beside the tag of the object.
    m_fake.object(thread).tag = 50;
    m_fake.addRoot(JVMTI_HEAP_ROOT_JNI_GLOBAL, objects[0]);
    m_fake.addStackReference(thread, 2, nullptr, 1, objects[1]);
    m_fake.addReference(objects[0], objects[2], JVMTI_REFERENCE_FIELD, 3);
    m_fake.addReference(objects[2], objects[4]);  // not followed: the callback ignores object 3
    // An index of 40000 does not fit into a signed 16-bit value, so it would show up changed if it
    // were narrowed on its way to the callback.
    m_fake.addReference(objects[1], objects[3], JVMTI_REFERENCE_ARRAY_ELEMENT, 40000);
    Reached reached;
    ASSERT_EQ(JVMTI_ERROR_NONE,
              env()->IterateOverReachableObjects(&onRoot, &onStack, &onReference, &reached));
    EXPECT_EQ(
        (std::vector<std::string>{"root 1 1", "stack 2 thread 50 2/1", "ref 2 1->3 #3", "ref 3 2->4 #40000"}),
        reached.events);
}

// The length is the array length, or -1 for an object that is not an array. Returning 0 sets no
// control bit, so the iteration goes on.
jint JNICALL onObject(jlong, jlong, jlong*, jint length, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back("object " + std::to_string(length));
    return 0;
}

// Reads the first character without looking at the length, so it suits non-empty strings only. For
// "hi" it adds "string 2 104", 104 being the code of h.
jint JNICALL onString(jlong, jlong, jlong*, const jchar* value, jint length, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back("string " + std::to_string(length) + " " +
                                                            std::to_string(value[0]));
    return 0;
}

// The enumerators of jvmtiPrimitiveType are the signature letters, so the cast turns an int field
// into I. The value is read as value.i, which fits int fields only.
jint JNICALL onPrimitive(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo* info, jlong, jlong*,
                         jvalue value, jvmtiPrimitiveType type, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back("field " + std::to_string(info->field.index) +
                                                            " " + std::string(1, static_cast<char>(type)) +
                                                            " " + std::to_string(value.i));
    // Ends the whole iteration and not just the fields of this object.
    return JVMTI_VISIT_ABORT;
}

TEST_F(FakeJvmtiTest, IteratingThroughTheHeapReportsStringsAndPrimitiveFields) {
    m_fake.addString(u"hi");
    const jobject holder = m_fake.addObject();
    jvalue value;
    // Clears all 64 bits of the union first, since the int written next covers just half of them.
    value.j = 0;
    value.i = 42;
    m_fake.object(holder).primitiveFields = {{2, JVMTI_PRIMITIVE_TYPE_INT, value}};
    m_fake.addObject();
    jvmtiHeapCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_iteration_callback = &onObject;
    callbacks.string_primitive_value_callback = &onString;
    callbacks.primitive_field_callback = &onPrimitive;
    std::vector<std::string> seen;
    // No heap filter and no class filter, so each object in the model is eligible.
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->IterateThroughHeap(0, nullptr, &callbacks, &seen));
    // The String class, the string, the holder; the field callback aborts before the last object.
    EXPECT_EQ(
        (std::vector<std::string>{"object -1", "object -1", "string 2 104", "object -1", "field 2 I 42"}),
        seen);
}

// What FollowReferences reported, one line per callback; the reference callback numbers every object it
// meets untagged (from 100) and does not follow the object tagged 103.
struct Followed {
    std::vector<std::string> events;
    // The next number to hand out. Tags are given in the order of first meeting, which makes the
    // expected lines a record of the visiting order.
    jlong next = 100;
};

jint JNICALL onFollowed(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo* info, jlong classTag,
                        jlong, jlong, jlong* tag, jlong* referrerTag, jint, void* data) {
    Followed& followed = *static_cast<Followed*>(data);
    // An object that already has a tag keeps it: one reached twice is not renumbered, and the
    // class tagged 9 beforehand stays 9.
    if (*tag == 0) {
        *tag = followed.next++;
    }
    // Built after the tag is set, so a new object appears under its number and not as 0. A null
    // referrerTag marks a reference from a root, which has no referring object.
    std::string line = "ref " + std::to_string(kind) + " " +
                       (referrerTag != nullptr ? std::to_string(*referrerTag) : std::string("root")) + "->" +
                       std::to_string(*tag) + " class " + std::to_string(classTag);
    // info is a union whose valid member depends on kind, so it is read only for the kinds handled
    // here; a reference to a class carries no detail.
    if (kind == JVMTI_HEAP_REFERENCE_FIELD) {
        line += " #" + std::to_string(info->field.index);
    } else if (kind == JVMTI_HEAP_REFERENCE_ARRAY_ELEMENT) {
        line += " #" + std::to_string(info->array.index);
    } else if (kind == JVMTI_HEAP_REFERENCE_STACK_LOCAL) {
        line += " thread " + std::to_string(info->stack_local.thread_tag) + " " +
                std::to_string(info->stack_local.depth) + "/" + std::to_string(info->stack_local.slot);
    }
    followed.events.push_back(line);
    // Returning 0 reports the object without visiting it, so neither its references nor its fields
    // follow.
    return *tag == 103 ? 0 : JVMTI_VISIT_OBJECTS;
}

// The graph below reaches no string, so a line from this callback would make the comparison fail.
jint JNICALL onFollowedString(jlong, jlong, jlong* tag, const jchar*, jint length, void* data) {
    static_cast<Followed*>(data)->events.push_back("string " + std::to_string(*tag) + " " +
                                                   std::to_string(length));
    return 0;
}

jint JNICALL onFollowedField(jvmtiHeapReferenceKind, const jvmtiHeapReferenceInfo* info, jlong, jlong* tag,
                             jvalue value, jvmtiPrimitiveType, void* data) {
    static_cast<Followed*>(data)->events.push_back("field " + std::to_string(*tag) + " #" +
                                                   std::to_string(info->field.index) + " " +
                                                   std::to_string(value.i));
    return 0;
}

TEST_F(FakeJvmtiTest, FollowingReferencesVisitsWhatTheCallbackAsksForInTheCallingEnvironmentsTags) {
    const jclass klass = m_fake.addClass("La/B;");
    std::vector<jobject> objects;
    for (int i = 0; i < 5; ++i) {
        objects.push_back(m_fake.addObject(klass));
    }
    const jthread thread = m_fake.addThread("main");
    m_fake.addRoot(JVMTI_HEAP_ROOT_THREAD, thread);
    m_fake.addRoot(JVMTI_HEAP_ROOT_JNI_GLOBAL, objects[0]);
    m_fake.addStackReference(thread, 2, nullptr, 1, objects[1]);
    m_fake.addReference(objects[0], objects[3], JVMTI_REFERENCE_FIELD, 3);
    // objects[3] is the fourth untagged object met, after the thread (100), objects[0] (101) and
    // objects[1] (102), and so becomes 103.
    m_fake.addReference(objects[3], objects[4]);  // not followed: the callback does not visit 103
    m_fake.addReference(objects[1], objects[2], JVMTI_REFERENCE_ARRAY_ELEMENT, 40000);
    jvalue value;
    value.j = 0;
    value.i = 42;
    m_fake.object(objects[0]).primitiveFields = {{1, JVMTI_PRIMITIVE_TYPE_INT, value}};
    m_fake.object(objects[0]).tag = 7;  // the first environment's tag, unseen by the second one

    jvmtiEnv* second = m_fake.newEnvironment();
    // The environment behind env() is not included in this count; it covers those made by
    // newEnvironment.
    EXPECT_EQ(1u, m_fake.openEnvironments());
    jvmtiCapabilities tagging;
    std::memset(&tagging, 0, sizeof tagging);
    tagging.can_tag_objects = 1;
    ASSERT_EQ(JVMTI_ERROR_NONE, second->AddCapabilities(&tagging));
    EXPECT_EQ(0u, m_fake.heldCapabilities().can_tag_objects) << "capabilities are held per environment";
    // Tagging the class before the walk gives its instances class tag 9 and keeps it out of the
    // numbering from 100.
    ASSERT_EQ(JVMTI_ERROR_NONE, second->SetTag(klass, 9));
    jvmtiHeapCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.heap_reference_callback = &onFollowed;
    callbacks.primitive_field_callback = &onFollowedField;
    callbacks.string_primitive_value_callback = &onFollowedString;
    Followed followed;
    // The null initial object starts the walk at the roots. These come first, then the stack
    // reference, then the visits in the order of meeting: 101, 102 and 104, with 103 left out.
    ASSERT_EQ(JVMTI_ERROR_NONE, second->FollowReferences(0, nullptr, nullptr, &callbacks, &followed));
    EXPECT_EQ((std::vector<std::string>{
                  "ref 26 root->100 class 0",
                  "ref 21 root->101 class 9",
                  "ref 24 root->102 class 9 thread 100 2/1",
                  // the thread has no class in the model; object 101: its class, its field, its value
                  "ref 1 101->9 class 0",
                  "ref 2 101->103 class 9 #3",
                  "field 101 #1 42",
                  "ref 1 102->9 class 0",
                  "ref 3 102->104 class 9 #40000",
                  "ref 1 104->9 class 0",
              }),
              followed.events);
    // The same object holds 101 for one environment and 7 for the other, so neither can overwrite
    // or see the tags of the other.
    EXPECT_EQ(101, m_fake.tagIn(second, objects[0]));
    EXPECT_EQ(7, m_fake.object(objects[0]).tag);
    jlong tag = 0;
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->GetTag(objects[1], &tag));
    // The walk gave objects[1] the tag 102 in the second environment, while the first still finds
    // none.
    EXPECT_EQ(0, tag);

    ASSERT_EQ(JVMTI_ERROR_NONE, second->DisposeEnvironment());
    EXPECT_EQ(0u, m_fake.openEnvironments());
    // Disposal drops the tags of that environment alone; the check below finds the first one's 7
    // untouched.
    EXPECT_EQ(0, m_fake.tagIn(second, objects[0]));
    EXPECT_EQ(JVMTI_ERROR_INVALID_ENVIRONMENT, second->GetTag(objects[0], &tag));
    EXPECT_EQ(7, m_fake.object(objects[0]).tag);
}

// The ObjectFree callback has no user data argument, so the test leaves its vector here. It must
// be set before the event can arrive, because collectFree writes through it unconditionally.
std::vector<jlong>* g_freedTags = nullptr;

void JNICALL collectFree(jvmtiEnv*, jlong tag) {
    g_freedTags->push_back(tag);
}

TEST_F(FakeJvmtiTest, GarbageCollectionFreesGarbageAndReportsTaggedObjects) {
    std::vector<jlong> freed;
    g_freedTags = &freed;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.ObjectFree = &collectFree;
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->SetEventCallbacks(&callbacks, sizeof callbacks));
    const jobject taggedGarbage = m_fake.addObject();
    m_fake.object(taggedGarbage).tag = 11;
    m_fake.object(taggedGarbage).garbage = true;
    const jobject untaggedGarbage = m_fake.addObject();
    m_fake.object(untaggedGarbage).garbage = true;
    const jobject live = m_fake.addObject();
    m_fake.object(live).tag = 12;

    // The callback is registered but its event is not enabled, so the collection frees the garbage
    // silently. Registering and enabling are separate steps, and both are needed for a report.
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->ForceGarbageCollection());
    EXPECT_TRUE(freed.empty()) << "ObjectFree is not enabled";
    // The model entry outlives the object: the test can still read its state, while JVMTI calls
    // with the handle answer INVALID_OBJECT.
    EXPECT_FALSE(m_fake.object(taggedGarbage).alive);
    jlong tag = 0;
    EXPECT_EQ(JVMTI_ERROR_INVALID_OBJECT, env()->GetTag(taggedGarbage, &tag));

    ASSERT_EQ(JVMTI_ERROR_NONE,
              env()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE, nullptr));
    m_fake.freeObject(live);
    // Only 12 is there: the death of the object tagged 11 is not reported later, once the event
    // has been enabled.
    EXPECT_EQ((std::vector<jlong>{12}), freed);
    g_freedTags = nullptr;
}

// One byte longer than the class bytes in the test, so a replacement that kept the old length
// would be noticed.
unsigned char g_newBytes[] = {0xCA, 0xFE, 0xBA, 0xBE, 2};

// redefined is set because the class is already loaded; on a first load the hook gets null there.
// The name is the signature La/Hot; without its L and semicolon.
void JNICALL replaceBytes(jvmtiEnv* env, JNIEnv*, jclass redefined, jobject, const char* name, jobject,
                          jint length, const unsigned char*, jint* newLength, unsigned char** newData) {
    EXPECT_NE(nullptr, redefined);
    EXPECT_STREQ("a/Hot", name);
    EXPECT_EQ(4, length);
    // The replacement must come from the environment's Allocate, because whoever called the hook
    // releases it with Deallocate; a pointer to g_newBytes itself could not be given back.
    env->Allocate(sizeof g_newBytes, newData);
    std::memcpy(*newData, g_newBytes, sizeof g_newBytes);
    *newLength = sizeof g_newBytes;
}

TEST_F(FakeJvmtiTest, RetransformationRunsTheClassFileLoadHookAndKeepsItsBytes) {
    const jclass hot = m_fake.addClass("La/Hot;");
    m_fake.object(hot).classBytes = {0xCA, 0xFE, 0xBA, 0xBE};
    const jclass fixed = m_fake.addClass("La/Fixed;");
    // Marks the class as one that may not be changed, which the retransformation must respect.
    m_fake.object(fixed).modifiable = false;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = &replaceBytes;
    env()->SetEventCallbacks(&callbacks, sizeof callbacks);
    env()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);

    const jclass both[] = {hot, fixed};
    // One unmodifiable class refuses the whole request: hot comes first in the list, yet no
    // redefinition is recorded for it.
    EXPECT_EQ(JVMTI_ERROR_UNMODIFIABLE_CLASS, env()->RetransformClasses(2, both));
    EXPECT_TRUE(m_fake.redefinitions().empty());
    // A count of 1 takes just the first entry, hot, out of the same array.
    ASSERT_EQ(JVMTI_ERROR_NONE, env()->RetransformClasses(1, both));
    ASSERT_EQ(1u, m_fake.redefinitions().size());
    EXPECT_TRUE(m_fake.redefinitions()[0].retransform);
    EXPECT_EQ(std::vector<unsigned char>(g_newBytes, g_newBytes + sizeof g_newBytes),
              m_fake.object(hot).classBytes);
    EXPECT_EQ(0u, m_fake.liveAllocations()) << "the hook's bytes are given back";
}

}  // namespace
