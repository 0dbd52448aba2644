/*
 * Exercises a registry of loaded classes keyed by loader id and class name, from single adds and
 * removals up to walks that run against loading threads. Each fixture test gets its own agent and
 * registry, makes records whose names live in the agent's string cache, passes them to addClass,
 * and then checks counts, lookups and the references left in the cache. An accepted record belongs
 * to the registry, while a refused one or an unload notice stays with the test, which must discard
 * it. Later tests cover a subclassed registry and the lock shared between threads.
 */
#include "technology/shared/LoadedClasses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ClassRecords.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/heap/ClassDetails.h"
#include "util/AprPool.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/StringCache.h"

using technology::shared::ClassInfo;
using technology::shared::LoadedClasses;

namespace {

// The helpers follow a record's life: record() makes one, discard() ends one that the registry
// does not own, and walk() collects the names the registry holds at that moment.
class LoadedClassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<testsupport::TestAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_registry = std::make_unique<LoadedClasses>(m_agent.get());
    }
    void TearDown() override {
        // The registry was built on the raw agent pointer, so it has to go while the agent still
        // exists.
        m_registry.reset();
        m_agent.reset();
    }

    util::StringCache& cache() { return *m_agent->getStringCache(); }

    // A record as the class-load hook makes it: names interned in the agent's cache, a key whose bytes all
    // hold keyByte.
    ClassInfo* record(const char* name, int32_t loader, const char* superName = "java/lang/Object",
                      std::vector<const char*> interfaces = {}, uint8_t keyByte = 1, uint16_t flags = 0x21) {
        return testsupport::makeClassRecord(*m_agent, name, loader, superName, interfaces, keyByte, flags);
    }
    // A record the registry did not take.
    void discard(ClassInfo* info) {
        // The names go back to the cache only through release() with an agent, so this comes
        // before the delete. Skipping it would leave references behind and upset the tests that
        // expect a count of 0 or an empty cache.
        info->release(m_agent.get());
        delete info;
    }
    // Gathers names in a multiset, so a record returned twice shows up as a duplicate where a set
    // would hide it. The same class name in two loaders also counts twice.
    std::multiset<std::string> walk() {
        std::multiset<std::string> names;
        std::unique_ptr<LoadedClasses::Iterator> it = m_registry->createIterator();
        while (it->hasNext()) {
            ClassInfo* info = it->next();
            // A null here means hasNext() promised a record that next() did not give. Leaving the
            // loop avoids reading a name through null.
            if (info == nullptr) {
                break;
            }
            names.insert(info->getName());
        }
        // The end has to be stable: asking again after the last record still gives false and null.
        // These are EXPECT checks because the fatal ASSERT forms need a function that returns
        // void.
        EXPECT_FALSE(it->hasNext());
        EXPECT_EQ(nullptr, it->next());
        return names;
    }

    // Declared ahead of m_trust, whose initializer uses it; members are initialized in the order
    // of declaration.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trust{m_dir};
    std::unique_ptr<testsupport::TestAgent> m_agent;
    std::unique_ptr<LoadedClasses> m_registry;
};

// addClass answers with the loader id when it takes a record and with -1 when it refuses. Zero is
// a valid loader id, so a caller has to compare with -1 and not test for zero. A refusal leaves
// both counts as they were.
TEST_F(LoadedClassesTest, ASecondRecordOfTheSameNameAndLoaderIsRefused) {
    EXPECT_EQ(7, m_registry->addClass(record("a/B", 7)));
    ClassInfo* again = record("a/B", 7);
    EXPECT_EQ(-1, m_registry->addClass(again));
    // The refused record was not taken over, so the test still has to free it.
    discard(again);
    EXPECT_EQ(1, m_registry->getClassCount());
    EXPECT_EQ(1, m_registry->getTotalClassCount());
    EXPECT_EQ(0, m_registry->addClass(record("a/B", 0))) << "the same name in another loader";
    EXPECT_EQ(2, m_registry->getClassCount());
    EXPECT_EQ(-1, m_registry->addClass(nullptr));
}

// A loader with one class holds it directly and switches to a map when the second arrives. The
// pointer fetched before the switch is used after it, so the change of form has to happen inside
// the same loader object.
TEST_F(LoadedClassesTest, ALoaderMovesToItsNameMapWithItsSecondClass) {
    ClassInfo* first = record("a/First", 3);
    ClassInfo* second = record("a/Second", 3);
    ASSERT_EQ(3, m_registry->addClass(first));
    LoadedClasses::ClassLoader* loader = m_registry->getClassLoader(3);
    ASSERT_NE(nullptr, loader);
    EXPECT_FALSE(loader->isMapForm());
    EXPECT_EQ(1, loader->getClassCount());
    ASSERT_EQ(3, m_registry->addClass(second));
    EXPECT_TRUE(loader->isMapForm());
    EXPECT_EQ(2, loader->getClassCount());
    // Looked up by content: another copy of the text finds the records.
    EXPECT_EQ(first, loader->findClass(std::string("a/First").c_str()));
    EXPECT_EQ(second, loader->findClass(std::string("a/Second").c_str()));
    // Unknown names, a null name and an unknown loader id each give null instead of failing.
    EXPECT_EQ(nullptr, loader->findClass("a/Third"));
    EXPECT_EQ(nullptr, loader->findClass(nullptr));
    EXPECT_EQ(nullptr, m_registry->getClassLoader(4));
}

// The loader holds a single class here, so it is not in map form. Removal must still compare
// names: dropping whatever the loader holds would lose a/Kept. Both records have the same key
// bytes, so the key cannot tell them apart.
TEST_F(LoadedClassesTest, RemovingARecordOfAnotherNameChangesNothing) {
    ASSERT_EQ(5, m_registry->addClass(record("a/Kept", 5)));
    LoadedClasses::ClassLoader* loader = m_registry->getClassLoader(5);
    ClassInfo* stranger = record("a/Other", 5);
    // Tried on the loader and then through the registry, because the registry keeps a count of its
    // own that must also stay at 1. Neither call takes over the stranger, which is discarded
    // afterwards.
    loader->removeClass(stranger);
    m_registry->removeClassFromLoader(stranger, loader);
    discard(stranger);
    EXPECT_EQ(1, loader->getClassCount());
    EXPECT_EQ(1, m_registry->getClassCount());
    EXPECT_NE(nullptr, loader->findClass("a/Kept"));
}

// Follows the cache's reference counts through an unload. a/Base starts at 2, one reference for
// each record, and falls to 1 when a/Gone leaves, while names that only a/Gone used fall to 0.
TEST_F(LoadedClassesTest, UnloadingReleasesTheRecordsNames) {
    ASSERT_EQ(1, m_registry->addClass(record("a/Gone", 1, "a/Base", {"a/I", "a/J"})));
    ASSERT_EQ(1, m_registry->addClass(record("a/Stays", 1, "a/Base")));
    EXPECT_EQ(2, cache().getReferences("a/Base", -1));
    LoadedClasses::ClassLoader* loader = m_registry->getClassLoader(1);

    // The unload notice names the class by a record of its own.
    ClassInfo* notice = record("a/Gone", 1);
    // The registry has to find its own record by name, since the notice is a different object. The
    // notice was made with the default superclass and no interfaces, so the drops seen for a/Base
    // and a/I can only come from the stored record.
    m_registry->removeClassFromLoader(notice, loader);
    // Discarded before the checks below, because the notice holds its own reference to a/Gone and
    // would keep that count above 0.
    discard(notice);
    EXPECT_EQ(1, m_registry->getClassCount());
    // The total counts each accepted load and does not fall on an unload, whereas the class count
    // follows what is held now: 2 and 1 here.
    EXPECT_EQ(2, m_registry->getTotalClassCount());
    EXPECT_EQ(nullptr, loader->findClass("a/Gone"));
    EXPECT_EQ(0, cache().getReferences("a/Gone", -1));
    EXPECT_EQ(0, cache().getReferences("a/I", -1));
    EXPECT_EQ(1, cache().getReferences("a/Base", -1));

    // A class of the same name may load again (redefinition in a new loader generation).
    EXPECT_EQ(1, m_registry->addClass(record("a/Gone", 1)));
    EXPECT_EQ(2, m_registry->getClassCount());
}

// Dropping loader 2 takes away its two records at once, so the count goes from 3 to 1 and their
// names leave the cache. An id that was never registered is ignored without a message.
TEST_F(LoadedClassesTest, RemovingALoaderTakesItsRecordsOutOfTheCount) {
    ASSERT_EQ(2, m_registry->addClass(record("a/One", 2)));
    ASSERT_EQ(2, m_registry->addClass(record("a/Two", 2)));
    ASSERT_EQ(9, m_registry->addClass(record("b/Three", 9)));
    util::Log& log = *m_agent->getLog();
    // The fixture silenced the console, so the level is raised just for the two removals and put
    // back afterwards.
    log.setConsoleLevel(util::Log::kFinest);
    // From here until GetCapturedStderr() the process's stderr goes to the test, so the captured
    // text covers both removal calls.
    testing::internal::CaptureStderr();
    m_registry->removeClassLoader(2);
    m_registry->removeClassLoader(42);
    const std::string console = testing::internal::GetCapturedStderr();
    log.setConsoleLevel(util::Log::kNone);
    EXPECT_NE(std::string::npos,
              console.find("LoadedClasses::removeClassLoader() ... Removing ClassLoader with id 2\n"))
        << console;
    EXPECT_EQ(std::string::npos, console.find("with id 42")) << console;
    EXPECT_EQ(nullptr, m_registry->getClassLoader(2));
    EXPECT_EQ(1, m_registry->getClassCount());
    EXPECT_EQ((std::multiset<std::string>{"b/Three"}), walk());
    EXPECT_EQ(0, cache().getReferences("a/One", -1));
}

// Loader 1 has two classes and is in map form, while loader 2 holds its only class directly, so
// one walk has to cross both forms.
TEST_F(LoadedClassesTest, AWalkReturnsEveryRecordOnceThenNull) {
    ASSERT_EQ(1, m_registry->addClass(record("a/A", 1)));
    ASSERT_EQ(1, m_registry->addClass(record("a/B", 1)));
    ASSERT_EQ(2, m_registry->addClass(record("b/C", 2)));
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((std::multiset<std::string>{"a/A", "a/B", "b/C"}), walk());
    EXPECT_EQ((std::multiset<std::string>{"a/A", "a/B", "b/C"}), walk()) << "a second walk sees the same";

    // With no loaders at all, the iterator starts at its end. It is declared after this registry
    // and is therefore destroyed before it.
    LoadedClasses empty(m_agent.get());
    std::unique_ptr<LoadedClasses::Iterator> it = empty.createIterator();
    EXPECT_FALSE(it->hasNext());
    EXPECT_EQ(nullptr, it->next());
}

// Spreads 20 records over loaders 0, 1 and 2, which get 7, 7 and 6 of them. All share c/Base and
// c/I, so the cache is empty only if each record gave back its references.
TEST_F(LoadedClassesTest, ClearEmptiesTheRegistryAndTheNames) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(i % 3, m_registry->addClass(
                             record(("c/K" + std::to_string(i)).c_str(), i % 3, "c/Base", {"c/I"})));
    }
    EXPECT_EQ(20, m_registry->getClassCount());
    m_registry->clear();
    EXPECT_EQ(0, m_registry->getClassCount());
    // Unlike an unload, clear() also resets the running total.
    EXPECT_EQ(0, m_registry->getTotalClassCount());
    EXPECT_TRUE(walk().empty());
    EXPECT_EQ(0, cache().size()) << "every name went back to the cache";
    EXPECT_EQ(0, m_registry->addClass(record("c/K0", 0))) << "usable after clearing";
}

// Reads each field back, then releases the record twice: without an agent nothing may change, and
// with one the names, key and class bytes are gone. The registry takes no part, so an empty cache
// at the end means that this record returned all its names.
TEST_F(LoadedClassesTest, RecordsKeepTheirFieldsAndReleaseThem) {
    ClassInfo* info = record("a/Impl", 4, "a/Base", {"a/I", "a/J", "a/K"}, 0x5A, 0x0421);
    EXPECT_STREQ("a/Impl", info->getName());
    EXPECT_EQ(4, info->getClassLoaderId());
    EXPECT_STREQ("a/Base", info->getSuperClassName());
    EXPECT_EQ(3, info->getInterfaceCount());
    EXPECT_STREQ("a/J", info->getInterfaceNames()[1]);
    // The name array ends with a null entry after its 3 names, so code can walk it without the
    // count.
    EXPECT_EQ(nullptr, info->getInterfaceNames()[3]);
    EXPECT_EQ(0x0421, info->getAccessFlags());
    EXPECT_EQ(0x5A, info->getClassKey()[15]);
    EXPECT_EQ(0, info->getTag());
    EXPECT_EQ(nullptr, info->getClassBytes());
    info->setClassBytes(new util::Bin("\xCA\xFE", 2));
    // The second call replaces the first bytes instead of adding to them: the length read back is
    // 4, neither 2 nor 6. The test keeps no pointer to either Bin.
    info->setClassBytes(new util::Bin("\xCA\xFE\xBA\xBE", 4));
    EXPECT_EQ(4u, info->getClassBytes()->getLength());

    info->release(nullptr);
    EXPECT_STREQ("a/Impl", info->getName()) << "no agent: unchanged";
    EXPECT_EQ(3, info->getInterfaceCount());

    info->release(m_agent.get());
    EXPECT_EQ(nullptr, info->getName());
    EXPECT_EQ(nullptr, info->getSuperClassName());
    EXPECT_EQ(0, info->getInterfaceCount());
    EXPECT_EQ(nullptr, info->getClassKey());
    EXPECT_EQ(nullptr, info->getClassBytes());
    EXPECT_EQ(0, cache().size());
    // A plain delete is enough here because release() has already run with the agent.
    delete info;

    // A null superclass name is accepted. With no interfaces the array itself is null, not an
    // array holding just the end entry, so it must not be indexed.
    ClassInfo* plain = record("a/Plain", 0, nullptr);
    EXPECT_EQ(0, plain->getInterfaceCount());
    EXPECT_EQ(nullptr, plain->getInterfaceNames());
    discard(plain);
}

// A registry of a virtual machine layer with its own loader type.
class TaggingLoader : public LoadedClasses::ClassLoader {
public:
    // The counter is a reference into the registry, so all of its loaders add to the same number.
    TaggingLoader(apr_pool_t* pool, int& removals) : ClassLoader(pool), m_removals(removals) {}
    void removeClass(ClassInfo* info) override {
        ++m_removals;
        // The base call does the real removal. Without it the record would stay in the loader and
        // the loader's count would not fall.
        ClassLoader::removeClass(info);
    }

private:
    int& m_removals;
};

class TaggingRegistry : public LoadedClasses {
public:
    explicit TaggingRegistry(agent::BaseAgent* agent) : LoadedClasses(agent) {}
    // The hook through which a registry makes the loader for an id it has not seen.
    // fileClassLoader takes ownership of the new object and returns the plain pointer that callers
    // use.
    ClassLoader* addClassLoader(int32_t id) override {
        ++m_loadersMade;
        return fileClassLoader(id, std::unique_ptr<ClassLoader>(new TaggingLoader(getPool(), m_removals)));
    }
    int m_loadersMade = 0;
    int m_removals = 0;
};

// Three classes in two loaders must call the hook twice, not three times, since a/B goes into the
// loader made for a/A.
TEST_F(LoadedClassesTest, ALayersRegistryMakesItsOwnLoaders) {
    TaggingRegistry registry(m_agent.get());
    ASSERT_EQ(1, registry.addClass(record("a/A", 1)));
    ASSERT_EQ(1, registry.addClass(record("a/B", 1)));
    ASSERT_EQ(2, registry.addClass(record("a/C", 2)));
    EXPECT_EQ(2, registry.m_loadersMade);
    LoadedClasses::ClassLoader* loader = registry.getClassLoader(1);
    ASSERT_NE(nullptr, dynamic_cast<TaggingLoader*>(loader));

    ClassInfo* notice = record("a/B", 1);
    registry.removeClassFromLoader(notice, loader);
    discard(notice);
    EXPECT_EQ(1, registry.m_removals) << "the registry drops through the loader's own operation";
    EXPECT_EQ(1, loader->getClassCount());
    EXPECT_EQ(2, registry.getClassCount());
}

// addClass works while the same thread already holds the guard. The attempts to take the lock
// therefore run in another thread, as the owner's own attempt would not show whether others are
// kept out.
TEST_F(LoadedClassesTest, TheLockCanBeTakenAroundSeveralSteps) {
    {
        LoadedClasses::AutoLock lock(m_registry.get());
        ASSERT_EQ(1, m_registry->addClass(record("a/A", 1)));
        std::atomic<int32_t> status{-2};
        std::thread other([&] { status = m_registry->tryLock(1000); });
        other.join();
        EXPECT_NE(0, status.load()) << "held by this thread";
    }
    std::atomic<int32_t> status{-2};
    std::thread other([&] {
        status = m_registry->tryLock(1000000);
        if (status == 0) {
            // Only a status of 0 means the lock was obtained, and the thread that took it must
            // give it back before it ends, or the registry would stay locked.
            m_registry->unlock();
        }
    });
    other.join();
    EXPECT_EQ(0, status.load());
}

TEST_F(LoadedClassesTest, NestedGuardsHoldTheRegistryUntilTheOuterOneEnds) {
    // Reports whether another thread can take the lock at this moment. It unlocks again on
    // success, so the probe leaves the registry as it found it and can be repeated.
    const auto otherThreadGetsIt = [&] {
        std::atomic<int32_t> status{-2};
        std::thread other([&] {
            status = m_registry->tryLock(1000);
            if (status == 0) {
                m_registry->unlock();
            }
        });
        other.join();
        return status.load() == 0;
    };
    {
        LoadedClasses::AutoLock outer(m_registry.get());
        {
            // The end of the inner guard must undo only its own acquisition. If it freed the lock
            // outright, the second probe would get in while the outer guard is still alive.
            LoadedClasses::AutoLock inner(m_registry.get());
            EXPECT_FALSE(otherThreadGetsIt());
        }
        EXPECT_FALSE(otherThreadGetsIt()) << "the outer guard still holds the registry";
    }
    EXPECT_TRUE(otherThreadGetsIt());
}

// Three threads load 150 classes each while a fourth keeps walking. A walk is good when the number
// of records it returns equals the class count read while its iterator is still alive.
TEST_F(LoadedClassesTest, WalksUnderTheLockSeeWholeStatesWhileOtherThreadsLoadAndUnload) {
    constexpr int kLoaders = 3;
    constexpr int kClassesPerLoader = 150;
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    std::atomic<int> badWalks{0};
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoaders; ++l) {
        // The loader number is captured by value because the loop changes it while the thread
        // runs.
        threads.emplace_back([this, l, &walks] {
            // The loads start once the walker is under way, so that they meet its walks.
            while (walks.load() == 0) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kClassesPerLoader; ++i) {
                const std::string name = "p" + std::to_string(l) + "/C" + std::to_string(i);
                m_registry->addClass(record(name.c_str(), l));
                // True for i = 9, 19 and so on up to 149, which is 15 reloads per thread. At i = 9
                // it is C8 that goes and comes back, already loaded by this same thread, so its
                // loader exists.
                if (i % 10 == 9) {
                    // An unload and a reload of the class before: a replaced record.
                    const std::string previous = "p" + std::to_string(l) + "/C" + std::to_string(i - 1);
                    // Holds the lock over the loader lookup, the removal and the reload, so no
                    // walk sees the registry with the class absent.
                    LoadedClasses::AutoLock lock(m_registry.get());
                    ClassInfo* notice = record(previous.c_str(), l);
                    m_registry->removeClassFromLoader(notice, m_registry->getClassLoader(l));
                    discard(notice);
                    m_registry->addClass(record(previous.c_str(), l, "java/lang/Object", {}, 2));
                }
            }
        });
    }
    std::thread walker([&] {
        // The body runs before the flag is tested, so at least one walk is made. The loading
        // threads wait for that first walk and would otherwise spin forever.
        do {
            std::unique_ptr<LoadedClasses::Iterator> it = m_registry->createIterator();
            int n = 0;
            while (it->hasNext() && it->next() != nullptr) {
                ++n;
            }
            // The iterator is still in scope, and the comparison depends on it keeping loads by
            // other threads out until it is destroyed.
            if (n != m_registry->getClassCount() || it->next() != nullptr) {
                ++badWalks;
            }
            ++walks;
        } while (!done.load());
    });
    for (std::thread& t : threads) {
        t.join();
    }
    // Set only after the loading threads have ended, so the walks span all their work; joining the
    // walker before this would never return.
    done = true;
    walker.join();
    EXPECT_GT(walks.load(), 0);
    EXPECT_EQ(0, badWalks.load());
    EXPECT_EQ(kLoaders * kClassesPerLoader, m_registry->getClassCount());
    // Reloads raise the total but not the class count: 3 * 150 + 3 * 15 = 495 loads for 450
    // classes held.
    EXPECT_EQ(kLoaders * kClassesPerLoader + kLoaders * (kClassesPerLoader / 10),
              m_registry->getTotalClassCount());
    EXPECT_EQ(static_cast<size_t>(kLoaders * kClassesPerLoader), walk().size());
    m_registry->clear();
    // A name reference lost or counted twice in the concurrent loads would leave an entry behind
    // here.
    EXPECT_EQ(0, cache().size());
}

// Adding 1 to INT64_MAX must give INT64_MIN. Signed overflow is undefined in C++, so addSize has
// to add in a way that defines the wrap, and a plain signed addition would not do.
TEST(ClassDetailsTest, SumsWrapAndTheNameIsCopiedIntoThePool) {
    util::AprPool pool(nullptr, "ClassDetailsTest");
    technology::shared::heap::ClassDetails details;
    EXPECT_EQ(0, details.getTotalSize());
    EXPECT_EQ(0, details.getInstanceCount());
    EXPECT_EQ(nullptr, details.getClassName());
    details.addSize(INT64_MAX);
    details.addSize(1);
    EXPECT_EQ(INT64_MIN, details.getTotalSize());
    details.addInstances(3);
    details.addInstances(4);
    EXPECT_EQ(7, details.getInstanceCount());
    std::string name = "a/B";
    details.setClassName(name.c_str(), pool);
    // Changes the caller's buffer to x/B after the call; the stored name must still read a/B.
    name[0] = 'x';
    EXPECT_STREQ("a/B", details.getClassName());
}

}  // namespace
