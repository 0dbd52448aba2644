/*
 * Checks how inclusion and exclusion rules decide which disks and network interfaces are left out
 * of the host metrics. The tests hand rule strings to updateFilterRules, then ask isDiskExcluded
 * and isNicExcluded for verdicts or compare the captured log entries. Verdicts are cached, so some
 * tests count cache entries to see that an update drops them and that their number stays bounded.
 * The last two tests run collect() and an update on different threads: one holds a pass open until
 * the update gives up, the other lets both race.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/HostMetricsTestSupport.h"

namespace {

using configtest::capture;
using configtest::textsAt;
using hostmetricstest::ModelFixture;
using util::HostMetrics;

class HostMetricsFilterRulesTest : public ModelFixture {};

struct DiskQuery {
    const char* fsType;
    const char* mountPoint;
    bool excluded;
};

struct NicQuery {
    const char* name;
    bool excluded;
};

TEST_F(HostMetricsFilterRulesTest, RulesDecideWhatIsReported) {
    struct Case {
        const char* inclusions;
        const char* exclusions;
        // Expected result of the update and, equally, whether the log stays free of warnings.
        // False does not mean that nothing applies: disk(linux,ext4) lacks a piece and fails the
        // update, yet nic(linux,eth*) beside it still excludes eth0.
        bool valid;
        std::vector<DiskQuery> disks;
        std::vector<NicQuery> nics;
    } cases[] = {
        {"",
         "",
         true,
         {{"ext4", "/", false}, {"nfs", "/mnt/share", false}},
         {{"eth0", false}, {"lo", false}}},
        {"",
         "disk(linux,ext*,/mnt/*)",
         true,
         {{"ext4", "/mnt/data", true}, {"ext4", "/", false}, {"xfs", "/mnt/x", false}},
         {}},
        {"disk(*,*,/mnt/data)",
         "disk(linux,ext*,/mnt/*)",
         true,
         {{"ext4", "/mnt/data", false}, {"ext3", "/mnt/other", true}},
         {}},
        // Keyword, os and patterns compare ignoring case; pieces are trimmed.
        {"",
         "DISK( Linux , EXT4 , /boot )",
         true,
         {{"ext4", "/boot", true}, {"EXT4", "/BOOT", true}, {"ext4", "/boot2", false}},
         {}},
        {"", "nic(linux,eth*)", true, {}, {{"eth0", true}, {"eth1", true}, {"lo", false}, {"veth0", false}}},
        // A rule of another platform is accepted and changes nothing.
        {"", "disk(windows,ntfs,c:);nic(aix,*)", true, {{"ntfs", "c:", false}}, {{"en0", false}}},
        {"", "disk(l?nux,*,*)", true, {{"tmpfs", "/run", true}}, {}},
        // Empty pieces are skipped without a word.
        {"",
         "nic(linux,eth0);;nic(linux,eth1);",
         true,
         {},
         {{"eth0", true}, {"eth1", true}, {"eth2", false}}},
        // A rule with the wrong number of pieces fails the update, the others still apply.
        {"nic(linux,eth1)",
         "disk(linux,ext4);nic(linux,eth*)",
         false,
         {{"ext4", "/", false}},
         {{"eth0", true}, {"eth1", false}}},
        {"",
         "volume(linux,x);disk(linux,a,b,c);nic(linux);nic(linux,a,b)",
         false,
         {{"a", "b", false}},
         {{"a", false}}},
        {"", "disk(linux,*,/data\\*)", true, {{"ext4", "/data\\x", true}, {"ext4", "/data", false}}, {}},
    };
    // The literal /data\\* in the last case is the pattern /data\*, which excludes /data\x: a
    // backslash stands for itself and does not escape the star.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.inclusions) + " | " + c.exclusions);
        // A collector for each case, so that neither rules nor cached verdicts carry over from the
        // case before.
        hostmetricstest::TestCollector model(services());
        std::vector<configtest::Entry> entries;
        bool result = false;
        entries = capture([&] { result = model.updateFilterRules(c.inclusions, c.exclusions); });
        EXPECT_EQ(result, c.valid);
        EXPECT_EQ(textsAt(entries, "warning").empty(), c.valid);
        for (const DiskQuery& q : c.disks) {
            EXPECT_EQ(model.isDiskExcluded(q.fsType, q.mountPoint), q.excluded)
                << q.fsType << " " << q.mountPoint;
            // The cached decision is the same.
            EXPECT_EQ(model.isDiskExcluded(q.fsType, q.mountPoint), q.excluded)
                << q.fsType << " " << q.mountPoint;
        }
        for (const NicQuery& q : c.nics) {
            EXPECT_EQ(model.isNicExcluded(q.name), q.excluded) << q.name;
        }
    }
}

TEST_F(HostMetricsFilterRulesTest, InvalidRulesAreNamedInWarnings) {
    hostmetricstest::TestCollector model(services());
    // One malformed rule in each list: nic takes two pieces and disk three. Comparing the whole
    // vector also pins the order, inclusions first, and that nothing else is warned about.
    const auto entries =
        capture([&] { EXPECT_FALSE(model.updateFilterRules("nic(linux)", "disk(linux,ext4)")); });
    EXPECT_EQ(textsAt(entries, "warning"),
              (std::vector<std::string>{"Error parsing inclusions rule nic(linux)",
                                        "Error parsing exclusions rule disk(linux,ext4)"}));
}

TEST_F(HostMetricsFilterRulesTest, AnUpdateForgetsEveryCachedDecision) {
    hostmetricstest::TestCollector model(services());
    ASSERT_TRUE(model.updateFilterRules("", "disk(linux,ext4,/mnt/*)"));
    // Asking is what fills the cache; the count below depends on this call.
    EXPECT_TRUE(model.isDiskExcluded("ext4", "/mnt/a"));
    EXPECT_EQ(model.getFilterRules().getCachedDecisionCount(), 1u);
    // The exclusion stays the same and only the inclusion is new, so a verdict left over from the
    // old rules would still say true for /mnt/a.
    ASSERT_TRUE(model.updateFilterRules("disk(*,*,/mnt/a)", "disk(linux,ext4,/mnt/*)"));
    EXPECT_EQ(model.getFilterRules().getCachedDecisionCount(), 0u);
    EXPECT_FALSE(model.isDiskExcluded("ext4", "/mnt/a"));
    // Empty strings are a valid update that clears the lists. /mnt/b was not asked about before,
    // so its verdict cannot come from the cache.
    ASSERT_TRUE(model.updateFilterRules("", ""));
    EXPECT_EQ(model.getFilterRules().getDiskExclusions().size(), 0);
    EXPECT_FALSE(model.isDiskExcluded("ext4", "/mnt/b"));
}

TEST_F(HostMetricsFilterRulesTest, DecisionCacheStaysBounded) {
    hostmetricstest::TestCollector model(services());
    ASSERT_TRUE(model.updateFilterRules("", "nic(linux,veth*)"));
    const uint32_t limit = HostMetrics::FilterRules::kMaxCachedDecisions;
    // Each name is a new cache key, so the loop goes 500 entries past the limit; the bound is
    // checked after every query, not just at the end.
    for (uint32_t i = 0; i < limit + 500; ++i) {
        const std::string name = "veth" + std::to_string(i);
        ASSERT_TRUE(model.isNicExcluded(name.c_str()));
        ASSERT_LE(model.getFilterRules().getCachedDecisionCount(), limit);
    }
    // A name no rule matches must still get its own verdict once the cache has overflowed.
    EXPECT_FALSE(model.isNicExcluded("eth0"));
}

TEST_F(HostMetricsFilterRulesTest, DebugLinesShowRulesAndCache) {
    enableDebug();
    hostmetricstest::TestCollector model(services());
    const auto entries = capture([&] {
        model.updateFilterRules("nic(linux,eth0)", "disk(linux,ext4,/mnt/a)");
        model.isNicExcluded("eth0");
    });
    // The first five lines come from the update, the last from the query. The applied filter shows
    // rules without their platform piece, and false in the cache means that eth0 is not excluded.
    EXPECT_EQ(
        textsAt(entries, "debug"),
        (std::vector<std::string>{
            "Server updated inclusions: nic(linux,eth0)",
            "Server updated exclusions: disk(linux,ext4,/mnt/a)",
            "in-/exclusions (inclusions tokens): [ nic(linux,eth0) ]",
            "in-/exclusions (exclusions tokens): [ disk(linux,ext4,/mnt/a) ]",
            "in-/exclusions (applied filter):  filterRules: { inclusions: { disk: [  ], nic: [ eth0 ] }, "
            "exclusions: { disk: [ ( ext4, /mnt/a ) ], nic: [  ] }, cache: {  } }",
            "in-/exclusions (updated cache):  { nic|eth0: false }"}));
}

// A collector whose pass waits inside (with the model's mutex held) until the test lets it go on.
class BlockingCollector : public hostmetricstest::TestCollector {
public:
    using TestCollector::TestCollector;

    // The flag is the wait's predicate, so a pass that got inside before this call is not missed.
    void waitUntilInside() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_inside; });
    }
    // The flag is not reset, so later passes go straight through.
    void release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

protected:
    // Reports its arrival first, then blocks. The wait gives up m_lock, which lets release() take
    // it, while the model's own mutex stays held by the pass.
    bool readLoadAverage(unsigned long& oneMinute) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_inside = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        oneMinute = 0;
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_inside = false;
    bool m_released = false;
};

TEST_F(HostMetricsFilterRulesTest, AnUpdateGivesUpWhileAPassRunsTooLong) {
    testsupport::HostFixture host;
    host.writeStandardHost();
    util::HostMetrics::Services s = services(host.root());
    // 20 ms, so that the update gives up soon; it must be set before the collector is built from
    // these services.
    s.ruleUpdateWaitMicros = 20000;
    BlockingCollector model(s);
    ASSERT_TRUE(model.updateFilterRules("", "nic(linux,eth0)"));

    std::thread pass([&] { model.collect(); });
    // Without this the update could take the mutex before the pass does, and succeed.
    model.waitUntilInside();
    std::vector<configtest::Entry> entries;
    // Starts as true, so that false can come only from the update.
    bool result = true;
    entries = capture([&] { result = model.updateFilterRules("", ""); });
    // Must come before join(), since the pass ends only once it is released.
    model.release();
    pass.join();

    EXPECT_FALSE(result);
    EXPECT_EQ(textsAt(entries, "warning"),
              (std::vector<std::string>{
                  "Unable to acquire mutex for updating inclusion/exclusion rules - collecting "
                  "host metrics taking long or hanging?"}));
    // The old rules stayed in force for the pass and after it.
    EXPECT_EQ(model.findInterface("eth0"), nullptr);
    EXPECT_TRUE(model.isNicExcluded("eth0"));
    // The same update succeeds once the pass is over, which ties the refusal to the held mutex.
    EXPECT_TRUE(model.updateFilterRules("", ""));
    EXPECT_FALSE(model.isNicExcluded("eth0"));
}

TEST_F(HostMetricsFilterRulesTest, UpdatesAndPassesRunSideBySide) {
    testsupport::HostFixture host;
    host.writeStandardHost();
    hostmetricstest::TestCollector model(services(host.root()));
    // Set before the thread starts, so that even a pass that precedes the first update leaves out
    // exactly one of the two.
    ASSERT_TRUE(model.updateFilterRules("", "nic(linux,eth0)"));
    std::atomic<bool> stop{false};
    std::thread updater([&] {
        for (int i = 0; !stop.load(); ++i) {
            // The result is ignored: an update that gives up keeps the old rules, which still
            // exclude one of the two.
            model.updateFilterRules("", i % 2 == 0 ? "nic(linux,eth0)" : "disk(linux,*,/boot)");
        }
    });
    for (int i = 0; i < 30; ++i) {
        model.collect();
        // Within one pass the rules never change: exactly one of the two is left out.
        const bool nicExcluded = model.findInterface("eth0") == nullptr;
        const bool diskExcluded = model.findDisk("/boot") == nullptr;
        // Fails both when the two are left out together and when neither is, the signs of a pass
        // that mixed two rule sets.
        EXPECT_NE(nicExcluded, diskExcluded);
    }
    stop = true;
    updater.join();
}

}  // namespace
