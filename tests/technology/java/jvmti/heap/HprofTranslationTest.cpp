#include "technology/java/jvmti/heap/HprofTranslation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HeapDumpTestSupport.h"
#include "support/HprofFileBuilder.h"
#include "support/SmallHeapVm.h"
#include "technology/java/JavaHeap.h"
#include "technology/java/jvmti/heap/HprofReader.h"
#include "technology/shared/heap/MemDumpClient.h"

namespace {

using technology::java::jvmti::heap::HprofFormatError;
using technology::java::jvmti::heap::HprofReader;
using technology::java::jvmti::heap::HprofTranslation;
using testsupport::HprofBytes;
using testsupport::HprofFileBuilder;

// A small VM: its classes as JVMTI has them, its heap as the VM's dumper would write it.
class HprofTranslationTest : public heaptest::HeapDumpTest, protected testsupport::SmallHeapVm {
protected:
    // The file of the small VM with ids of idSize bytes; change alters it before it is written.
    std::string heapFile(const std::function<void(HprofFileBuilder&)>& change = {}, int idSize = 8) {
        HprofFileBuilder file = dumpFile(idSize);
        if (change) {
            change(file);
        }
        const std::string path = m_dir.file("heap" + std::to_string(++m_files) + ".hprof");
        EXPECT_TRUE(file.writeTo(path));
        return path;
    }

    // Translates the file, read through a buffer of bufferBytes, onto a heap dump channel with class records
    // of its own; the decoded stream and the index's outcome.
    testsupport::DumpStream translate(const std::string& path, int32_t& reason,
                                      const std::function<void(HprofTranslation::Inputs&)>& arrange = {},
                                      size_t bufferBytes = HprofReader::kDefaultBufferBytes) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        HprofReader reader(fd, bufferBytes);
        technology::java::JavaHeap heap(m_agent.get(), nullptr);
        EXPECT_EQ(0, heap.connectClient());
        EXPECT_EQ(0, heap.sendHeapDumpStart(34, 1, 0));
        HprofTranslation::Inputs inputs = m_inputs;
        inputs.m_reader = &reader;
        inputs.m_client = heap.getClient();
        inputs.m_classes = m_table.get();
        inputs.m_log = m_agent->getLog();
        inputs.m_histogram = &m_histogram;
        inputs.m_sendStrings = true;
        inputs.m_sendPrimitiveFields = true;
        if (arrange) {
            arrange(inputs);
        }
        {
            HprofTranslation translation(std::move(inputs));
            reason = translation.index();
            if (reason == 0) {
                heap.getClient()->sendStatisticsUpdate(static_cast<int32_t>(translation.objectRecords()));
                for (size_t i = 0; i < m_classes.size(); ++i) {
                    heap.getClient()->sendClassDumpType(static_cast<int64_t>(i + 1), 0,
                                                        translation.loaderIdOf(static_cast<int32_t>(i)), "-");
                }
                reason = translation.sendObjects();
            }
            if (reason == 0) {
                reason = translation.sendReferences();
            }
            if (reason == 0) {
                heap.sendHeapDumpEnd(2, 0, 0, 0, -1);
            } else {
                heap.sendAbortDump(reason);
            }
            m_sendFailed = translation.sendFailed();
        }
        heap.releaseClient();
        ::close(fd);
        return nextDump();
    }

    int m_files = 0;
    bool m_sendFailed = false;
};

TEST_F(HprofTranslationTest, TheFileBecomesTheRecordsInTheirOrderWithJvmtisIdsAndIndices) {
    int32_t reason = -1;
    std::string log;
    testsupport::DumpStream stream;
    log = logged([&] { stream = translate(heapFile(), reason); });
    ASSERT_EQ(0, reason) << log;
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(stream));
    const std::vector<std::string> lines = stream.lines();
    ASSERT_GT(lines.size(), 9u);
    // Classes 1 to 7, the loader 8 (before the objects, although the file has it among them), the objects
    // from 9 in the file's order; the object of a class the list lacks gets no record and nothing names it.
    EXPECT_EQ(
        (std::vector<std::string>{
            "statistics objects=12",
            "class id=1 loader=0 interface=0 signature=-",
            "class id=2 loader=0 interface=0 signature=-",
            "class id=3 loader=8 interface=0 signature=-",
            "class id=4 loader=8 interface=0 signature=-",
            "class id=5 loader=0 interface=0 signature=-",
            "class id=6 loader=0 interface=0 signature=-",
            "class id=7 loader=0 interface=0 signature=-",
            // The loader's size is a guess (the histogram has no line of it): a header, no fields.
            "object class=7 id=8 size=16",
            "object class=4 id=9 size=24",
            "fieldValue kind=2 id=9 index=4 type=6 value=-1",
            "fieldValue kind=2 id=9 index=2 type=5 value=7",
            "object class=2 id=10 size=24",
            "string id=10 length=3",
            "fieldValue kind=2 id=10 index=1 type=2 value=0",
            "fieldValue kind=2 id=10 index=2 type=5 value=0",
            "object class=2 id=11 size=24",
            "string id=11 length=2",
            "fieldValue kind=2 id=11 index=1 type=2 value=1",
            "fieldValue kind=2 id=11 index=2 type=5 value=0",
            "object class=2 id=12 size=24",
            "fieldValue kind=2 id=12 index=1 type=2 value=0",
            "fieldValue kind=2 id=12 index=2 type=5 value=0",
            "object class=2 id=13 size=24",
            "string id=13 length=65535",
            "fieldValue kind=2 id=13 index=1 type=2 value=0",
            "fieldValue kind=2 id=13 index=2 type=5 value=0",
            "object class=4 id=14 size=24",
            "fieldValue kind=2 id=14 index=4 type=6 value=3",
            "fieldValue kind=2 id=14 index=2 type=5 value=8",
            "object class=5 id=15 size=24",
            "object class=5 id=16 size=24",
            "object class=5 id=17 size=70016",
            "object class=6 id=18 size=32",
            "object class=6 id=19 size=24",
            // Roots: the dump's own global references left out, the stack root with its thread's id.
            "root kind=33 id=9",
            "root kind=38 id=14",
            "stackRoot kind=36 id=10 thread=14",
            "root kind=34 id=1",
            // References: the class's loader and static field (JVMTI's index), its constant pool's string.
            "reference kind=4 referenced=8 referrer=3 index=-1",
            "reference kind=8 referenced=18 referrer=3 index=0",
            "reference kind=4 referenced=8 referrer=4 index=-1",
            "reference kind=2 referenced=10 referrer=9 index=3",
            "reference kind=2 referenced=15 referrer=10 index=0",
            "reference kind=2 referenced=16 referrer=11 index=0",
            "reference kind=2 referenced=17 referrer=13 index=0",
            "reference kind=3 referenced=9 referrer=18 index=0",
            "reference kind=3 referenced=10 referrer=19 index=0",
            "reference kind=9 referenced=10 referrer=3 index=0",
        }),
        std::vector<std::string>(lines.begin() + 1, lines.end() - 1));
    std::vector<std::u16string> texts;
    for (const testsupport::DumpRecord& record : stream.records) {
        if (record.code == 33) {
            texts.push_back(record.units.substr(0, 3));
        }
    }
    EXPECT_EQ((std::vector<std::u16string>{u"abc", u"\u00e9\u4e2d", u"zzz"}), texts);
    EXPECT_NE(std::string::npos, log.find("the class is not tagged for 1 objects!")) << log;
    EXPECT_NE(std::string::npos, log.find("Truncated 1 String values to 65535 characters")) << log;
}

// A dump that held the loaded classes weakly ties them to the file through the referents of its own
// PhantomReferences: the same heap gives the same records, and a class whose referent is null (it unloaded,
// the eighth of the list here) is left out, its id (8) unused, so the loader's and the objects' ids come one
// later. The dump's own references are neither sent nor counted among the objects of classes the dump does
// not number, and their roots are the dump's own.
TEST_F(HprofTranslationTest, ClassesTiedThroughTheirReferentsGiveTheSameRecords) {
    int32_t reason = -1;
    std::vector<std::string> held = translate(heapFile(), reason).lines();
    ASSERT_EQ(0, reason);
    const std::regex dumpId("(id|loader|referenced|referrer|thread)=(\\d+)");
    for (std::string& line : held) {
        std::string shifted;
        auto last = line.cbegin();
        for (std::sregex_iterator it(line.begin(), line.end(), dumpId), end; it != end; ++it) {
            const long long id = std::stoll((*it)[2]);
            shifted.append(last, (*it)[0].first);
            shifted += (*it)[1].str() + "=" + std::to_string(id >= 8 ? id + 1 : id);
            last = (*it)[0].second;
        }
        line = shifted.append(last, line.cend());
    }
    for (int idSize : {8, 4}) {
        SCOPED_TRACE("ids of " + std::to_string(idSize) + " bytes");
        const std::string path = m_dir.file("tied" + std::to_string(idSize) + ".hprof");
        ASSERT_TRUE(dumpFile(idSize, 70000, true).writeTo(path));
        reason = -1;
        std::string log;
        testsupport::DumpStream stream;
        log = logged([&] {
            stream = translate(path, reason, [this](HprofTranslation::Inputs& in) {
                const HprofTranslation::Inputs tied = referentInputs();
                in.m_classReferences = tied.m_classReferences;
                in.m_loaderReferences = tied.m_loaderReferences;
                in.m_tiesThroughReferents = true;
            });
        });
        ASSERT_EQ(0, reason) << log;
        EXPECT_EQ(held, stream.lines());
        EXPECT_NE(std::string::npos, log.find("1 loaded classes unloaded before the VM's heap dump was read")) << log;
        EXPECT_NE(std::string::npos, log.find("the class is not tagged for 1 objects!")) << log;
        EXPECT_EQ(std::string::npos, log.find("are not in the VM's heap dump")) << log;
    }
}

// The records depend neither on the reader's buffer nor on the file's id size: a buffer of a few bytes
// refills all along and grows where a piece must lie whole in it, and the translation sends what it sends
// with the default one.
TEST_F(HprofTranslationTest, AnyReaderBufferAndIdSizeGiveTheSameRecords) {
    int32_t reason = -1;
    const std::vector<std::string> expected = translate(heapFile(), reason).lines();
    ASSERT_EQ(0, reason);
    ASSERT_GT(expected.size(), 40u);
    for (int idSize : {8, 4}) {
        const std::string path = heapFile({}, idSize);
        for (size_t bufferBytes : {size_t{1}, size_t{7}, size_t{24}, HprofReader::kDefaultBufferBytes}) {
            SCOPED_TRACE("ids of " + std::to_string(idSize) + " bytes, buffer " +
                         std::to_string(bufferBytes));
            reason = -1;
            EXPECT_EQ(expected, translate(path, reason, {}, bufferBytes).lines());
            EXPECT_EQ(0, reason);
        }
    }
}

// A malformed file that names an object twice, the second time with a class of no loaded class (one the file
// describes, or one it does not know): the object is sent once, as its first record has it, and no record
// refers to a class the dump does not number.
TEST_F(HprofTranslationTest, AnObjectTheFileNamesTwiceIsSentOnce) {
    for (uint64_t otherClass : {uint64_t{kLate}, uint64_t{0x777}}) {
        SCOPED_TRACE(otherClass);
        int32_t reason = -1;
        const testsupport::DumpStream stream = translate(
            heapFile([&](HprofFileBuilder& file) { file.instance(kSubInstance, otherClass, ""); }), reason);
        ASSERT_EQ(0, reason);
        EXPECT_EQ("", testsupport::checkHeapDumpSequence(stream));
        const std::vector<std::string> lines = stream.lines();
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "object class=4 id=9 size=24"));
        for (const std::string& line : lines) {
            EXPECT_NE(0u, line.find("object class=0 ")) << line;
        }
    }
}

// A malformed file whose superclasses go round (a class its own superclass): the guess of an instance's size
// (a class the histogram lacks) counts each class's fields once, and its values are planned once.
TEST_F(HprofTranslationTest, AClassWhoseSuperclassesGoRoundCountsItsFieldsOnce) {
    int32_t reason = -1;
    const std::vector<std::string> lines =
        translate(heapFile([](HprofFileBuilder& file) {
                      file.classDump(kLoaderClass, kLoaderClass, 0, {}, {{kNameHash, 10}, {kNameCount, 10}});
                  }),
                  reason)
            .lines();
    ASSERT_EQ(0, reason);
    // A header of 12 bytes and two ints.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "object class=7 id=8 size=24"));
}

TEST_F(HprofTranslationTest, EveryStopOfTheTranslationHasItsReason) {
    struct Case {
        const char* name;
        std::function<void(HprofFileBuilder&)> file;
        std::function<void(HprofTranslation::Inputs&)> arrange;
        int32_t reason;
    };
    const std::vector<Case> cases = {
        {"more objects than the limit allows",
         {},
         [](HprofTranslation::Inputs& in) { in.m_objectLimit = 12; },
         3},
        {"more objects than the file can hold at all",
         {},
         [](HprofTranslation::Inputs& in) { in.m_objectLimit = 5; },
         3},
        {"no memory left for the index",
         {},
         [](HprofTranslation::Inputs& in) {
             in.m_objectLimit = 1 << 20;
             in.m_memoryProbe = [] { return int64_t{1} << 20; };
         },
         2},
        {"the file names none of the classes", [](HprofFileBuilder& f) { f.raw(""); },
         [](HprofTranslation::Inputs& in) {
             for (auto& reference : in.m_classReferences) {
                 reference += 0x1000;
             }
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t reason = -1;
        const std::vector<std::string> lines = translate(heapFile(c.file), reason, c.arrange).lines();
        EXPECT_EQ(c.reason, reason);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(c.reason == 0 ? "end" : "abort code=" + std::to_string(c.reason),
                  lines.back().substr(0, c.reason == 0 ? 3 : std::string::npos));
    }
    // A file that breaks off is refused by the index.
    int32_t reason = -1;
    const std::string broken = heapFile([](HprofFileBuilder& f) { f.raw(std::string("\x21\x00", 2)); });
    EXPECT_THROW(translate(broken, reason), HprofFormatError);
}

// A Collector that leaves while the records stream: the first write that fails ends the translation, which
// says so, and reads no further.
TEST_F(HprofTranslationTest, ABrokenStreamEndsTheTranslationAtItsFirstFailedWrite) {
    const std::string path = heapFile([](HprofFileBuilder& f) {
        for (uint64_t i = 0; i < 400000; ++i) {
            f.instance(0x100000 + i, kSub, f.values().u8(i).u4(1).id(0).bytes());
        }
    });
    int32_t reason = -1;
    std::string log;
    std::thread closer([this] {
        auto channel = m_collector.waitForChannelOfType(agent::Client::kHeapDump);
        if (channel != nullptr && channel->waitForBytes(100000)) {
            channel->close();
        }
    });
    log = logged([&] { translate(path, reason); });
    closer.join();
    EXPECT_EQ(HprofTranslation::kAbortFailed, reason);
    EXPECT_TRUE(m_sendFailed);
    EXPECT_NE(std::string::npos,
              log.find("JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed"))
        << log;
}

}  // namespace
