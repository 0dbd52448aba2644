/*
 * Runs the CPU clock check, the frequency file reader, the TSC timer selection and the sysfs
 * reader on small proc and sys trees written to a temporary directory. The root of that tree is
 * handed to the code under test, which makes the results independent of the machine; only the real
 * machine test and the calibration test use the actual hardware. Results of the clock check land
 * in members of the test fixture. Tests that expect the listed maximum frequency turn calibration
 * off first, and the teardown turns it on again.
 */
#include "util/CpuClockCheck.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/StringList.h"
#include "util/SysfsReader.h"
#include "util/TimeProvider.h"
#include "util/TscCalibration.h"

namespace {

using util::Log;
using util::TimeProvider;

// One processor block of /proc/cpuinfo.
std::string block(int index, const char* mhz, bool invariant) {
    // The text stops after the flags line, without the blank line that ends a processor in
    // cpuinfo. Callers append "\n" where the block is to count as complete. Plain "tsc" is listed
    // in both forms; only constant_tsc and nonstop_tsc depend on the argument.
    std::string text = "processor\t: " + std::to_string(index) +
                       "\nvendor_id\t: SomeVendor\ncpu MHz\t\t: " + mhz + "\nflags\t\t: fpu vme tsc msr" +
                       (invariant ? " constant_tsc rep_good nonstop_tsc" : "") + " cpuid\n";
    return text;
}

class Fixture {
public:
    void write(const std::string& relative, const std::string& content) {
        const std::string path = m_dir.file(relative);
        // A failed assertion leaves only this helper: the calling test is marked as failed but
        // runs on without the file.
        ASSERT_TRUE(testsupport::writeFileMakingDirs(path, content));
    }
    // Both limits are text in kHz, as in the kernel's cpufreq files: "3500000" is read back as
    // 3500 MHz.
    void cpufreq(int index, const char* minimumKhz, const char* maximumKhz) {
        const std::string base = "sys/devices/system/cpu/cpu" + std::to_string(index) + "/cpufreq/";
        write(base + "cpuinfo_min_freq", minimumKhz);
        write(base + "cpuinfo_max_freq", maximumKhz);
    }
    const char* root() const { return m_dir.path().c_str(); }

private:
    testsupport::TempDir m_dir;
};

class CpuClockCheckTest : public testsupport::LogFixture {
protected:
    CpuClockCheckTest() : LogFixture(Log::kInfo) {}
    void TearDown() override {
        LogFixture::TearDown();
        // The switch outlasts the test object, so without this line the tests that follow in the
        // same process would run without calibration.
        util::setTscCalibrationEnabled(true);
    }

    // The five members are output arguments and hold the results after the call; the returned
    // value is only the status.
    int32_t check(const Fixture& fixture) {
        return util::CpuClockCheck(m_log, m_pool, m_current, m_minimum, m_maximum, m_hasTsc, m_invariant,
                                   fixture.root());
    }

    // -1 is a value no test expects, so a result that was not written shows up.
    float m_current = -1, m_minimum = -1, m_maximum = -1;
    bool m_hasTsc = false, m_invariant = false;
};

// Invariant processors are compared by maximum frequency, the others by current MHz. In the second
// row 2096.018 and 1200.5 therefore pass, as both maxima are 3500, while the same clocks without
// the invariant flags are a mismatch. On success the values are those of the last completed block
// (1200.5 there); on a mismatch those of the first block stay, such as 3500 where cpu1 has 3000.
TEST_F(CpuClockCheckTest, ProcessorTables) {
    struct Case {
        const char* name;
        std::string cpuinfo;
        bool cpufreq;  // limits 800/3500 MHz for cpu0, 800/<cpu1Max> for cpu1
        const char* cpu1MaxKhz;
        int32_t status;
        float current, minimum, maximum;
        bool hasTsc, invariant;
    } cases[] = {
        {"one processor", block(0, "2096.018", true) + "\n", true, "3500000", 0, 2096.018f, 800, 3500, true,
         true},
        {"two invariant processors compare by maximum",
         block(0, "2096.018", true) + "\n" + block(1, "1200.5", true) + "\n", true, "3500000", 0, 1200.5f,
         800, 3500, true, true},
        {"two invariant processors with different maxima",
         block(0, "2096.018", true) + "\n" + block(1, "2096.018", true) + "\n", true, "3000000",
         util::kCpuClockMismatch, 2096.018f, 800, 3500, true, true},
        {"variant processors compare by current MHz",
         block(0, "2096.018", false) + "\n" + block(1, "1200.5", false) + "\n", true, "3500000",
         util::kCpuClockMismatch, 2096.018f, 800, 3500, true, false},
        {"variant processors with equal current MHz",
         block(0, "2000", false) + "\n" + block(1, "2000", false) + "\n", true, "3000000", 0, 2000, 800, 3000,
         true, false},
        {"missing cpufreq files", block(0, "2096.018", true) + "\n", false, "", 0, 2096.018f, 0, 0, true,
         true},
        {"a last block without a blank line does not count",
         block(0, "2000", true) + "\n" + block(1, "900", false), true, "3500000", 0, 2000, 800, 3500, true,
         true},
        {"no completed block", block(0, "2000", true), true, "3500000", 0, 0, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new tree, so cpufreq files of an earlier row cannot stand in where a row
        // expects them to be missing.
        Fixture fixture;
        fixture.write("proc/cpuinfo", c.cpuinfo);
        if (c.cpufreq) {
            fixture.cpufreq(0, "800000", "3500000");
            fixture.cpufreq(1, "800000", c.cpu1MaxKhz);
        }
        // The output members are shared by the rows and keep the earlier results. The last row
        // thus also shows that the check clears them: the row before left 2000, 800 and 3500, and
        // zeros are expected.
        EXPECT_EQ(c.status, check(fixture));
        EXPECT_FLOAT_EQ(c.current, m_current);
        EXPECT_FLOAT_EQ(c.minimum, m_minimum);
        EXPECT_FLOAT_EQ(c.maximum, m_maximum);
        EXPECT_EQ(c.hasTsc, m_hasTsc);
        EXPECT_EQ(c.invariant, m_invariant);
    }
}

// With no cpufreq files the limits come from speed-min and speed-max, which are in kHz as well:
// 1000000 becomes 1000 MHz.
TEST_F(CpuClockCheckTest, ProcSpeedFilesWhenCpufreqIsMissing) {
    Fixture fixture;
    fixture.write("proc/cpuinfo", block(0, "2000", true) + "\n");
    fixture.write("proc/sys/cpu/0/speed-min", "1000000\n");
    fixture.write("proc/sys/cpu/0/speed-max", "2400000\n");
    EXPECT_EQ(0, check(fixture));
    EXPECT_FLOAT_EQ(1000, m_minimum);
    EXPECT_FLOAT_EQ(2400, m_maximum);
}

TEST_F(CpuClockCheckTest, MissingCpuinfoReturnsTheOpenStatus) {
    Fixture fixture;
    // The tree is empty, so opening cpuinfo fails, and the APR status of that comes back unchanged
    // instead of a mismatch.
    EXPECT_EQ(APR_ENOENT, check(fixture));
}

// This machine's own description: read through, and the TSC flag as the kernel lists it.
TEST_F(CpuClockCheckTest, RealMachine) {
    const int32_t status =
        util::CpuClockCheck(nullptr, m_pool, m_current, m_minimum, m_maximum, m_hasTsc, m_invariant);
    // Processors with differing clocks are a valid machine, so a mismatch passes too; the flags
    // are then not compared.
    EXPECT_TRUE(status == 0 || status == util::kCpuClockMismatch) << status;
    const std::string cpuinfo = testsupport::readFile("/proc/cpuinfo");
    // Some architectures have no "flags" line in cpuinfo, and there is nothing to compare with on
    // those.
    if (status == 0 && cpuinfo.find("\nflags") != std::string::npos) {
        // The leading space keeps the search from matching the end of "constant_tsc".
        EXPECT_EQ(cpuinfo.find(" tsc") != std::string::npos, m_hasTsc);
        EXPECT_EQ(cpuinfo.find(" constant_tsc") != std::string::npos &&
                      cpuinfo.find(" nonstop_tsc") != std::string::npos,
                  m_invariant);
    }
}

TEST_F(CpuClockCheckTest, FrequencyFile) {
    Fixture fixture;
    fixture.write("f/3", "2400000\n");
    fixture.write("f/4", "bogus\n");
    float mhz = -1;
    // The index takes the place of %i in the path, so this reads f/3 below the root.
    EXPECT_EQ(0, util::readCpuFrequencyFile(m_log, m_pool, "/f/%i", 3, mhz, fixture.root()));
    EXPECT_FLOAT_EQ(2400, mhz);
    testing::internal::CaptureStderr();
    // Content that is no number is only logged and the status stays 0, so a zero status does not
    // prove that a frequency was read. A missing file, as below, does return an error.
    EXPECT_EQ(0, util::readCpuFrequencyFile(m_log, m_pool, "/f/%i", 4, mhz, fixture.root()));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Failed reading CPU frequency from sysfs/procfs"));
    EXPECT_EQ(APR_ENOENT, util::readCpuFrequencyFile(m_log, m_pool, "/f/%i", 5, mhz, fixture.root()));
}

// The TSC check on fixture machines; without calibration the maximum frequency is taken.
TEST_F(CpuClockCheckTest, TscSelection) {
    util::setTscCalibrationEnabled(false);
    struct Case {
        const char* name;
        bool invariant;
        bool cpufreq;
        const char* clocksources;  // null: file missing
        bool accepted;
        // Looked for in the log because it names the step that decided; the result alone would not
        // tell the three refusals apart.
        const char* message;
    } cases[] = {
        {"tsc listed", true, true, "tsc hpet acpi_pm\n", true,
         "OS supported clocksources: [ tsc, hpet, acpi_pm ]"},
        {"clock sources unknown", true, true, nullptr, true, "Use maximum CPU frequency of 3500.000MHz"},
        {"tsc not listed", true, true, "kvm-clock\n", false,
         "TSC is not usable (not listed in available_clocksources = [ kvm-clock ])"},
        {"not invariant", false, true, "tsc\n", false, "TSC is not available or not constant."},
        {"no maximum frequency", true, false, "tsc\n", false, "OS using clocksource: tsc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.write("proc/cpuinfo", block(0, "2096.018", c.invariant) + "\n");
        if (c.cpufreq) {
            fixture.cpufreq(0, "800000", "3500000");
        }
        if (c.clocksources != nullptr) {
            fixture.write("sys/devices/system/clocksource/clocksource0/available_clocksource",
                          c.clocksources);
        }
        // Written for every row, since the last one expects the current clock source in the log.
        fixture.write("sys/devices/system/clocksource/clocksource0/current_clocksource", "tsc\n");
        TimeProvider provider(m_log, m_pool);
        // The tree is declared before the provider and is therefore removed after it.
        provider.setRoot(fixture.root());
        // Googletest allows one stderr capture at a time, so each has to be fetched before the
        // next one starts.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.accepted, provider.selectTscTimer());
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, output.find(c.message)) << output;
        if (c.accepted) {
            EXPECT_EQ(TimeProvider::kHardwareTimer, provider.getTimer());
            // The 3500000 kHz of cpuinfo_max_freq are 3500 MHz, hence 3500000000 ticks per second.
            EXPECT_EQ(3500000000LL, provider.getFrequency());
        } else {
            // A refusal leaves no timer selected; falling back to the standard timer is the work
            // of initialize().
            EXPECT_EQ(0, provider.getTimer());
        }
    }
}

// "cpu" on a machine whose kernel does not offer the TSC as a clock source falls back with the warning.
TEST_F(CpuClockCheckTest, CpuMaskOnAMachineWithoutTscClockSource) {
    util::setTscCalibrationEnabled(false);
    Fixture fixture;
    fixture.write("proc/cpuinfo", block(0, "2096.018", true) + "\n" + block(1, "2096.018", true) + "\n");
    fixture.cpufreq(0, "800000", "3500000");
    fixture.cpufreq(1, "800000", "3500000");
    fixture.write("sys/devices/system/clocksource/clocksource0/available_clocksource", "kvm-clock\n");
    TimeProvider provider(m_log, m_pool);
    provider.setRoot(fixture.root());
    testing::internal::CaptureStderr();
    // False says that the requested timer could not be had, yet the provider ends up with the
    // standard timer selected.
    EXPECT_FALSE(provider.initialize(TimeProvider::kHardwareTimer, -1));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(TimeProvider::kStandardTimer, provider.getTimer());
    EXPECT_NE(std::string::npos,
              output.find("No working high-resolution timer found - using Standard timer"));
}

TEST_F(CpuClockCheckTest, CalibrationMeasuresARunningCounter) {
    float mhz = 0;
    testing::internal::CaptureStderr();
    // The samples last 20000 microseconds each, logged as 0.020s. The frequency depends on the
    // machine, so it is only checked to be positive.
    ASSERT_TRUE(util::TscCalibration::calibrate(nullptr, m_log, mhz, 20000));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_GT(mhz, 0);
    EXPECT_NE(std::string::npos, output.find("Final calibrated TSC clock source frequency is")) << output;
    EXPECT_NE(std::string::npos, output.find("Used 3 TSC clock source calibration samples a 0.020s"))
        << output;
}

TEST_F(CpuClockCheckTest, SysfsReader) {
    Fixture fixture;
    // Only the outer white space is trimmed from a value; the tab and the line breaks between the
    // words stay.
    fixture.write("sys/a/list", " one\ttwo\n\nthree \r\n");
    fixture.write("sys/a/empty", "  \n");
    util::String value;
    EXPECT_TRUE(util::SysfsReader::readValue(value, "a/list", nullptr, false, fixture.root()));
    EXPECT_STREQ("one\ttwo\n\nthree", value.c_str());
    // A file with nothing but white space counts as having no value, the same as a missing one.
    EXPECT_FALSE(util::SysfsReader::readValue(value, "a/empty", nullptr, false, fixture.root()));
    EXPECT_FALSE(util::SysfsReader::readValue(value, "a/missing", nullptr, false, fixture.root()));

    // The "read:" lines checked below are expected at debug level.
    m_log->setConsoleLevel(Log::kDebug);
    util::StringList list;
    // An entry from before the read must not survive: the logged list has only the three words of
    // the file.
    list.add("stale");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(util::SysfsReader::readList(list, "a/list", &util::SysfsReader::splitWhitespace, m_log, true,
                                            fixture.root()));
    EXPECT_FALSE(util::SysfsReader::readList(list, "a/missing", &util::SysfsReader::splitWhitespace, m_log,
                                             true, fixture.root()));
    const std::string output = testing::internal::GetCapturedStderr();
    // The failed second read has also cleared the three entries of the first.
    EXPECT_TRUE(list.isEmpty());
    // The logged path starts at /sys and leaves out the root of the tree.
    EXPECT_NE(std::string::npos, output.find("read: /sys/a/list='[ one, two, three ]'")) << output;
    EXPECT_NE(std::string::npos, output.find("read: failed to read data from /sys/a/missing")) << output;
    EXPECT_TRUE(util::SysfsReader::readList(list, "a/list", &util::SysfsReader::splitWhitespace, nullptr,
                                            false, fixture.root()));
    EXPECT_EQ(3, list.size());
}

}  // namespace
