/*
 * Drives the registry of loaded classes through repeated loads and unloads of the same class name.
 * load() takes a fake loader id from incrementCollisionCount() and files a record under it;
 * removeClass() counts the definitions down and drops them together at the last one. The
 * RecordingNotifier receives the unload notices and, from inside them, probes whether the
 * registry's lock is free. The fixture builds agent, log, registry and notifier in that order,
 * because the later ones are constructed from the earlier ones.
 */
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/ClassRecords.h"
#include "support/FileLog.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/ClassUnloadNotifier.h"
#include "technology/shared/ClassInfo.h"
#include "util/Mutex.h"

using technology::java::jvmpi::JvmpiLoadedClasses;
using technology::shared::ClassInfo;

namespace {

// What the instrumentation client would have sent, and whether the registry's lock was free meanwhile.
class RecordingNotifier : public technology::java::ClassUnloadNotifier {
public:
    explicit RecordingNotifier(JvmpiLoadedClasses* registry) : m_registry(registry) {}

    int32_t unloadClass(const ClassInfo* info) override {
        // Written as name@loader, for example a/Dup@2, so one comparison covers which definitions
        // left and in what order.
        m_unloads.push_back(std::string(info->getName()) + "@" + std::to_string(info->getClassLoaderId()));
        checkLockFree();
        return 0;
    }
    int32_t notifyUntrackedClassUnload() override {
        ++m_untracked;
        checkLockFree();
        return 0;
    }

    std::vector<std::string> m_unloads;
    int m_untracked = 0;
    bool m_lockWasHeld = false;

private:
    // Another thread takes the registry's lock at once when this one does not hold it.
    void checkLockFree() {
        // std::launch::async forces a second thread. A deferred task would run on this thread
        // inside get(), and a lock that lets its holder in again would then hide that it is held.
        std::future<int32_t> other = std::async(std::launch::async, [this] {
            const int32_t status = m_registry->tryLock(0);
            if (status == util::Mutex::kAcquired) {
                m_registry->unlock();
            }
            return status;
        });
        if (other.get() != util::Mutex::kAcquired) {
            // The flag is set but not cleared, so one held lock stays visible to the check at the
            // end of a test.
            m_lockWasHeld = true;
        }
    }

    JvmpiLoadedClasses* m_registry;
};

class JvmpiLoadedClassesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<testsupport::TestAgent>();
        m_log = std::make_unique<testsupport::FileLog>(m_agent->getLog(), m_dir);
        m_registry = std::make_unique<JvmpiLoadedClasses>(m_agent.get());
        m_notifier = std::make_unique<RecordingNotifier>(m_registry.get());
        m_registry->setUnloadNotifier(m_notifier.get());
    }
    void TearDown() override {
        // The registry goes before the log and agent it was built with. The notifier stays until
        // the fixture itself is destroyed, so the registry's pointer to it is still valid here.
        m_registry.reset();
        m_log.reset();
        m_agent.reset();
    }

    // One definition of the class as the class-load hook files it: the fake loader id it got.
    int32_t load(const char* name) {
        // The id follows from the definitions the name already has: three loads of a/Dup give 0, 1
        // and 2, while a/Other starts at 0 again.
        const int32_t loader = m_registry->incrementCollisionCount(name);
        ClassInfo* record = testsupport::makeClassRecord(*m_agent, name, loader);
        EXPECT_EQ(loader, m_registry->addClass(record));
        return loader;
    }
    int32_t recordsOf(const char* name) {
        int32_t found = 0;
        // Ids 0 to 7 cover the three that these tests hand out. A loader that is gone gives null
        // and is skipped.
        for (int32_t id = 0; id < 8; ++id) {
            JvmpiLoadedClasses::ClassLoader* loader = m_registry->getClassLoader(id);
            if (loader != nullptr && loader->findClass(name) != nullptr) {
                ++found;
            }
        }
        return found;
    }

    testsupport::TempDir m_dir;
    // Initialised from m_dir, so it must stay declared after it.
    testsupport::EmptyTrustStore m_trust{m_dir};
    std::unique_ptr<testsupport::TestAgent> m_agent;
    std::unique_ptr<testsupport::FileLog> m_log;
    std::unique_ptr<JvmpiLoadedClasses> m_registry;
    std::unique_ptr<RecordingNotifier> m_notifier;
};

TEST_F(JvmpiLoadedClassesTest, DefinitionsOfOneNameGoUnderFakeLoadersAndLeaveWithTheLast) {
    EXPECT_EQ(0, load("a/Dup"));
    EXPECT_EQ(1, load("a/Dup"));
    EXPECT_EQ(2, load("a/Dup"));
    EXPECT_EQ(0, load("a/Other"));
    EXPECT_EQ(4, m_registry->getClassCount());
    // The record under loader 0 carries the count in its tag. Three definitions give 2, the number
    // of unloads that pass before the one that removes the class.
    EXPECT_EQ(2, m_registry->getClassLoader(0)->findClass("a/Dup")->getTag());

    // The first two unloads only count down.
    m_registry->removeClass("a/Dup");
    m_registry->removeClass("a/Dup");
    EXPECT_EQ(3, recordsOf("a/Dup"));
    EXPECT_EQ(0, m_registry->getClassLoader(0)->findClass("a/Dup")->getTag());
    EXPECT_TRUE(m_notifier->m_unloads.empty());
    EXPECT_TRUE(m_log->contains(
        "JvmpiLoadedClasses::removeClass() ... Decrementing collision count for Class a/Dup"));

    // The last takes every definition, one unload notice each; emptied loaders go.
    m_registry->removeClass("a/Dup");
    EXPECT_EQ(0, recordsOf("a/Dup"));
    EXPECT_EQ((std::vector<std::string>{"a/Dup@0", "a/Dup@1", "a/Dup@2"}), m_notifier->m_unloads);
    // The class left is a/Other. It keeps loader 0 alive, while loaders 1 and 2 held nothing but
    // a/Dup.
    EXPECT_EQ(1, m_registry->getClassCount());
    EXPECT_NE(nullptr, m_registry->getClassLoader(0));
    EXPECT_EQ(nullptr, m_registry->getClassLoader(1));
    EXPECT_EQ(nullptr, m_registry->getClassLoader(2));
    EXPECT_TRUE(m_log->contains(
        "JvmpiLoadedClasses::removeClass() ... Unloading Class a/Dup with (fake) classLoaderId 2"));
    EXPECT_FALSE(m_notifier->m_lockWasHeld);

    // A new definition after that starts at loader 0 again.
    EXPECT_EQ(0, load("a/Dup"));
}

TEST_F(JvmpiLoadedClassesTest, UntrackedUnloadsAreReportedOnceLoaderZeroExists) {
    // No loader 0 yet: nothing at all.
    m_registry->removeClass("a/Unknown");
    EXPECT_EQ(0, m_notifier->m_untracked);

    EXPECT_EQ(0, load("a/Known"));
    m_registry->removeClass("a/Unknown");
    EXPECT_EQ(1, m_notifier->m_untracked);
    EXPECT_TRUE(m_notifier->m_unloads.empty());
    EXPECT_FALSE(m_notifier->m_lockWasHeld);
    // The unload of an unknown name must leave no count behind, or its first load would not get
    // loader 0.
    EXPECT_EQ(0, m_registry->incrementCollisionCount("a/Unknown"));

    // Without a notifier the records still leave.
    m_registry->setUnloadNotifier(nullptr);
    m_registry->removeClass("a/Known");
    EXPECT_EQ(0, m_registry->getClassCount());
    EXPECT_EQ(nullptr, m_registry->getClassLoader(0));
}

}  // namespace
