// The Java agent's transformation entry against the fake Collector on loopback: new class bytes handed to the
// virtual machine in memory it owns (its allocation function or JVMTI Allocate), the class record with the
// names interned, the classes that stay as they are, the time warnings and the cases that offer nothing.

#include "technology/java/ClassTransformation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "support/ClassFileBuilder.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaClientTestSupport.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"
#include "util/Bin.h"

namespace {

using agent::Client;
using javatest::binText;
using technology::java::ByteCodeParser;
using technology::java::ClassTransformation;
using technology::java::JavaInstrumentorClient;
using technology::java::TransformationResult;
using technology::shared::ClassInfo;
using testsupport::ClassFileBuilder;
using testsupport::TransformAnswer;

// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of it, so the pointer is never deleted here.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr int32_t kLoader = 5;

// The virtual machine's allocation function of JVMPI, with its failure switch.
bool g_allocationFails = false;
// malloc(0) may return null, which a caller could not tell from a failure, so an empty request
// still asks for one byte.
void* allocateForVm(unsigned int size) {
    return g_allocationFails ? nullptr : std::malloc(size == 0 ? 1 : size);
}

// A JVMTI environment whose only function is Allocate (malloc, or a failure).
struct AllocatingJvmti {
    // env points to the table inside the same object, so a copy would still refer to the
    // original's table. The fixture therefore keeps one instance as a member and passes its
    // address.
    AllocatingJvmti() {
        table.Allocate = &allocate;
        table.Deallocate = &deallocate;
        env.functions = &table;
    }
    // On failure *memory is left untouched, so a caller has to go by the returned error and not by
    // the pointer.
    static jvmtiError JNICALL allocate(jvmtiEnv*, jlong size, unsigned char** memory) {
        if (g_allocationFails) {
            return JVMTI_ERROR_OUT_OF_MEMORY;
        }
        *memory = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL deallocate(jvmtiEnv*, unsigned char* memory) {
        std::free(memory);
        return JVMTI_ERROR_NONE;
    }
    // Value initialization leaves every function other than the two set in the constructor null,
    // so code that calls another JVMTI function crashes the test instead of passing unnoticed.
    jvmtiInterface_1_ table{};
    jvmtiEnv env{};
};

// A record has to release what it holds through the agent before it is deleted, so the agent must
// outlive it. In these tests the records are locals of the test body and are gone before TearDown
// resets the agent. A unique_ptr does not call its deleter for null, so a refused class needs no
// special case.
struct RecordDeleter {
    technology::shared::SharedAgent* agent;
    void operator()(ClassInfo* record) const {
        record->release(agent);
        delete record;
    }
};
using Record = std::unique_ptr<ClassInfo, RecordDeleter>;

class ClassTransformationTest : public ::testing::Test {
protected:
    // m_peer is a reference obtained from m_collector, so m_collector has to stay declared before
    // it: members are initialized in declaration order.
    ClassTransformationTest() : m_peer(testsupport::instrumentationOf(m_collector)) {}

    // Users go before what they use: the transformation holds references to client and agent, and
    // the agent must drop its client pointer before the client is destroyed. The allocation switch
    // is global and would otherwise make later tests fail. m_agent is null if a test ends before
    // make().
    void TearDown() override {
        g_allocationFails = false;
        m_transformation.reset();
        if (m_agent != nullptr) {
            m_agent->agent().setInstrumentorClient(nullptr);
        }
        m_client.reset();
        m_agent.reset();
    }

    // Builds agent, client and transformation in order of dependency, with the test's options
    // after the common ones. With connect false the client stays unconnected, so a test can offer
    // a class without a Collector session. A failed ASSERT here only returns from make(); the test
    // body itself goes on.
    void make(const std::vector<std::string>& options = {}, bool connect = true) {
        std::vector<std::string> all = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                        "collectorlist=" + m_dir.file("peers"), "sotimeout=60"};
        all.insert(all.end(), options.begin(), options.end());
        m_agent.reset(new javatest::JavaOptionAgent(all));
        m_client.reset(new JavaInstrumentorClient(&m_agent->agent(), &m_agent->configuration(), &m_services));
        m_agent->agent().setInstrumentorClient(m_client.get());
        m_transformation.reset(
            new ClassTransformation(m_agent->agent(), *m_client, m_agent->configuration(), m_services));
        if (connect) {
            ASSERT_EQ(0, m_client->connect(Client::kReasonRegister)) << m_client->getLastError().what();
        }
    }

    // Parses the image and offers it; newBytes/newLength receive what the virtual machine would get.
    Record offer(const std::string& image, int32_t mode, TransformationResult& exchange) {
        // The parser gets a raw pointer to the bytes, and callers often pass a temporary string.
        // The copy in the fixture keeps them in place after offer() returns, until the next offer
        // replaces both image and parser.
        m_image = image;
        m_parser.reset(new ByteCodeParser(nullptr));
        EXPECT_TRUE(m_parser->parse(reinterpret_cast<const unsigned char*>(m_image.data()),
                                    static_cast<int32_t>(m_image.size()), true));
        // Start values that no successful transformation leaves behind, so an offer that yields no
        // new class can be told from one that does, and results of an earlier offer cannot show
        // through.
        m_newBytes = nullptr;
        m_newLength = -1;
        // Both ways to allocate are passed each time and only mode selects one, so the tests can
        // run the same offer through either.
        return Record(m_transformation->transformClass(kLoader, &m_newLength, &m_newBytes, &allocateForVm,
                                                       &m_jvmti.env, mode, *m_parser, exchange),
                      RecordDeleter{&m_agent->agent()});
    }
    // The marker separates no new bytes at all from new bytes of length zero, which would give an
    // empty string.
    std::string newBytes() const {
        return m_newBytes == nullptr
                   ? "<none>"
                   : std::string(reinterpret_cast<const char*>(m_newBytes), static_cast<size_t>(m_newLength));
    }
    // Both allocators take their memory from malloc, so free() fits either mode. Call it before
    // the next offer(), which overwrites the pointer without freeing it.
    void freeNewBytes() {
        std::free(m_newBytes);
        m_newBytes = nullptr;
    }
    // Reads the current script, adds the property and writes it back, so the other settings stay.
    // It is called before make(), so the property is in place when the client connects.
    void recoveryOn() {
        testsupport::InstrumentationScript script = m_peer.script();
        script.properties.emplace_back("agent.recoveryenabled", "true");
        m_peer.setScript(script);
    }

    testsupport::FakeCollector m_collector;
    testsupport::InstrumentationBehaviour& m_peer;
    testsupport::TempDir m_dir;
    javatest::RecordingServices m_services;
    AllocatingJvmti m_jvmti;
    std::unique_ptr<javatest::JavaOptionAgent> m_agent;
    std::unique_ptr<JavaInstrumentorClient> m_client;
    std::unique_ptr<ClassTransformation> m_transformation;
    std::string m_image;
    std::unique_ptr<ByteCodeParser> m_parser;
    unsigned char* m_newBytes = nullptr;
    int32_t m_newLength = -1;
};

TEST_F(ClassTransformationTest, NewBytesGoToMemoryTheVirtualMachineOwnsAndTheRecordKeepsTheClass) {
    recoveryOn();
    make();
    const std::string image =
        ClassFileBuilder::simple("com/acme/Shop", "com/acme/Base", {"java/io/Serializable"})
            .access(0x0031)
            .build();
    for (int32_t mode :
         {ClassTransformation::kAllocateWithFunction, ClassTransformation::kAllocateWithJvmti}) {
        SCOPED_TRACE(mode);
        TransformAnswer answer;
        // Only the first four bytes resemble a class file. The comparison with newBytes() below
        // therefore holds only if the bytes are passed on exactly as the Collector sent them.
        answer.newBytes = "\xca\xfe\xba\xbe instrumented";
        answer.additionalClasses = {"com.vantorell.diagnostics.agent.Helper"};
        answer.extraClass = "extra";
        answer.recoveryInfo = "recovery of this class";
        // One answer is queued for each round of the loop, as each mode makes one offer.
        m_peer.queueTransformAnswer(answer);
        TransformationResult exchange;
        Record record = offer(image, mode, exchange);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(answer.newBytes, newBytes());
        freeNewBytes();
        EXPECT_STREQ("com/acme/Shop", record->getName());
        EXPECT_STREQ("com/acme/Base", record->getSuperClassName());
        ASSERT_EQ(1, record->getInterfaceCount());
        EXPECT_STREQ("java/io/Serializable", record->getInterfaceNames()[0]);
        EXPECT_EQ(kLoader, record->getClassLoaderId());
        EXPECT_EQ(0x0031, record->getAccessFlags());
        // The key is the MD5 digest of the image that was offered, not of the instrumented bytes.
        // It is raw binary and may contain zero bytes, hence the explicit size.
        EXPECT_EQ(
            testsupport::md5Digest(image),
            std::string(reinterpret_cast<const char*>(record->getClassKey()), ClassInfo::kClassKeySize));
        // What the record keeps as class bytes is the recovery information from the answer,
        // neither the original image nor the new bytes.
        EXPECT_EQ("recovery of this class", binText(record->getClassBytes()));
        // What the hook defines besides stays with the caller.
        ASSERT_EQ(1u, exchange.additionalClasses.size());
        EXPECT_STREQ("com.vantorell.diagnostics.agent.Helper", exchange.additionalClasses[0].c_str());
        EXPECT_EQ("extra", binText(exchange.extraClass.get()));
    }
}

TEST_F(ClassTransformationTest, ClassesLeftAsTheyAreStillGetARecord) {
    const std::string refused = ClassFileBuilder::simple("a/Refused", "java/lang/Object").build();
    // The entry pairs the dotted class name with the digest of the exact image, while the class
    // file itself uses slashes. It is set before make() connects the client.
    m_peer.setBlacklist({{"a.Refused", testsupport::md5Digest(refused)}});
    make();
    TransformationResult exchange;
    Record unchanged = offer(ClassFileBuilder::simple("java/lang/Object", "").build(),
                             ClassTransformation::kAllocateWithJvmti, exchange);
    ASSERT_NE(nullptr, unchanged);
    EXPECT_EQ("<none>", newBytes());
    EXPECT_STREQ("java/lang/Object", unchanged->getName());
    // java/lang/Object has no superclass and no interfaces, and the record reports both as null,
    // so users of a record must check before reading these names.
    EXPECT_EQ(nullptr, unchanged->getSuperClassName());
    EXPECT_EQ(nullptr, unchanged->getInterfaceNames());

    // A blacklisted class gets no new bytes but is still tracked, unlike the failed exchanges in
    // the next test, which return no record.
    Record blacklisted = offer(refused, ClassTransformation::kAllocateWithJvmti, exchange);
    ASSERT_NE(nullptr, blacklisted);
    EXPECT_EQ("<none>", newBytes());
    EXPECT_STREQ("a/Refused", blacklisted->getName());
}

TEST_F(ClassTransformationTest, NothingIsTrackedWhenTheExchangeDidNotHappenOrFailed) {
    // The client stays unconnected, so the first offer below has no Collector to ask and returns
    // null.
    make({}, false);
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kFinest);
    const std::string image = ClassFileBuilder::simple("a/B", "java/lang/Object").build();
    testing::internal::CaptureStderr();
    TransformationResult exchange;
    EXPECT_EQ(nullptr, offer(image, ClassTransformation::kAllocateWithJvmti, exchange));
    ASSERT_EQ(0, m_client->connect(Client::kReasonRegister));
    TransformAnswer refused;
    // Now the exchange takes place, but the error status makes the answer unusable. The result is
    // the same as without a connection: no record and no new bytes.
    refused.status = 500;
    m_peer.queueTransformAnswer(refused);
    EXPECT_EQ(nullptr, offer(image, ClassTransformation::kAllocateWithJvmti, exchange));
    EXPECT_EQ("<none>", newBytes());
    const std::string output = testing::internal::GetCapturedStderr();
    // The capture spans both offers and the connect between them, so the test does not tie a
    // message to one of the offers. The size in the message is that of the original image.
    EXPECT_NE(std::string::npos, output.find("Class not transformed, using original class: " +
                                             std::to_string(image.size()) + " Bytes"))
        << output;
    EXPECT_NE(std::string::npos, output.find("Closing connection due to an invalid response from collector."))
        << output;
}

TEST_F(ClassTransformationTest, NoClassIsOfferedWhileShuttingDownOrWithoutTheAgentClasses) {
    make({"agentdefinedcheck=true"});
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kFine);
    const std::string image = ClassFileBuilder::simple("a/Early", "java/lang/Object").build();
    TransformationResult exchange;
    // The two conditions are switched one at a time, so each refusal has a single cause.
    m_services.m_shuttingDown = true;
    EXPECT_EQ(nullptr, offer(image, ClassTransformation::kAllocateWithJvmti, exchange));
    m_services.m_shuttingDown = false;
    m_services.m_agentClassesDefined = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, offer(image, ClassTransformation::kAllocateWithJvmti, exchange));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("skipping a/Early due to not defined agent classes.")) << output;
    // Neither refused offer reached the Collector: the decision falls before any request is sent.
    EXPECT_EQ(0u, m_peer.servedCount(JavaInstrumentorClient::kRequestTransform));
    m_services.m_agentClassesDefined = true;
    // The same image goes through once both conditions are clear, which shows that the refusals
    // came from the switches and not from the class.
    EXPECT_NE(nullptr, offer(image, ClassTransformation::kAllocateWithJvmti, exchange));
}

TEST_F(ClassTransformationTest, NewBytesThatCannotBeAllocatedAreAnAllocationFailure) {
    make();
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kSevere);
    const std::string image = ClassFileBuilder::simple("a/B", "java/lang/Object").build();
    TransformAnswer answer;
    answer.newBytes = "new";
    // Set as a standing answer and not queued, because both rounds of the loop need it.
    m_peer.setTransformAnswer(answer);
    // Makes both allocators fail in their own way, the function with null and JVMTI with an error
    // code. Either has to end in the same std::bad_alloc.
    g_allocationFails = true;
    for (int32_t mode :
         {ClassTransformation::kAllocateWithFunction, ClassTransformation::kAllocateWithJvmti}) {
        SCOPED_TRACE(mode);
        testing::internal::CaptureStderr();
        TransformationResult exchange;
        EXPECT_THROW(offer(image, mode, exchange), std::bad_alloc);
        // offer() set the pointer to null before the call, and a failed allocation must leave it
        // so, or the virtual machine would be given an invalid address.
        EXPECT_EQ(nullptr, m_newBytes);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, output.find("Could not allocate memory for new class.")) << output;
        // The channel stays in step.
        EXPECT_EQ(0, m_client->sendPingRequest());
    }
}

// The time warnings compare the exchange's duration (and the duration less the Collector's own processing
// time) with the configured limits of one millisecond; the Collector takes longer than that to answer.
TEST_F(ClassTransformationTest, SlowExchangesAreWarnedAbout) {
    make({"tmtimeout=1", "rttimeout=1"});
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kWarning);
    m_peer.setTransformer([](const testsupport::InstrumentationRequest&) {
        // The Collector's own time: the exchange lasts at least this long.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TransformAnswer answer;
        // With no processing time reported, the whole exchange counts as round trip. At least 5 ms
        // against limits of 1 ms exceeds both, so a/Slow gets both warnings.
        answer.processingMicros = 0;
        return answer;
    });
    const std::string image = ClassFileBuilder::simple("a/Slow", "java/lang/Object").build();
    testing::internal::CaptureStderr();
    TransformationResult exchange;
    EXPECT_NE(nullptr, offer(image, ClassTransformation::kAllocateWithJvmti, exchange));
    // The 3600LL below makes the product 64 bits wide: 3,600,000,000 microseconds do not fit a
    // 32-bit int.
    m_peer.setTransformer([](const testsupport::InstrumentationRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        TransformAnswer answer;
        // The Collector says it worked far longer than the exchange took: no round-trip excess.
        answer.processingMicros = 3600LL * 1000000;
        return answer;
    });
    EXPECT_NE(nullptr, offer(ClassFileBuilder::simple("a/Busy", "java/lang/Object").build(),
                             ClassTransformation::kAllocateWithJvmti, exchange));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Transformation timeout exceeded for a/Slow (")) << output;
    EXPECT_NE(std::string::npos, output.find("Roundtriptime exceeded for a/Slow (")) << output;
    // The full duration of a/Busy is still over its limit, whatever the Collector reports; only
    // the round trip drops out.
    EXPECT_NE(std::string::npos, output.find("Transformation timeout exceeded for a/Busy (")) << output;
    EXPECT_EQ(std::string::npos, output.find("Roundtriptime exceeded for a/Busy")) << output;
    // A round-trip limit asks for the Collector's processing time.
    EXPECT_EQ(2u, m_peer.servedCount(JavaInstrumentorClient::kRequestTransformTimed));
    EXPECT_EQ(0u, m_peer.servedCount(JavaInstrumentorClient::kRequestTransform));
}

// The Collector's processing time counts within 0 .. the exchange's duration: a negative one (even the lowest
// there is) leaves the whole duration as the round trip, one beyond the duration leaves none.
TEST_F(ClassTransformationTest, TheCollectorsProcessingTimeCountsOnlyWithinTheExchange) {
    // Only the round-trip limit is set, so no warning about the total time can mix into the
    // output.
    make({"rttimeout=1"});
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kWarning);
    struct Case {
        const char* name;
        int64_t processingMicros;
        bool warned;
    };
    // Take an exchange of 5000 microseconds. INT64_MIN and -1 count as 0 and leave 5000, above the
    // limit of 1000, so a warning follows. INT64_MAX counts as 5000 and leaves 0, so none does.
    // Subtracting INT64_MIN directly would overflow.
    const Case cases[] = {
        {"a/Lowest", INT64_MIN, true},
        {"a/Negative", -1, true},
        {"a/Highest", INT64_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing c by reference works because it names an element of the array, which outlives
        // the loop; each round installs its own transformer.
        m_peer.setTransformer([&c](const testsupport::InstrumentationRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            TransformAnswer answer;
            answer.processingMicros = c.processingMicros;
            return answer;
        });
        testing::internal::CaptureStderr();
        TransformationResult exchange;
        EXPECT_NE(nullptr, offer(ClassFileBuilder::simple(c.name, "java/lang/Object").build(),
                                 ClassTransformation::kAllocateWithJvmti, exchange));
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.warned, output.find(std::string("Roundtriptime exceeded for ") + c.name + " (") !=
                                std::string::npos)
            << output;
        // An opening parenthesis followed by a minus sign would mean that a negative duration was
        // printed.
        EXPECT_EQ(std::string::npos, output.find("exceeded for " + std::string(c.name) + " (-")) << output;
    }
}

TEST_F(ClassTransformationTest, WithoutLimitsNoTimeIsChecked) {
    make();
    m_agent->agent().getLog()->setConsoleLevel(util::Log::kWarning);
    // The same delay that triggers warnings in the tests above, so silence here comes from the
    // missing limits and not from a fast answer.
    m_peer.setTransformer([](const testsupport::InstrumentationRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return TransformAnswer();
    });
    testing::internal::CaptureStderr();
    TransformationResult exchange;
    EXPECT_NE(nullptr, offer(ClassFileBuilder::simple("a/Slow", "java/lang/Object").build(),
                             ClassTransformation::kAllocateWithJvmti, exchange));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, output.find("exceeded")) << output;
    // Without a round-trip limit the plain request is used, not the timed one that asks for the
    // processing time.
    EXPECT_EQ(1u, m_peer.servedCount(JavaInstrumentorClient::kRequestTransform));
}

TEST(ClassTransformationTicksTest, TicksBecomeMicrosecondsWithoutOverflow) {
    struct Case {
        int64_t ticks;
        int64_t frequency;
        int64_t micros;
    };
    // Fractions are cut off: 1500 ticks at 1 GHz are 1.5 microseconds and give 1. A frequency of
    // zero or below, or negative ticks, gives 0. For the week, 1.8144e15 ticks times 1,000,000
    // would exceed 64 bits, so whole seconds and the remainder are converted apart. INT64_MAX
    // ticks at frequency 1 have no representable result and stop at INT64_MAX. The last case is
    // one tick short of a second, hence 999999.
    const Case cases[] = {
        {1000, 0, 0},
        {1000, -5, 0},
        {-1000, 1000000000, 0},
        {1500, 1000000000, 1},
        {3000000000LL, 3000000000LL, 1000000},
        // A week of a 3 GHz counter: the plain product would overflow.
        {3000000000LL * 604800, 3000000000LL, 604800LL * 1000000},
        {INT64_MAX, 1000000000, INT64_MAX / 1000000000 * 1000000 + (INT64_MAX % 1000000000) / 1000},
        {INT64_MAX, 1, INT64_MAX},
        // A frequency too large for the remainder's plain product.
        {INT64_MAX - 1, INT64_MAX, 999999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.micros, ClassTransformation::ticksToMicros(c.ticks, c.frequency))
            << c.ticks << " at " << c.frequency;
    }
}

}  // namespace
