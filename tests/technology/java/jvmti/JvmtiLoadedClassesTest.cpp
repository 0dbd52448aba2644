/*
 * Checks the 64-bit object tags and the registry of loaded classes that relies on them, against a
 * fake JVMTI environment. The first tests take the tag functions alone. The fixture's tests drive
 * a real registry: a loader object carries its id in its tag, a class record is filed under that
 * id, and registration gives the record a tag by which it is found and removed. The fake keeps the
 * objects' tags, counts calls and fails them on request, so results can be compared with what was
 * written. A loader's id must be known before its classes are filed.
 */
#include "technology/java/jvmti/JvmtiLoadedClasses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/DebugFlags.h"
#include "support/ClassRecords.h"
#include "support/FakeJvmti.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiContext.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "technology/shared/ClassInfo.h"
#include "util/Log.h"
#include "util/StringCache.h"

using technology::java::jvmti::getRegistryTag;
using technology::java::jvmti::getTagId;
using technology::java::jvmti::getTagSecondField;
using technology::java::jvmti::incrementTagId;
using technology::java::jvmti::JvmtiContext;
using technology::java::jvmti::JvmtiError;
using technology::java::jvmti::JvmtiLoadedClasses;
using technology::java::jvmti::makeObjectTag;
using technology::java::jvmti::mergeRegistryTag;
using technology::java::jvmti::withTagSecondField;
using technology::shared::ClassInfo;

namespace {

using testsupport::occurrences;

// Bit 61, in decimal 2305843009213693952. The log texts expected further down print whole tags, so
// class id 1 appears there as 2305843009213693953.
constexpr int64_t kClassFlag = int64_t{1} << 61;
// Bit 62, in decimal 4611686018427387904; loader id 1 is printed as 4611686018427387905. It is the
// highest bit in use, so a tag is never negative.
constexpr int64_t kLoaderFlag = int64_t{1} << 62;

// The four inputs of makeObjectTag and the tag they must give. The id takes bits 0 to 30 and the
// second field bits 31 to 60, so id 5 with second field 3 and the class flag is 2^61 + 3 * 2^31 +
// 5.
struct TagCase {
    int32_t id;
    int32_t second;
    bool classFlag;
    bool loaderFlag;
    int64_t tag;
};

TEST(JvmtiObjectTagTest, TheFieldsLieInTheirBits) {
    const TagCase cases[] = {
        {1, 0, false, true, kLoaderFlag | 1},
        {1, 0, true, false, kClassFlag | 1},
        {0, 0, true, false, kClassFlag},
        {0x7FFFFFFF, 0, false, false, 0x7FFFFFFF},
        {0, 0x3FFFFFFF, false, false, int64_t{0x3FFFFFFF} << 31},
        {5, 3, true, false, kClassFlag | (int64_t{3} << 31) | 5},
        {-1, -1, true, true, 0x7FFFFFFFFFFFFFFFLL},  // the fields are cut to their widths; bit 63 stays 0
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.tag);
        const int64_t tag = makeObjectTag(c.id, c.second, c.classFlag, c.loaderFlag);
        EXPECT_EQ(c.tag, tag);
        // The masks are the widths of the fields, 31 and 30 bits. They matter for the row of -1
        // values only: -1 goes in and 0x7FFFFFFF and 0x3FFFFFFF come out.
        EXPECT_EQ(c.id & 0x7FFFFFFF, getTagId(tag));
        EXPECT_EQ(c.second & 0x3FFFFFFF, getTagSecondField(tag));
    }
}

TEST(JvmtiObjectTagTest, TheIdWrapsPastZeroAndKeepsTheOtherBits) {
    // The largest id beside a second field that is not zero. A plain addition of 1 would carry out
    // of bit 30 into bit 31, the lowest bit of the second field, and turn 77 into 78 with id 0.
    const int64_t dumped = withTagSecondField(makeObjectTag(0x7FFFFFFF, 0, true, false), 77);
    const int64_t next = incrementTagId(dumped);
    EXPECT_EQ(1, getTagId(next)) << "id 0 means none, so the wrap skips it";
    EXPECT_EQ(77, getTagSecondField(next));
    EXPECT_EQ(kClassFlag, next & kClassFlag);
    // Away from the limit the increment is a plain step, and the loader flag survives it as the
    // class flag does above.
    EXPECT_EQ(makeObjectTag(8, 0, false, true), incrementTagId(makeObjectTag(7, 0, false, true)));
}

TEST(JvmtiObjectTagTest, ARegistryWriteKeepsTheDumpIdAndADumpWriteKeepsTheRegistryBits) {
    // An object that a heap dump has numbered before the registry knew it: second field 12345, id
    // 0 and neither flag.
    const int64_t dumping = withTagSecondField(0, 12345);
    const int64_t registered = mergeRegistryTag(dumping, makeObjectTag(9, 0, true, false));
    EXPECT_EQ(makeObjectTag(9, 12345, true, false), registered);
    // getRegistryTag drops the second field, so a tag read in the middle of a dump compares equal
    // to the tag the registry gave out.
    EXPECT_EQ(makeObjectTag(9, 0, true, false), getRegistryTag(registered));
    EXPECT_EQ(makeObjectTag(9, 0, true, false), withTagSecondField(registered, 0));
    // The registry's part has to be replaced and not combined: with a bitwise OR, ids 2 and 4
    // would become 6 and both flags would be set.
    EXPECT_EQ(makeObjectTag(4, 0, false, true),
              mergeRegistryTag(makeObjectTag(2, 0, true, false), makeObjectTag(4, 0, false, true)))
        << "the registry's own bits are replaced";
}

// The registry with the start of its id ranges reachable.
class TestRegistry : public JvmtiLoadedClasses {
public:
    using JvmtiLoadedClasses::JvmtiLoadedClasses;
    using JvmtiLoadedClasses::setNextIds;
};

// Gives each test a registry of its own on a fresh fake, so ids start at 1 and call counts at 0.
// The helpers cover the steps of a class load: a loader id, a record filed under it, a tag for the
// record and the tag on the class object.
class JvmtiLoadedClassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The context comes first because the registry is built with a plain pointer to it.
        m_context = std::make_unique<JvmtiContext>(agent().getPool(), m_fake.env());
        m_registry = std::make_unique<TestRegistry>(&agent(), m_context.get());
    }
    void TearDown() override {
        // The reverse of the set-up: the registry holds a plain pointer to the context and must be
        // gone before the context is.
        m_registry.reset();
        m_context.reset();
    }

    testsupport::TestAgent& agent() { return m_agent.agent(); }
    agent::DebugFlags& flags() { return *m_agent.configuration().getDebugFlags(); }

    // A record filed in the registry under the loader id.
    ClassInfo* added(const char* name, int32_t loaderId) {
        // Files the record by name and loader id but does not register it, so it has no class id
        // from the registry yet. addClass answers the loader id when it takes the record and -1
        // when it refuses it, as for a name the loader already has.
        ClassInfo* info = testsupport::makeClassRecord(agent(), name, loaderId);
        EXPECT_EQ(loaderId, m_registry->addClass(info));
        return info;
    }
    // A class object of the fake whose loader object has the registry's id, filed and registered as the
    // class-load path does it; the tag is set on the class object.
    jclass loadedClass(const std::string& name, jobject loader, ClassInfo** record = nullptr) {
        // The loader is asked for its id first, since the record is made with it. A null loader
        // gives 0, the bootstrap loader's id.
        const int32_t loaderId = m_registry->classLoaderToId(loader);
        jclass klass = m_fake.addClass("L" + name + ";", loader);
        ClassInfo* info = added(name.c_str(), loaderId);
        const int64_t tag = m_registry->registerClass(info);
        // registerClass puts the tag on the record only; the object's tag is the caller's part.
        // Merging keeps a second field that a heap dump may already have set on the object, which
        // a plain assignment would wipe.
        m_fake.object(klass).tag = mergeRegistryTag(m_fake.object(klass).tag, tag);
        if (record != nullptr) {
            *record = info;
        }
        return klass;
    }
    // Ends a record that removeClass handed back, which the caller owns from then on. release must
    // run before the delete, as it is what gives back the record's hold on the agent's shared
    // strings.
    void discard(ClassInfo* info) {
        info->release(&agent());
        delete info;
    }

    std::string console(int32_t level, const std::function<void()>& call) {
        return testsupport::consoleOutput(*agent().getLog(), level, call);
    }

    // The order of these members is a rule: the trust store and the agent are built from the
    // directory, and the context from the fake's environment. Members are destroyed in reverse, so
    // the registry and the context go before the agent and the fake they use.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trust{m_dir};
    testsupport::TestAgentWithConfiguration m_agent{m_dir};
    testsupport::FakeJvmti m_fake;
    std::unique_ptr<JvmtiContext> m_context;
    std::unique_ptr<TestRegistry> m_registry;
};

TEST_F(JvmtiLoadedClassesTest, LoadersGetIdsFromOneAndKeepThem) {
    const jobject first = m_fake.addClassLoader();
    const jobject second = m_fake.addClassLoader();
    EXPECT_EQ(0, m_registry->classLoaderToId(nullptr)) << "the bootstrap loader";
    EXPECT_EQ(1, m_registry->classLoaderToId(first));
    EXPECT_EQ(2, m_registry->classLoaderToId(second));
    EXPECT_EQ(1, m_registry->classLoaderToId(first));
    EXPECT_EQ(makeObjectTag(1, 0, false, true), m_fake.object(first).tag);
    EXPECT_EQ(makeObjectTag(2, 0, false, true), m_fake.object(second).tag);
    // Five questions, two writes: the null loader has no object to tag, and the repeated question
    // is answered from the tag already on the object.
    EXPECT_EQ(2, m_fake.calls("SetTag")) << "a loader is tagged once";
}

TEST_F(JvmtiLoadedClassesTest, ThreadsMeetingANewLoaderTogetherAgreeOnItsId) {
    const jobject loader = m_fake.addClassLoader();
    std::vector<std::thread> threads;
    // Starts at -1, which is no loader id, so a thread that stored nothing would show. Each thread
    // writes its own element and the vector keeps its size, so the writes need no lock.
    std::vector<int32_t> ids(8, -1);
    for (size_t t = 0; t < ids.size(); ++t) {
        threads.emplace_back([&, t] { ids[t] = m_registry->classLoaderToId(loader); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int32_t id : ids) {
        EXPECT_EQ(1, id);
    }
    // Reading the tag and writing a new one has to be one step under a lock. Otherwise two threads
    // could both read an untagged loader and each give it an id, and the first id would be lost
    // with its tag.
    EXPECT_EQ(1, m_fake.calls("SetTag"));
}

TEST_F(JvmtiLoadedClassesTest, TaggingALoaderDuringAHeapDumpKeepsItsDumpId) {
    const jobject loader = m_fake.addClassLoader();
    // A loader the dump reached first has a tag that is not zero but holds no loader id. The
    // registry must therefore look at its own bits to tell whether the loader is new, not at the
    // whole tag.
    m_fake.object(loader).tag = withTagSecondField(0, 4242);
    EXPECT_EQ(1, m_registry->classLoaderToId(loader));
    EXPECT_EQ(makeObjectTag(1, 4242, false, true), m_fake.object(loader).tag);
    EXPECT_EQ(1, m_registry->classLoaderToId(loader)) << "found again while the dump id is set";
}

TEST_F(JvmtiLoadedClassesTest, AFailedLoaderTagReadIsReportedOnceAndAFailedWriteEachTime) {
    const jobject a = m_fake.addClassLoader();
    const jobject b = m_fake.addClassLoader();
    // The four calls below use these failures up in order. The first two fail in GetTag, where
    // only the first is logged, and end there without trying a write. The next two read the tag
    // and fail in SetTag, with a different error each, and both are logged.
    m_fake.fail("GetTag", JVMTI_ERROR_INVALID_OBJECT, 2);
    m_fake.fail("SetTag", JVMTI_ERROR_WRONG_PHASE, 1);
    m_fake.fail("SetTag", JVMTI_ERROR_INVALID_OBJECT, 1);
    const std::string text = console(util::Log::kWarning, [&] {
        EXPECT_EQ(0, m_registry->classLoaderToId(a));
        EXPECT_EQ(0, m_registry->classLoaderToId(b));
        EXPECT_EQ(0, m_registry->classLoaderToId(a));
        EXPECT_EQ(0, m_registry->classLoaderToId(b));
    });
    EXPECT_EQ(1u,
              occurrences(text,
                          "Couldn't get tag of classLoader. Hot sensor placement might not work as expected. "
                          "This warning is reported only once. JVMTI_ERROR_INVALID_OBJECT\n"))
        << text;
    EXPECT_EQ(1u,
              occurrences(text,
                          "Couldn't set tag of classLoader. Hot sensor placement might not work as expected. "
                          "JVMTI_ERROR_WRONG_PHASE\n"))
        << text;
    EXPECT_EQ(1u,
              occurrences(text,
                          "Couldn't set tag of classLoader. Hot sensor placement might not work as expected. "
                          "JVMTI_ERROR_INVALID_OBJECT\n"))
        << text;
    // A failed write leaves the loader untagged, so a later question can try again.
    EXPECT_EQ(0, m_fake.object(a).tag);
    EXPECT_EQ(0, m_fake.object(b).tag);
}

TEST_F(JvmtiLoadedClassesTest, AClassIsRegisteredOnceUnderItsTag) {
    ClassInfo* first = added("a/First", 1);
    ClassInfo* second = added("a/Second", 1);
    const int64_t tag = m_registry->registerClass(first);
    EXPECT_EQ(makeObjectTag(1, 0, true, false), tag);
    EXPECT_EQ(tag, first->getTag());
    EXPECT_EQ(tag, m_registry->registerClass(first)) << "a record keeps its tag";
    // Class id 2 and not 3: asking again for the first record's tag used up no id.
    EXPECT_EQ(makeObjectTag(2, 0, true, false), m_registry->registerClass(second));
    EXPECT_EQ(first, m_registry->getClassInfoByTag(tag));
    EXPECT_EQ(first, m_registry->getClassInfoByTag(withTagSecondField(tag, 99)))
        << "a tag during a heap dump";
    // The same id 1 with the loader flag. Classes and loaders count separately, so the lookup has
    // to check the flag and not the id alone.
    EXPECT_EQ(nullptr, m_registry->getClassInfoByTag(makeObjectTag(1, 0, false, true))) << "a loader's tag";
    EXPECT_EQ(nullptr, m_registry->getClassInfoByTag(makeObjectTag(3, 0, true, false)));
}

TEST_F(JvmtiLoadedClassesTest, IdsWrapPastZeroAndPassOverClassesStillLoaded) {
    ClassInfo* early = added("a/Early", 0);
    ASSERT_EQ(makeObjectTag(1, 0, true, false), m_registry->registerClass(early));
    // Moves both ranges to the last id that fits in 31 bits, so the next class and the next loader
    // take 0x7FFFFFFF and the ones after them wrap.
    m_registry->setNextIds(0x7FFFFFFF, 0x7FFFFFFF);
    ClassInfo* last = added("a/Last", 0);
    ClassInfo* wrapped = added("a/Wrapped", 0);
    EXPECT_EQ(makeObjectTag(0x7FFFFFFF, 0, true, false), m_registry->registerClass(last));
    EXPECT_EQ(makeObjectTag(2, 0, true, false), m_registry->registerClass(wrapped))
        << "0 is the untracked class and 1 is a class still loaded";
    EXPECT_EQ(early, m_registry->getClassInfoByTag(makeObjectTag(1, 0, true, false)));
    EXPECT_EQ(wrapped, m_registry->getClassInfoByTag(makeObjectTag(2, 0, true, false)));

    const jobject a = m_fake.addClassLoader();
    const jobject b = m_fake.addClassLoader();
    EXPECT_EQ(0x7FFFFFFF, m_registry->classLoaderToId(a));
    // Id 1 is free here although a class still holds it, because the two ranges are independent.
    EXPECT_EQ(1, m_registry->classLoaderToId(b)) << "0 is the bootstrap loader";
}

TEST_F(JvmtiLoadedClassesTest, ClearingEmptiesTheTagMapAndStartsTheIdsAgain) {
    const jobject loader = m_fake.addClassLoader();
    ClassInfo* record = nullptr;
    loadedClass("a/One", loader, &record);
    // Kept before the clear, since the record must not be read after it.
    const int64_t tag = record->getTag();
    loadedClass("a/Two", loader);
    m_registry->clear();
    EXPECT_EQ(0, m_registry->getClassCount());
    EXPECT_EQ(nullptr, m_registry->getClassInfoByTag(tag));
    // Clearing empties the registry's own maps but does not touch the tags on the objects. The old
    // loader is therefore still 1, and the next new loader gets 1 as well.
    EXPECT_EQ(1, m_registry->classLoaderToId(loader)) << "the loader object keeps its tag";
    EXPECT_EQ(1, m_registry->classLoaderToId(m_fake.addClassLoader())) << "new loaders start at 1 again";
    EXPECT_EQ(makeObjectTag(1, 0, true, false), m_registry->registerClass(added("a/Three", 5)));
}

TEST_F(JvmtiLoadedClassesTest, TheFreeOfTheLastClassOfALoaderRemovesTheLoader) {
    const jobject loader = m_fake.addClassLoader();
    ClassInfo* one = nullptr;
    ClassInfo* two = nullptr;
    loadedClass("a/One", loader, &one);
    loadedClass("a/Two", loader, &two);
    ASSERT_EQ(2, m_registry->getClassCount());

    // The second field of 31 stands for a dump's id on the freed object. The lookup has to leave
    // it out, or a class unloaded during a dump would stay in the registry.
    ClassInfo* removed = m_registry->removeClass(withTagSecondField(one->getTag(), 31));
    ASSERT_EQ(one, removed) << "a class freed during a heap dump is found too";
    discard(removed);
    EXPECT_EQ(1, m_registry->getClassCount());
    ASSERT_NE(nullptr, m_registry->getClassLoader(1));

    // Read while the record exists: discard deletes it, and the checks after it still need the
    // tag.
    const int64_t twoTag = two->getTag();
    removed = m_registry->removeClass(twoTag);
    ASSERT_EQ(two, removed);
    discard(removed);
    EXPECT_EQ(0, m_registry->getClassCount());
    EXPECT_EQ(nullptr, m_registry->getClassLoader(1));
    EXPECT_EQ(nullptr, m_registry->getClassInfoByTag(twoTag));
    EXPECT_EQ(nullptr, m_registry->removeClass(twoTag)) << "a second free of the tag";
    // Nothing holds the name in the string cache any more, neither the released record nor the
    // loader's entry that went with it.
    EXPECT_EQ(0, agent().getStringCache()->getReferences("a/Two", -1));
}

TEST_F(JvmtiLoadedClassesTest, FreedTagsWithoutARecordLeaveTheRegistryAlone) {
    const jobject loader = m_fake.addClassLoader();
    ClassInfo* record = nullptr;
    loadedClass("a/Kept", loader, &record);
    // One tag shared by classes that have no record: the class flag with id 0, an id that
    // registration never gives out.
    const int64_t untracked = m_registry->getUntrackedClassTag();
    EXPECT_EQ(makeObjectTag(0, 0, true, false), untracked);
    EXPECT_TRUE(JvmtiLoadedClasses::isUntrackedClassTag(untracked));
    EXPECT_TRUE(JvmtiLoadedClasses::isUntrackedClassTag(withTagSecondField(untracked, 8)));
    EXPECT_FALSE(JvmtiLoadedClasses::isUntrackedClassTag(record->getTag()));
    const std::string text = console(util::Log::kFine, [&] {
        EXPECT_EQ(nullptr, m_registry->removeClass(untracked));
        EXPECT_EQ(nullptr, m_registry->removeClass(m_fake.object(loader).tag)) << "a loader's end";
        EXPECT_EQ(nullptr, m_registry->removeClass(withTagSecondField(0, 5))) << "a dumped object";
        EXPECT_EQ(nullptr, m_registry->removeClass(makeObjectTag(40, 0, true, false)));
    });
    // Only a class tag with an id and no record is reported this way. The number is 2^61 + 40, the
    // last of the four tags.
    EXPECT_EQ(
        1u,
        occurrences(text,
                    "JvmtiLoadedClasses::removeClass() ... Can't find class with TagId 2305843009213693992"))
        << text;
    EXPECT_EQ(1, m_registry->getClassCount());
    EXPECT_NE(nullptr, m_registry->getClassLoader(1));
    EXPECT_EQ(record, m_registry->getClassInfoByTag(record->getTag()));
}

TEST_F(JvmtiLoadedClassesTest, TheFreeOfARecordItsLoaderDoesNotHoldKeepsTheLoadersRecord) {
    ClassInfo* held = added("a/Same", 3);
    ASSERT_NE(0, m_registry->registerClass(held));
    // A second record of the name that the registry refused, registered all the same.
    ClassInfo* refused = testsupport::makeClassRecord(agent(), "a/Same", 3);
    ASSERT_EQ(-1, m_registry->addClass(refused));
    // Registration does not check that a loader holds the record, so the tag map now has two
    // records of the same name, one for each tag.
    const int64_t refusedTag = m_registry->registerClass(refused);
    const std::string text = console(util::Log::kFiner, [&] {
        // The loader's entry for the name is a different record, so it must be compared by pointer
        // and not by name; otherwise the held class would be dropped. The answer is null because
        // nothing is left to hand over, and the refused pointer must not be used from here on.
        EXPECT_EQ(nullptr, m_registry->removeClass(refusedTag)) << "the refused record is deleted here";
    });
    EXPECT_NE(
        std::string::npos,
        text.find(
            "JvmtiLoadedClasses::removeClass() ... Couldn't find JvmtiLoadedClasses for classLoaderId 3"))
        << text;
    EXPECT_EQ(1, m_registry->getClassCount());
    EXPECT_EQ(held, m_registry->getClassLoader(3)->findClass("a/Same"));
    EXPECT_EQ(held, m_registry->getClassInfoByTag(held->getTag()));
}

TEST_F(JvmtiLoadedClassesTest, DroppingARecordFromItsLoaderDropsItsTag) {
    ClassInfo* record = added("a/Dropped", 4);
    const int64_t tag = m_registry->registerClass(record);
    // The other way out of the registry, starting from the record and its loader instead of a tag.
    // Both the loader's entry and the tag map entry must go, or the tag would still lead to a
    // dropped record.
    m_registry->removeClassFromLoader(record, m_registry->getClassLoader(4));
    EXPECT_EQ(nullptr, m_registry->getClassInfoByTag(tag));
    EXPECT_EQ(0, m_registry->getClassCount());
}

TEST_F(JvmtiLoadedClassesTest, ALoaderIsFoundByItsIdWithoutTheRegistryLock) {
    const jobject loader = m_fake.addClassLoader();
    ASSERT_EQ(1, m_registry->classLoaderToId(loader));
    // ObjectFree handlers take the registry lock; GetObjectsWithTags may wait for them.
    std::atomic<bool> lockFree{false};
    // Runs inside the fake's call, at the moment when handlers could be waiting. Another thread
    // has to try the lock, because a lock that admits its owner again would look free to the
    // calling thread. The join makes sure the try happens before the call returns.
    m_fake.onCall("GetObjectsWithTags", [&](const void*) {
        std::thread other([&] {
            if (m_registry->tryLock(0) == 0) {
                lockFree = true;
                m_registry->unlock();
            }
        });
        other.join();
    });
    EXPECT_EQ(loader, m_registry->getClassLoaderForId(1));
    EXPECT_TRUE(lockFree.load());
    EXPECT_EQ(nullptr, m_registry->getClassLoaderForId(2));
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiLoadedClassesTest, ALoaderIdThatIsNotUniqueOrNotALoaderIdFindsNothing) {
    const jobject loader = m_fake.addClassLoader();
    ASSERT_EQ(1, m_registry->classLoaderToId(loader));
    // Two loader objects with one tag. The search then has two results and no way to choose, so it
    // answers null instead of either.
    m_fake.object(m_fake.addClassLoader()).tag = m_fake.object(loader).tag;
    const std::string text =
        console(util::Log::kInfo, [&] { EXPECT_EQ(nullptr, m_registry->getClassLoaderForId(1)); });
    EXPECT_NE(
        std::string::npos,
        text.find("JvmtiLoadedClasses::getClassLoaderForId() ... more than 1 object found for id 1. Tag "
                  "4611686018427387905"))
        << text;
    const int callsBefore = m_fake.calls("GetObjectsWithTags");
    EXPECT_EQ(nullptr, m_registry->getClassLoaderForId(0));
    // -2147483647 is 0x80000001, whose low 31 bits are 1. Cut to the id's width it would find
    // loader 1, so ids that are not positive are turned away before any tag is made; the unchanged
    // call count shows it.
    EXPECT_EQ(nullptr, m_registry->getClassLoaderForId(-2147483647)) << "not loader 1 by its low bits";
    EXPECT_EQ(callsBefore, m_fake.calls("GetObjectsWithTags"));
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiLoadedClassesTest, AFailedLoaderSearchIsLoggedAndThrown) {
    // Given without a count, the failure holds for both rounds below.
    m_fake.fail("GetObjectsWithTags", JVMTI_ERROR_WRONG_PHASE);
    const std::string text = console(util::Log::kWarning, [&] {
        for (int i = 0; i < 2; ++i) {
            try {
                m_registry->getClassLoaderForId(1);
                ADD_FAILURE() << "no exception";
            } catch (const JvmtiError& e) {
                EXPECT_STREQ(
                    "Couldn't get classLoader. Hot sensor placement will not work as expected. "
                    "(JVMTI_ERROR_WRONG_PHASE)",
                    e.what());
                // The exception carries the error code too, so a caller can tell failures apart
                // without reading the text. A failed search throws, while a search that finds
                // nothing answers null.
                EXPECT_EQ(JVMTI_ERROR_WRONG_PHASE, e.getErrorCode());
            }
        }
    });
    // Logged each time (the log folds the identical second line into a repeat count).
    EXPECT_NE(std::string::npos, text.find("Couldn't get classLoader. Hot sensor placement will not work as "
                                           "expected. JVMTI_ERROR_WRONG_PHASE\n"))
        << text;
    EXPECT_EQ(2, m_fake.calls("GetObjectsWithTags"));
}

TEST_F(JvmtiLoadedClassesTest, AClassObjectFindsItsRecordThroughItsLoadersTag) {
    const jobject loader = m_fake.addClassLoader();
    ClassInfo* record = nullptr;
    const jclass klass = loadedClass("org/acme/Service", loader, &record);
    EXPECT_EQ(record, m_registry->getClassInfo(klass));

    // Filed but never registered, and its class object has no tag. The lookup still finds it,
    // since it goes by the loader's id and the name in the signature: "Ljava/lang/Thread;" is
    // searched as "java/lang/Thread" under loader 0.
    ClassInfo* boot = added("java/lang/Thread", 0);
    EXPECT_EQ(boot, m_registry->getClassInfo(m_fake.addClass("Ljava/lang/Thread;")));

    EXPECT_EQ(nullptr, m_registry->getClassInfo(m_fake.addClass("[Lorg/acme/Service;", loader)))
        << "an array";
    EXPECT_EQ(nullptr, m_registry->getClassInfo(m_fake.addClass("I"))) << "a primitive class";
    EXPECT_EQ(nullptr, m_registry->getClassInfo(m_fake.addClass("Lorg/acme/Other;", loader))) << "no record";
    // A loader the registry never tagged has none of the bootstrap loader's records.
    EXPECT_EQ(nullptr,
              m_registry->getClassInfo(m_fake.addClass("Ljava/lang/Thread;", m_fake.addClassLoader())));
    EXPECT_EQ(0u, m_fake.liveAllocations()) << "every signature is given back";
}

TEST_F(JvmtiLoadedClassesTest, FailuresFindingAClassRecordAreReportedOnceEach) {
    const jobject loader = m_fake.addClassLoader();
    const jclass klass = loadedClass("org/acme/Service", loader);
    const std::string text = console(util::Log::kWarning, [&] {
        // Each failure is set for two calls and used up before the next is set. The three follow
        // the lookup's own steps, the loader, the loader's tag and the signature, so each pair
        // gets one step further than the last.
        m_fake.fail("GetClassLoader", JVMTI_ERROR_INVALID_CLASS, 2);
        EXPECT_EQ(nullptr, m_registry->getClassInfo(klass));
        EXPECT_EQ(nullptr, m_registry->getClassInfo(klass));
        // Limited to the loader object, whose tag is the one the lookup reads.
        m_fake.failFor("GetTag", loader, JVMTI_ERROR_INVALID_OBJECT, 2);
        EXPECT_EQ(nullptr, m_registry->getClassInfo(klass));
        EXPECT_EQ(nullptr, m_registry->getClassInfo(klass));
        m_fake.fail("GetClassSignature", JVMTI_ERROR_WRONG_PHASE, 2);
        EXPECT_EQ(nullptr, m_registry->getClassInfo(klass));
        EXPECT_EQ(nullptr, m_registry->getClassInfo(klass));
    });
    const char* texts[] = {
        "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get the classloader. This warning is reported "
        "only "
        "once. JVMTI_ERROR_INVALID_CLASS\n",
        "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get tag of class. This warning is reported "
        "only once. "
        "JVMTI_ERROR_INVALID_OBJECT\n",
        "JvmtiLoadedClasses::getClassInfo(jclass) ... Couldn't get signature of class. This warning is "
        "reported only "
        "once. JVMTI_ERROR_WRONG_PHASE\n",
    };
    for (const char* line : texts) {
        EXPECT_EQ(1u, occurrences(text, line)) << line << "\n" << text;
    }
    // Three in total, one for each step: every kind of failure has its own once-only mark, so an
    // earlier one does not silence a later one.
    EXPECT_EQ(3u, occurrences(text, "This warning is reported only once.")) << text;
    // Only the message is limited to once; a failure is not remembered as the answer for the
    // class.
    EXPECT_NE(nullptr, m_registry->getClassInfo(klass)) << "found once the VM answers again";
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiLoadedClassesTest, TheDebugFlagsTraceTaggingAndRegistration) {
    flags().debugClassLoaderTaggingNative = true;
    flags().debugLoadedClassesNative = true;
    const jobject loader = m_fake.addClassLoader();
    const std::string text = console(util::Log::kDebug, [&] {
        ClassInfo* record = nullptr;
        loadedClass("a/Traced", loader, &record);
        m_registry->classLoaderToId(loader);
        // No loader has id 7, so this gives the line for a search without a result, with the tag
        // 2^62 + 7.
        m_registry->getClassLoaderForId(7);
        ClassInfo* removed = m_registry->removeClass(record->getTag());
        discard(removed);
        // The loader object keeps its tag after its last class is gone, and a freed tag with the
        // loader flag is only traced.
        m_registry->removeClass(m_fake.object(loader).tag);
    });
    const char* lines[] = {
        "JvmtiLoadedClasses::classLoaderToId() ... new classLoader got id 1. Tag 4611686018427387905",
        "JvmtiLoadedClasses::registerClass() ... class a/Traced of classLoader 1 got classId "
        "2305843009213693953",
        "JvmtiLoadedClasses::classLoaderToId() ... classLoader with id 1. Tag 4611686018427387905",
        "JvmtiLoadedClasses::getClassLoaderForId() ... no classloader found for id 7. Tag "
        "4611686018427387911",
        "JvmtiLoadedClasses::removeClass() ... classId 2305843009213693953",
        "JvmtiLoadedClasses::removeClass() ... class name a/Traced of classLoader 1",
        "JvmtiLoadedClasses::removeClass() ... classloader has 0 classes loaded",
        "JvmtiLoadedClasses::removeClass() ... classLoader with id 1 was freed. Tag 4611686018427387905",
    };
    // Each line is searched on its own, so their order in the log is not checked.
    for (const char* line : lines) {
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
}

}  // namespace
