/*
 * Checks how JVMTI error codes become exception texts and log lines, how system properties are
 * read, and how a bytecode location is mapped to a source line. The fake environment stands in for
 * the VM: it supplies names and properties, fails chosen functions on request, and counts calls
 * and live allocations, so the tests can also prove that JVMTI memory was given back. JvmtiContext
 * adds state to the plain functions, namely the message ids already logged and the VM vendor once
 * read, and both are tested with threads that race for them. Line lookup needs no environment and
 * is tested from a table of cases.
 */
#include "technology/java/jvmti/JvmtiError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeJvmti.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiContext.h"
#include "util/Log.h"
#include "util/String.h"

using technology::java::jvmti::findLineNumber;
using technology::java::jvmti::getJvmtiErrorName;
using technology::java::jvmti::getSystemPropertyJvmti;
using technology::java::jvmti::JvmtiContext;
using technology::java::jvmti::JvmtiError;
using technology::java::jvmti::logJvmtiError;

namespace {

using testsupport::occurrences;

// GoogleTest builds a new fixture for each test, so the fake's call and allocation counts start
// afresh and can be compared with absolute numbers.
class JvmtiErrorTest : public testsupport::LogFixture {
protected:
    JvmtiErrorTest() : LogFixture(util::Log::kNone) {}

    // Returns what the call writes to the console at that level. Work the call starts on other
    // threads has to end before it returns, or its lines may be missed.
    std::string console(int32_t level, const std::function<void()>& call) {
        return testsupport::consoleOutput(*m_log, level, call);
    }

    testsupport::FakeJvmti m_fake;
};

// An error code and the text expected for it, both in parentheses in the exception message and
// alone from getJvmtiErrorName.
struct NamedCode {
    jint code;
    const char* name;
};

// Every JVMTI error code with the name the agent gives it: the two it words itself, the rest as the VM
// names them.
const NamedCode kNamedCodes[] = {
    {JVMTI_ERROR_INVALID_THREAD, "JVMTI_ERROR_INVALID_THREAD"},
    {JVMTI_ERROR_INVALID_THREAD_GROUP, "JVMTI_ERROR_INVALID_THREAD_GROUP"},
    {JVMTI_ERROR_INVALID_PRIORITY, "JVMTI_ERROR_INVALID_PRIORITY"},
    {JVMTI_ERROR_THREAD_NOT_SUSPENDED, "JVMTI_ERROR_THREAD_NOT_SUSPENDED"},
    {JVMTI_ERROR_THREAD_SUSPENDED, "JVMTI_ERROR_THREAD_SUSPENDED"},
    {JVMTI_ERROR_THREAD_NOT_ALIVE, "JVMTI_ERROR_THREAD_NOT_ALIVE"},
    {JVMTI_ERROR_INVALID_OBJECT, "JVMTI_ERROR_INVALID_OBJECT"},
    {JVMTI_ERROR_INVALID_CLASS, "JVMTI_ERROR_INVALID_CLASS"},
    {JVMTI_ERROR_CLASS_NOT_PREPARED, "JVMTI_ERROR_CLASS_NOT_PREPARED"},
    {JVMTI_ERROR_INVALID_METHODID, "JVMTI_ERROR_INVALID_METHODID"},
    {JVMTI_ERROR_INVALID_LOCATION, "JVMTI_ERROR_INVALID_LOCATION"},
    {JVMTI_ERROR_INVALID_FIELDID, "JVMTI_ERROR_INVALID_FIELDID"},
    {JVMTI_ERROR_INVALID_MODULE, "JVMTI_ERROR_INVALID_MODULE"},
    {JVMTI_ERROR_NO_MORE_FRAMES, "JVMTI_ERROR_NO_MORE_FRAMES"},
    {JVMTI_ERROR_OPAQUE_FRAME, "JVMTI_ERROR_OPAQUE_FRAME"},
    {JVMTI_ERROR_TYPE_MISMATCH, "JVMTI_ERROR_TYPE_MISMATCH"},
    {JVMTI_ERROR_INVALID_SLOT, "JVMTI_ERROR_INVALID_SLOT"},
    {JVMTI_ERROR_DUPLICATE, "JVMTI_ERROR_DUPLICATE"},
    {JVMTI_ERROR_NOT_FOUND, "JVMTI_ERROR_NOT_FOUND"},
    {JVMTI_ERROR_INVALID_MONITOR, "JVMTI_ERROR_INVALID_MONITOR"},
    {JVMTI_ERROR_NOT_MONITOR_OWNER, "JVMTI_ERROR_NOT_MONITOR_OWNER"},
    {JVMTI_ERROR_INTERRUPT, "JVMTI_ERROR_INTERRUPT"},
    {JVMTI_ERROR_INVALID_CLASS_FORMAT, "JVMTI_ERROR_INVALID_CLASS_FORMAT"},
    {JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION, "JVMTI_ERROR_CIRCULAR_CLASS_DEFINITION"},
    {JVMTI_ERROR_FAILS_VERIFICATION, "JVMTI_ERROR_FAILS_VERIFICATION"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED, "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_ADDED"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED,
     "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED"},
    {JVMTI_ERROR_INVALID_TYPESTATE, "JVMTI_ERROR_INVALID_TYPESTATE"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED,
     "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED,
     "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_DELETED"},
    {JVMTI_ERROR_UNSUPPORTED_VERSION, "JVMTI_ERROR_UNSUPPORTED_VERSION"},
    {JVMTI_ERROR_NAMES_DONT_MATCH, "JVMTI_ERROR_NAMES_DONT_MATCH"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED,
     "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED,
     "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED"},
    {JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED,
     "JVMTI_ERROR_UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED"},
    {JVMTI_ERROR_UNMODIFIABLE_CLASS, "JVMTI_ERROR_UNMODIFIABLE_CLASS"},
    {JVMTI_ERROR_UNMODIFIABLE_MODULE, "JVMTI_ERROR_UNMODIFIABLE_MODULE"},
    {JVMTI_ERROR_NOT_AVAILABLE, "The functionality is not available in this virtual machine."},
    {JVMTI_ERROR_MUST_POSSESS_CAPABILITY, "The capability being used is false in this environment."},
    {JVMTI_ERROR_NULL_POINTER, "JVMTI_ERROR_NULL_POINTER"},
    {JVMTI_ERROR_ABSENT_INFORMATION, "JVMTI_ERROR_ABSENT_INFORMATION"},
    {JVMTI_ERROR_INVALID_EVENT_TYPE, "JVMTI_ERROR_INVALID_EVENT_TYPE"},
    {JVMTI_ERROR_ILLEGAL_ARGUMENT, "JVMTI_ERROR_ILLEGAL_ARGUMENT"},
    {JVMTI_ERROR_NATIVE_METHOD, "JVMTI_ERROR_NATIVE_METHOD"},
    {JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED, "JVMTI_ERROR_CLASS_LOADER_UNSUPPORTED"},
    {JVMTI_ERROR_OUT_OF_MEMORY, "JVMTI_ERROR_OUT_OF_MEMORY"},
    {JVMTI_ERROR_ACCESS_DENIED, "JVMTI_ERROR_ACCESS_DENIED"},
    {JVMTI_ERROR_WRONG_PHASE, "JVMTI_ERROR_WRONG_PHASE"},
    {JVMTI_ERROR_INTERNAL, "JVMTI_ERROR_INTERNAL"},
    {JVMTI_ERROR_UNATTACHED_THREAD, "JVMTI_ERROR_UNATTACHED_THREAD"},
    {JVMTI_ERROR_INVALID_ENVIRONMENT, "JVMTI_ERROR_INVALID_ENVIRONMENT"},
};

// For each code, the exception and the separate name lookup must agree. An example is "Could not
// get StackTrace (JVMTI_ERROR_INVALID_THREAD)" for JVMTI_ERROR_INVALID_THREAD.
TEST_F(JvmtiErrorTest, EveryErrorCarriesItsNameAndLeavesNoVmMemoryBehind) {
    for (const NamedCode& entry : kNamedCodes) {
        SCOPED_TRACE(entry.code);
        const JvmtiError error(m_fake.env(), entry.code, "Could not get StackTrace");
        EXPECT_EQ(std::string("Could not get StackTrace (") + entry.name + ")", error.what());
        EXPECT_EQ(entry.code, error.getErrorCode());
        EXPECT_EQ(m_fake.env(), error.getJvmtiEnv());
        std::unique_ptr<util::String> name = getJvmtiErrorName(m_fake.env(), entry.code);
        ASSERT_NE(nullptr, name);
        EXPECT_STREQ(entry.name, name->c_str());
    }
    // GetErrorName hands out memory that the caller must return with Deallocate; a count above
    // zero means a name was kept, and a bad deallocation means a wrong pointer was returned.
    EXPECT_EQ(0u, m_fake.liveAllocations());
    EXPECT_EQ(0, m_fake.badDeallocations());
    // Each entry is looked up twice, once for the exception and once by getJvmtiErrorName, except
    // the two codes the agent words itself. With 51 entries that makes 2 * (51 - 2) = 98 calls.
    EXPECT_EQ(2 * (static_cast<int>(std::size(kNamedCodes)) - 2), m_fake.calls("GetErrorName"))
        << "98 and 99 are named without asking the VM";
}

// The number takes the place of the name whenever there is none: for a code the VM does not know,
// without an environment, or when GetErrorName itself fails. Building the error must not fail in
// these cases, because it happens while another failure is being reported.
TEST_F(JvmtiErrorTest, AnErrorWithoutNameCarriesItsCode) {
    EXPECT_STREQ("Getting thread information failed (7)",
                 JvmtiError(m_fake.env(), 7, "Getting thread information failed").what());
    EXPECT_EQ(nullptr, getJvmtiErrorName(m_fake.env(), 7));
    EXPECT_STREQ("Out of range (-3)", JvmtiError(m_fake.env(), -3, "Out of range").what());
    EXPECT_EQ(nullptr, getJvmtiErrorName(m_fake.env(), 4711));
    // 15 is a valid JVMTI code, so the number appears here only because there is no environment to
    // ask.
    EXPECT_STREQ("No environment (15)", JvmtiError(nullptr, 15, "No environment").what());
    EXPECT_EQ(nullptr, getJvmtiErrorName(nullptr, 15));
    m_fake.fail("GetErrorName", JVMTI_ERROR_WRONG_PHASE);
    EXPECT_STREQ("Late (15)", JvmtiError(m_fake.env(), 15, "Late").what());
    // The wording for 99 needs no call to the VM, so it survives the failing GetErrorName.
    EXPECT_STREQ("Late (The capability being used is false in this environment.)",
                 JvmtiError(m_fake.env(), 99, "Late").what());
    // A text longer than the message holds is cut, never overrun.
    const std::string longText(5000, 'x');
    const JvmtiError cut(m_fake.env(), 15, longText.c_str());
    // One place of the capacity is taken by the terminating zero.
    EXPECT_EQ(util::ExceptionText::kCapacity - 1, std::strlen(cut.what()));
}

// The return value tells whether the code is an error, not whether a line was written: 0 gives
// false, and an error below the log's threshold still gives true. Callers can therefore branch on
// it whatever the log level is.
TEST_F(JvmtiErrorTest, LoggingWritesTheTextWithOrWithoutTheName) {
    std::string text = console(util::Log::kWarning, [&] {
        EXPECT_FALSE(logJvmtiError(m_fake.env(), m_log, util::Log::kWarning, 0, "no error", true));
        EXPECT_TRUE(logJvmtiError(m_fake.env(), m_log, util::Log::kWarning, JVMTI_ERROR_INVALID_THREAD,
                                  "Getting thread local storage failed.", true));
        EXPECT_TRUE(logJvmtiError(m_fake.env(), m_log, util::Log::kWarning, 4711, "Odd code", true));
        EXPECT_TRUE(logJvmtiError(m_fake.env(), m_log, util::Log::kWarning, JVMTI_ERROR_INVALID_THREAD,
                                  "Plain text", false));
        EXPECT_TRUE(logJvmtiError(m_fake.env(), m_log, util::Log::kFine, JVMTI_ERROR_INVALID_THREAD,
                                  "Below the threshold", true));
    });
    EXPECT_EQ(std::string::npos, text.find("no error")) << text;
    // The line break in the searched text proves that nothing follows the name. In the same way
    // "Plain text" followed directly by a line break shows that the last argument, when false,
    // leaves the name out.
    EXPECT_NE(std::string::npos,
              text.find("Getting thread local storage failed. JVMTI_ERROR_INVALID_THREAD\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("Odd code 4711\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Plain text\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("Below the threshold")) << text;
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

// The id decides what counts as a repetition, not the text or the error code: the second message
// of id 1 differs from the first and is still suppressed. A suppressed failure is still answered
// with true.
TEST_F(JvmtiErrorTest, AMessageIdIsLoggedOnlyAtItsFirstFailure) {
    JvmtiContext context(m_pool, m_fake.env());
    const std::string text = console(util::Log::kWarning, [&] {
        // Code 0 must not use up id 1, otherwise the first real failure below would go unlogged.
        EXPECT_FALSE(context.logJvmtiErrorOnce(m_log, util::Log::kWarning, 0, "not a failure", 1, true));
        EXPECT_TRUE(context.logJvmtiErrorOnce(m_log, util::Log::kWarning, JVMTI_ERROR_INVALID_OBJECT,
                                              "first of id 1", 1, true));
        EXPECT_TRUE(context.logJvmtiErrorOnce(m_log, util::Log::kWarning, JVMTI_ERROR_INVALID_OBJECT,
                                              "second of id 1", 1, true));
        EXPECT_TRUE(context.logJvmtiErrorOnce(m_log, util::Log::kWarning, JVMTI_ERROR_INVALID_OBJECT,
                                              "first of id 2", 2, false));
    });
    EXPECT_EQ(1u, occurrences(text, "first of id 1 JVMTI_ERROR_INVALID_OBJECT\n")) << text;
    EXPECT_EQ(0u, occurrences(text, "second of id 1")) << text;
    EXPECT_EQ(0u, occurrences(text, "not a failure")) << text;
    EXPECT_EQ(1u, occurrences(text, "first of id 2\n")) << text;
}

// Eight threads report 50 failures each under one id. All 400 calls must answer true, while one
// line in total reaches the log.
TEST_F(JvmtiErrorTest, ThreadsFailingTogetherLogAMessageIdOnce) {
    JvmtiContext context(m_pool, m_fake.env());
    const std::string text = console(util::Log::kWarning, [&] {
        std::vector<std::thread> threads;
        std::atomic<int> answered{0};
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value because the loop changes it while the threads
            // run. The other captures are references to locals that outlive the joins.
            threads.emplace_back([&, t] {
                const std::string line = "racer " + std::to_string(t);
                for (int i = 0; i < 50; ++i) {
                    if (context.logJvmtiErrorOnce(m_log, util::Log::kWarning, JVMTI_ERROR_INTERNAL,
                                                  line.c_str(), 9, false)) {
                        answered.fetch_add(1);
                    }
                }
            });
        }
        // Joined inside the captured call, so that no thread writes after the capture ends or uses
        // the counter after it is gone.
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(400, answered.load());
    });
    // Which thread wins is open, so the search is for the part common to all lines.
    EXPECT_EQ(1u, occurrences(text, "racer ")) << text;
}

// The caller owns the result and releases it with std::free, not with Deallocate: it is a copy,
// and the VM's own string has already been given back. A missing property and a missing
// environment both give null without an exception.
TEST_F(JvmtiErrorTest, ASystemPropertyIsCopiedOrAbsent) {
    m_fake.setSystemProperty("java.vm.version", "17.0.9+9");
    char* value = getSystemPropertyJvmti(m_fake.env(), "java.vm.version");
    ASSERT_NE(nullptr, value);
    EXPECT_STREQ("17.0.9+9", value);
    std::free(value);
    EXPECT_EQ(nullptr, getSystemPropertyJvmti(m_fake.env(), "no.such.property"));
    EXPECT_EQ(nullptr, getSystemPropertyJvmti(nullptr, "java.vm.version"));
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiErrorTest, AFailedSystemPropertyReadThrowsAndFreesWhatItHad) {
    m_fake.setSystemProperty("java.vm.info", "mixed mode");
    // The last argument limits the failure to one call, so the second half of the test can read
    // the same property and get as far as Deallocate.
    m_fake.fail("GetSystemProperty", JVMTI_ERROR_WRONG_PHASE, 1);
    try {
        getSystemPropertyJvmti(m_fake.env(), "java.vm.info");
        // FAIL records the failure and returns from the test; it is not an exception that the
        // handler below would catch.
        FAIL() << "no exception";
    } catch (const JvmtiError& e) {
        EXPECT_STREQ("Error getting system property. (JVMTI_ERROR_WRONG_PHASE)", e.what());
        EXPECT_EQ(JVMTI_ERROR_WRONG_PHASE, e.getErrorCode());
    }
    // Here the read succeeds and returning the VM's string fails. This throws too, so the caller
    // gets no pointer and has nothing to free.
    m_fake.fail("Deallocate", JVMTI_ERROR_ILLEGAL_ARGUMENT, 1);
    try {
        getSystemPropertyJvmti(m_fake.env(), "java.vm.info");
        FAIL() << "no exception";
    } catch (const JvmtiError& e) {
        EXPECT_STREQ("Couldn't deallocate system property. (JVMTI_ERROR_ILLEGAL_ARGUMENT)", e.what());
    }
}

// All threads must get the same pointer, not just equal text: the context keeps one copy and lends
// it out, so callers must not free it.
TEST_F(JvmtiErrorTest, TheVmVendorIsReadOnceByThreadsThatAskTogether) {
    JvmtiContext context(m_pool, m_fake.env());
    m_fake.setSystemProperty("java.vm.vendor", "Eclipse Adoptium");
    std::vector<std::thread> threads;
    std::vector<const char*> seen(8, nullptr);
    for (size_t t = 0; t < seen.size(); ++t) {
        // Each thread writes only its own element and the vector keeps its size, so no lock is
        // needed; the elements are read after the joins.
        threads.emplace_back([&, t] { seen[t] = context.readVmVendor(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const char* vendor : seen) {
        ASSERT_NE(nullptr, vendor);
        EXPECT_EQ(seen[0], vendor);
        EXPECT_STREQ("Eclipse Adoptium", vendor);
    }
    // A later change of the property goes unnoticed, and the single GetSystemProperty call covers
    // the eight threads and this read together.
    m_fake.setSystemProperty("java.vm.vendor", "Changed Later");
    EXPECT_STREQ("Eclipse Adoptium", context.readVmVendor());
    EXPECT_EQ(1, m_fake.calls("GetSystemProperty"));
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

// Only a vendor that was actually read is kept. Neither a missing property nor a failed read may
// be remembered, or the context would go without a vendor for good.
TEST_F(JvmtiErrorTest, AVendorThatCouldNotBeReadIsAskedForAgain) {
    JvmtiContext context(m_pool, m_fake.env());
    EXPECT_EQ(nullptr, context.readVmVendor()) << "a VM without the property";
    m_fake.setSystemProperty("java.vm.vendor", "BEA Systems, Inc.");
    m_fake.fail("GetSystemProperty", JVMTI_ERROR_OUT_OF_MEMORY, 1);
    try {
        context.readVmVendor();
        FAIL() << "no exception";
    } catch (const JvmtiError& e) {
        EXPECT_STREQ("Error getting System Property java.vendor (JVMTI_ERROR_OUT_OF_MEMORY)", e.what());
    }
    EXPECT_STREQ("BEA Systems, Inc.", context.readVmVendor());
    // One call found no property, one failed and one succeeded.
    EXPECT_EQ(3, m_fake.calls("GetSystemProperty"));
}

// A line table, a location to look up and the line expected for it; -1 stands for no line.
struct LineCase {
    const char* what;
    std::vector<jvmtiLineNumberEntry> table;
    jlocation location;
    jint line;
};

// Among the entries starting at or before the location, the one with the greatest start wins, and
// of two with the same start the later one. In the unsorted table, location 16 leaves the starts
// 9, 0, 14 and 5; 14 is the greatest, so the line is 30.
TEST(FindLineNumberTest, TheLineOfTheLastEntryStartingAtOrBeforeTheLocation) {
    const std::vector<jvmtiLineNumberEntry> sorted = {{0, 10}, {5, 11}, {9, 12}};
    const std::vector<jvmtiLineNumberEntry> unsorted = {{9, 12}, {0, 10}, {14, 30}, {5, 11}, {20, 40}};
    const LineCase cases[] = {
        {"between two entries", sorted, 7, 11},
        {"at an entry", sorted, 9, 12},
        {"after the last entry", sorted, 100, 12},
        {"at the first entry", sorted, 0, 10},
        {"before the first entry", {{3, 20}, {8, 21}}, 1, -1},
        {"unsorted, between", unsorted, 7, 11},
        {"unsorted, at the first listed", unsorted, 9, 12},
        {"unsorted, past an entry listed early", unsorted, 16, 30},
        {"unsorted, after all", unsorted, 500, 40},
        {"unsorted, before all", {{4, 2}, {2, 1}}, 1, -1},
        {"two entries of one start: the later one", {{0, 1}, {6, 7}, {6, 8}}, 6, 8},
        {"a negative location", sorted, -1, -1},
        {"one entry", {{0, 42}}, 1000, 42},
        {"empty", {}, 3, -1},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(c.line, findLineNumber(static_cast<jint>(c.table.size()), c.table.data(), c.location))
            << c.what;
    }
    // A missing table gives -1 even with a positive count, and a negative count gives -1 even with
    // a valid table.
    EXPECT_EQ(-1, findLineNumber(3, nullptr, 7));
    EXPECT_EQ(-1, findLineNumber(-2, sorted.data(), 7));
}

}  // namespace
