/*
 * Checks a set of named debug switches kept as bits of one 64-bit value that free functions share.
 * Settings text reaches the bits through directive registration, parsing and an apply step, while
 * single flags are set directly by name; both routes are judged by the resulting value. Beside the
 * current value there is a second one that restore returns to, written by apply and by reset. This
 * state outlives a test, so it is reset before and after each one, and the expectations start from
 * 0x900.
 */
#include "technology/ws/WebserverDebugFlagsSpec.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/ConfigFile.h"
#include "agent/ConfigTestSupport.h"
#include "util/Log.h"

namespace ws = technology::ws;

namespace {

class WebserverDebugFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { ws::resetWebserverDebugFlags(); }
    void TearDown() override { ws::resetWebserverDebugFlags(); }

    // Applies the flags of settings text.
    std::vector<configtest::Entry> apply(const std::string& text) {
        // Registration makes the flag names known directives of this file, so it comes before the
        // parse. Only the apply step runs inside capture.
        ws::registerWebserverDebugFlagDirectives(m_file);
        m_file.parse(text.data(), static_cast<int64_t>(text.size()), "qvwsagent.ini", nullptr);
        return configtest::capture(
            [&] { ws::applyWebserverDebugFlags(m_log.get(), m_file.getRootSection()); });
    }

    agent::ConfigFile m_file;
    std::unique_ptr<util::Log> m_log = configtest::makeLog();
};

TEST_F(WebserverDebugFlagsTest, EveryNameHasItsOwnBit) {
    // Rows stand in the order in which getSpecs returns the flags, because the loop below pairs
    // them by index. The numbers are bit positions: they run from 0 to 36 and leave out 17, which
    // gives 36 rows.
    const std::vector<std::pair<std::string, int>> expected = {
        {"debuginjection", 0},
        {"debugrequests", 1},
        {"debugreportprotocol", 2},
        {"debugskippedevents", 3},
        {"debugdisableiis7requestpropagation", 4},
        {"debugmodule", 5},
        {"debughttpfilterwrapper", 6},
        {"debugmethodenterplusexitevents", 7},
        {"debugenablesubagentderegistration", 8},
        {"debugautosensor", 9},
        {"debugoverrideautosensorrate", 10},
        {"debugsuppresscrashdump", 11},
        {"debugtraffic", 12},
        {"debugdisableiisinjectionspeedup", 13},
        {"debugapacheagentshoulduseworkerthreads", 14},
        {"debugsuppressopcodemanipulation", 15},
        {"debugrequestparameters", 16},
        {"debuguemmobilestatus60", 18},
        {"debugbucketbrigade", 19},
        {"debugfiltertimings", 20},
        {"debugsuppresswebrequestheadermodification", 21},
        {"debugtimeprovideronsubagent", 22},
        {"debugiissuppresspecialrequestresponseflush", 23},
        {"debugiisexperimental1", 24},
        {"debugiisexperimental2", 25},
        {"debugiisexperimental3", 26},
        {"debugiisexperimental4", 27},
        {"debugiisexperimental5", 28},
        {"debugiisexperimental6", 29},
        {"debugiisexperimental7", 30},
        {"debugiisexperimental8", 31},
        {"debugiisexperimental9", 32},
        {"debugsuppressinjectionresponseheader", 33},
        {"debugiisforcecachedsetresponseheader", 34},
        {"debugdisablenginxurlencodeuripath", 35},
        {"debugdisablejsagentcorsdownload", 36},
    };
    const util::ArrayList<ws::WebserverDebugFlagsSpec> specs = ws::WebserverDebugFlagsSpec::getSpecs();
    // A fatal check, since a longer list would index past the end of the table. A new flag needs
    // both a row and a higher count.
    ASSERT_EQ(36, specs.size());
    uint64_t all = 0;
    for (int i = 0; i < specs.size(); ++i) {
        const auto& spec = specs[i];
        EXPECT_EQ(expected[static_cast<size_t>(i)].first, spec.m_name);
        // The shifted one must be 64 bits wide: positions 32 and up do not fit a plain int.
        EXPECT_EQ(uint64_t{1} << expected[static_cast<size_t>(i)].second, spec.m_mask) << spec.m_name;
        EXPECT_FALSE(spec.m_inverted);
        EXPECT_EQ(0u, all & spec.m_mask) << spec.m_name;
        all |= spec.m_mask;

        // Each pass relies on the reset at the end of the previous one. For bit 0 the value goes
        // 0x900, 0x901, 0x900; for bit 8, which is already on, it goes 0x900, 0x900, 0x800.
        ASSERT_EQ(0x900u, ws::getWebserverDebugFlags());
        ws::setWebserverDebugFlag(spec.m_name, "true");
        EXPECT_EQ(0x900u | spec.m_mask, ws::getWebserverDebugFlags()) << spec.m_name;
        ws::setWebserverDebugFlag(spec.m_name, "false");
        EXPECT_EQ(0x900u & ~spec.m_mask, ws::getWebserverDebugFlags()) << spec.m_name;
        ws::resetWebserverDebugFlags();
        EXPECT_TRUE(ws::isWebserverDebugFlag(spec.m_name));
    }
    EXPECT_EQ(0u, all & (uint64_t{1} << 17));
}

// 0x900 is 0x100 plus 0x800, so bits 8 and 11 are on by default: debugenablesubagentderegistration
// and debugsuppresscrashdump.
TEST_F(WebserverDebugFlagsTest, InitialValue) {
    EXPECT_EQ(0x900u, ws::getWebserverDebugFlags());
    EXPECT_TRUE(ws::isWebserverDebugFlagSet(uint64_t{1} << 8));
    EXPECT_TRUE(ws::isWebserverDebugFlagSet(uint64_t{1} << 11));
}

TEST_F(WebserverDebugFlagsTest, SetByNameAndValue) {
    // The name matches without regard to case and with the suffix Native, the value without regard
    // to case. Bit 12 is 0x1000, so 0x900 becomes 0x1900, and clearing bit 11 next leaves 0x1100.
    ws::setWebserverDebugFlag("debugTrafficNative", "TRUE");
    EXPECT_EQ(0x900u | (1u << 12), ws::getWebserverDebugFlags());
    ws::setWebserverDebugFlag("DEBUGSUPPRESSCRASHDUMP", "yes");  // anything but true clears
    EXPECT_EQ(0x100u | (1u << 12), ws::getWebserverDebugFlags());
    // An unknown name, a null name and a null value are all ignored without a crash, so the value
    // stays 0x1100.
    ws::setWebserverDebugFlag("debugNoSuchFlag", "true");
    ws::setWebserverDebugFlag(nullptr, "true");
    ws::setWebserverDebugFlag("debuginjection", nullptr);
    EXPECT_EQ(0x100u | (1u << 12), ws::getWebserverDebugFlags());
}

TEST_F(WebserverDebugFlagsTest, NameRecognition) {
    struct Case {
        const char* name;
        bool expected;
    };
    // The debug prefix is required, and Native is accepted as a suffix where java is not. Null and
    // empty names are simply not flags.
    for (const Case& c :
         {Case{"debugtraffic", true}, Case{"debugTrafficNative", true}, Case{"DEBUGMODULE", true},
          Case{"traffic", false}, Case{"trafficNative", false}, Case{"debugnosuchflag", false},
          Case{"debugtrafficjava", false}, Case{"", false}, Case{nullptr, false}}) {
        EXPECT_EQ(c.expected, ws::isWebserverDebugFlag(c.name)) << (c.name ? c.name : "(null)");
    }
}

TEST_F(WebserverDebugFlagsTest, ApplyRestoreReset) {
    // Starting from 0x900, bit 12 goes on and bit 11 goes off, giving 0x1100. The value maybe is
    // no boolean, so debugmodule keeps its current state, which is off, and is still logged as
    // false.
    const auto entries = apply("debugtraffic=true\ndebugsuppresscrashdump=false\ndebugmodule=maybe\n");
    const uint64_t applied = 0x100u | (1u << 12);
    EXPECT_EQ(applied, ws::getWebserverDebugFlags());
    EXPECT_EQ((std::vector<std::string>{"setting webserver debug flag 'debugmodule' to false",
                                        "setting webserver debug flag 'debugsuppresscrashdump' to false",
                                        "setting webserver debug flag 'debugtraffic' to true"}),
              configtest::textsAt(entries, "debug"));

    // Direct changes move only the current value: 0x1100 becomes 0x1101, then 0x101. Restore
    // brings back what apply left, not the default.
    ws::setWebserverDebugFlag("debuginjection", "true");
    ws::setWebserverDebugFlag("debugtraffic", "false");
    EXPECT_EQ(0x101u, ws::getWebserverDebugFlags());
    ws::restoreWebserverDebugFlags();
    EXPECT_EQ(applied, ws::getWebserverDebugFlags());

    // Reset also replaces the value that restore returns to; otherwise the last check would see
    // 0x1100 again.
    ws::resetWebserverDebugFlags();
    EXPECT_EQ(0x900u, ws::getWebserverDebugFlags());
    ws::setWebserverDebugFlag("debuginjection", "true");
    ws::restoreWebserverDebugFlags();
    EXPECT_EQ(0x900u, ws::getWebserverDebugFlags());
}

// Uses a flag that is on by default, which tells keeping the bit apart from treating unreadable
// text as false: the latter would give 0x800.
TEST_F(WebserverDebugFlagsTest, UnreadableValueKeepsTheBit) {
    apply("debugenablesubagentderegistration=perhaps\n");
    EXPECT_EQ(0x900u, ws::getWebserverDebugFlags());
}

TEST_F(WebserverDebugFlagsTest, NullSectionChangesNothing) {
    // The value is 0x901 when apply runs. Ending at 0x900 after restore shows that apply without a
    // section did not record the current value as the one to return to.
    ws::setWebserverDebugFlag("debuginjection", "true");
    ws::applyWebserverDebugFlags(nullptr, nullptr);
    ws::restoreWebserverDebugFlags();
    EXPECT_EQ(0x900u, ws::getWebserverDebugFlags());
}

TEST_F(WebserverDebugFlagsTest, RegistersNestedDirectives) {
    ws::registerWebserverDebugFlagDirectives(m_file);
    for (const auto& spec : ws::WebserverDebugFlagsSpec::getSpecs()) {
        EXPECT_TRUE(m_file.isKnownDirective(spec.m_name)) << spec.m_name;
    }
}

}  // namespace
