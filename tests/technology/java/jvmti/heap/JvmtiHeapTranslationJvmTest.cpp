// The full heap dump's two ways compared on one heap of known shapes (testing/HeapShapes): the translation of
// the VM's own heap dump file and the walk through JVMTI's heap functions send the same records for every
// shape, ids aside: classes with their fields and static values, objects with their sizes, values, strings
// and references (with JVMTI's field indices), the roots of an object only a stack holds and of one only a
// JNI global reference holds, classes of one name in two loaders told apart. Both keep the records' order.
//
// What only the translation can say differently: a class's references to the strings its constant pool
// resolved carry the index of the VM's resolved references, not the constant pool's, so the comparison leaves
// constant pool references out.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HeapDumpJvmSupport.h"
#include "agent/Client.h"
#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using technology::java::jvmti::heap::JvmtiExtendedHeap;
using technology::java::jvmti::heap::JvmtiSimpleHeap;
using testsupport::DumpStream;

constexpr const char* kShapes = "com/vantorell/diagnostics/agent/testing/HeapShapes";
constexpr const char* kShapesSignature = "Lcom/vantorell/diagnostics/agent/testing/HeapShapes;";
constexpr const char* kTwinSignature = "Lcom/vantorell/diagnostics/agent/testing/HeapShapes$Twin;";

using heaptest::AgentJvmTest;
using heaptest::testEnvironment;

// A full dump's records by what they describe.
struct Graph {
    struct Klass {
        std::string signature;
        long long loader = 0;
        int isInterface = 0;
        std::vector<std::string> fields;
        std::multiset<std::string> statics;
    };
    struct Object {
        long long klass = 0;
        long long size = 0;
        std::multiset<std::string> values;
        std::u16string text;
        bool hasText = false;
    };
    struct Reference {
        int kind;
        long long target;
        int index;
    };
    std::map<long long, Klass> classes;
    std::map<long long, Object> objects;
    std::map<long long, std::vector<Reference>> references;
    std::vector<std::string> roots;
    std::vector<std::pair<int, std::pair<long long, long long>>> rootIds;

    explicit Graph(const DumpStream& stream) {
        for (const testsupport::DumpRecord& record : stream.records) {
            const char* line = record.line.c_str();
            long long a = 0, b = 0, c = 0, d = 0;
            int kind = 0, type = 0;
            char text[4096];
            switch (record.code) {
                case 9:
                    if (std::sscanf(line, "class id=%lld loader=%lld interface=%lld signature=%4095s", &a, &b,
                                    &c, text) == 4) {
                        classes[a].signature = text;
                        classes[a].loader = b;
                        classes[a].isInterface = static_cast<int>(c);
                    }
                    break;
                case 32:
                    if (std::sscanf(line, "field class=%lld", &a) == 1) {
                        classes[a].fields.push_back(record.line.substr(record.line.find(" index=")));
                    }
                    break;
                case 10:
                    if (std::sscanf(line, "object class=%lld id=%lld size=%lld", &a, &b, &c) == 3) {
                        objects[b].klass = a;
                        objects[b].size = c;
                    }
                    break;
                case 33:
                    if (std::sscanf(line, "string id=%lld", &a) == 1) {
                        objects[a].text = record.units;
                        objects[a].hasText = true;
                    }
                    break;
                case 34:
                    if (std::sscanf(line, "fieldValue kind=%d id=%lld index=%lld type=%d value=%lld", &kind,
                                    &a, &b, &type, &c) == 5) {
                        const std::string value =
                            std::to_string(b) + ":" + std::to_string(type) + "=" + std::to_string(c);
                        if (kind == 8) {
                            classes[a].statics.insert(value);
                        } else {
                            objects[a].values.insert(value);
                        }
                    }
                    break;
                case 11:
                    if (std::sscanf(line, "reference kind=%d referenced=%lld referrer=%lld index=%lld", &kind,
                                    &a, &b, &d) == 4) {
                        references[b].push_back(Reference{kind, a, static_cast<int>(d)});
                    }
                    break;
                case 35:
                    if (std::sscanf(line, "root kind=%d id=%lld", &kind, &a) == 2) {
                        rootIds.push_back({kind, {a, 0}});
                    }
                    break;
                case 36:
                    if (std::sscanf(line, "stackRoot kind=%d id=%lld thread=%lld", &kind, &a, &c) == 3) {
                        rootIds.push_back({kind, {a, c}});
                    }
                    break;
                default:
                    break;
            }
        }
    }

    long long classOf(const std::string& signature) const {
        for (const auto& entry : classes) {
            if (entry.second.signature == signature) {
                return entry.first;
            }
        }
        return -1;
    }
    std::vector<long long> classesOf(const std::string& signature) const {
        std::vector<long long> found;
        for (const auto& entry : classes) {
            if (entry.second.signature == signature) {
                found.push_back(entry.first);
            }
        }
        return found;
    }
    // The target of a reference of the kind and index from the referrer (-1: none).
    long long target(long long referrer, int kind, int index) const {
        const auto found = references.find(referrer);
        if (found == references.end()) {
            return -1;
        }
        for (const Reference& reference : found->second) {
            if (reference.kind == kind && reference.index == index) {
                return reference.target;
            }
        }
        return -1;
    }
    std::vector<long long> objectsOf(long long klass) const {
        std::vector<long long> found;
        for (const auto& entry : objects) {
            if (entry.second.klass == klass) {
                found.push_back(entry.first);
            }
        }
        return found;
    }
};

// The shapes of one dump, each described without ids: what it is, its values and where its references lead.
class Shapes {
public:
    explicit Shapes(const Graph& graph) : m_graph(graph) {
        const long long holder = graph.classOf(kShapesSignature);
        EXPECT_GT(holder, 0);
        if (holder <= 0) {
            return;
        }
        // SHAPES is a static field of a class without interfaces or fields above it: its index is its place.
        int index = -1;
        const auto& fields = graph.classes.at(holder).fields;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].find(" name=SHAPES ") != std::string::npos) {
                index = static_cast<int>(i);
            }
        }
        const long long array = graph.target(holder, 8, index);
        EXPECT_GT(array, 0) << "no reference from the static field SHAPES";
        for (int i = 0;; ++i) {
            const long long element = graph.target(array, 3, i);
            if (element < 0) {
                if (i < 40 && graph.target(array, 3, i + 1) > 0) {
                    m_elements.push_back(0);
                    continue;
                }
                break;
            }
            m_elements.push_back(element);
        }
        for (size_t i = 0; i < m_elements.size(); ++i) {
            m_names[m_elements[i]] = "shape[" + std::to_string(i) + "]";
        }
    }

    size_t size() const { return m_elements.size(); }
    long long element(size_t i) const { return m_elements[i]; }

    // A class named by signature, and by which of the shapes' loaders defined it.
    std::string className(long long klass) const {
        const auto found = m_graph.classes.find(klass);
        if (found == m_graph.classes.end()) {
            return "no class " + std::to_string(klass);
        }
        std::string name = "class " + found->second.signature;
        if (found->second.loader != 0) {
            const auto loader = m_names.find(found->second.loader);
            name += " of " + (loader != m_names.end() ? loader->second : std::string("a loader"));
        }
        return name;
    }
    // Whatever an id names, without the id.
    std::string nameOf(long long id) const {
        const auto named = m_names.find(id);
        if (named != m_names.end()) {
            return named->second;
        }
        if (m_graph.classes.count(id) != 0) {
            return className(id);
        }
        const auto object = m_graph.objects.find(id);
        if (object == m_graph.objects.end()) {
            return "nothing";
        }
        if (object->second.hasText) {
            return "string \"" +
                   std::string(
                       object->second.text.begin(),
                       object->second.text.begin() + std::min<size_t>(object->second.text.size(), 24)) +
                   "\"";
        }
        return "an object of " + className(object->second.klass);
    }
    // An object with its class, size, values, text and references.
    std::string describe(long long id) const {
        const auto object = m_graph.objects.find(id);
        if (object == m_graph.objects.end()) {
            return m_graph.classes.count(id) != 0 ? className(id) + describeReferences(id) : "nothing";
        }
        std::string text = className(object->second.klass) + " size " + std::to_string(object->second.size);
        for (const std::string& value : object->second.values) {
            text += " value " + value;
        }
        if (object->second.hasText) {
            text += " text of " + std::to_string(object->second.text.size()) + " units";
        }
        return text + describeReferences(id);
    }
    std::string describeReferences(long long id) const {
        std::multiset<std::string> lines;
        const auto found = m_graph.references.find(id);
        if (found != m_graph.references.end()) {
            for (const Graph::Reference& reference : found->second) {
                if (reference.kind == 9) {
                    continue;
                }
                lines.insert(" ref " + std::to_string(reference.kind) + "[" +
                             std::to_string(reference.index) + "] -> " + nameOf(reference.target));
            }
        }
        std::string text;
        for (const std::string& line : lines) {
            text += line;
        }
        return text;
    }
    // A class: its record, fields, static values and references.
    std::string describeClass(long long klass) const {
        const Graph::Klass& record = m_graph.classes.at(klass);
        std::string text = className(klass) + " interface " + std::to_string(record.isInterface);
        for (const std::string& field : record.fields) {
            text += " field" + field;
        }
        for (const std::string& value : record.statics) {
            text += " static " + value;
        }
        return text + describeReferences(klass);
    }

private:
    const Graph& m_graph;
    std::vector<long long> m_elements;
    std::map<long long, std::string> m_names;
};

class JvmtiHeapTranslationJvmTest : public AgentJvmTest {
protected:
    JvmtiHeapTranslationJvmTest() : AgentJvmTest("none") {}

    void TearDown() override {
        if (m_env != nullptr) {
            callStatic("release");
        }
        AgentJvmTest::TearDown();
    }

    void callStatic(const char* name) {
        jclass type = findClass(kShapes);
        jmethodID method = m_env->GetStaticMethodID(type, name, "()V");
        ASSERT_NE(nullptr, method) << name;
        m_env->CallStaticVoidMethod(type, method);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            FAIL() << name;
        }
        m_env->DeleteLocalRef(type);
    }
    // One full dump (a collection first, strings and field values) the one way or the other, decoded.
    DumpStream dump(bool fromVm, std::string& logged,
                    const std::function<void(JvmtiExtendedHeap&)>& arrange = {}, int32_t reason = 0) {
        logged = dumptest::consoleOf(*m_agent->getLog(), [&] {
            technology::java::AutoJniLocalFrame frame(m_env, 16);
            JvmtiExtendedHeap heap(m_agent.get(), m_env, testEnvironment());
            heap.setUseVmDumper(fromVm);
            if (arrange) {
                arrange(heap);
            }
            heap.HeapDump(true, true, true);
            EXPECT_EQ(fromVm, heap.usedVmDumper());
            EXPECT_EQ(reason, heap.getAbortReason());
        });
        auto channel = dumptest::closedChannel(m_collector, agent::Client::kHeapDump, m_dumps++);
        return channel != nullptr ? testsupport::readHeapDump(*channel) : DumpStream();
    }
};

TEST_F(JvmtiHeapTranslationJvmTest, TheVmsDumpTranslatesIntoTheRecordsOfAJvmtiWalkOfTheSameShapes) {
    callStatic("build");
    callStatic("startStackHolder");
    jclass shapesClass = findClass(kShapes);
    jobject globalOnly = m_env->CallStaticObjectMethod(
        shapesClass,
        m_env->GetStaticMethodID(shapesClass, "globalOnly",
                                 "()Lcom/vantorell/diagnostics/agent/testing/HeapShapes$GlobalOnly;"));
    ASSERT_FALSE(m_env->ExceptionCheck());
    ASSERT_NE(nullptr, globalOnly);
    jobject global = m_env->NewGlobalRef(globalOnly);
    m_env->DeleteLocalRef(globalOnly);
    m_env->DeleteLocalRef(shapesClass);

    std::string vmLog;
    std::string jvmtiLog;
    const DumpStream fromVm = dump(true, vmLog);
    const DumpStream fromJvmti = dump(false, jvmtiLog);
    m_env->DeleteGlobalRef(global);
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(fromVm));
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(fromJvmti));
    EXPECT_NE(std::string::npos, vmLog.find("Asking the VM for its heap dump")) << vmLog;
    EXPECT_NE(std::string::npos, jvmtiLog.find("Starting IterateThroughHeap")) << jvmtiLog;

    const Graph vm(fromVm);
    const Graph walk(fromJvmti);
    const Shapes vmShapes(vm);
    const Shapes walkShapes(walk);
    ASSERT_EQ(24u, vmShapes.size());
    ASSERT_EQ(walkShapes.size(), vmShapes.size());
    for (size_t i = 0; i < vmShapes.size(); ++i) {
        SCOPED_TRACE("shape[" + std::to_string(i) + "]");
        EXPECT_EQ(walkShapes.describe(walkShapes.element(i)), vmShapes.describe(vmShapes.element(i)));
    }
    // The classes of the shapes, the twins of the two loaders apart.
    for (const char* signature :
         {"Lcom/vantorell/diagnostics/agent/testing/HeapShapes$Leaf;",
          "Lcom/vantorell/diagnostics/agent/testing/HeapShapes$Middle;",
          "Lcom/vantorell/diagnostics/agent/testing/HeapShapes$Base;",
          "Lcom/vantorell/diagnostics/agent/testing/HeapShapes$Named;",
          "Lcom/vantorell/diagnostics/agent/testing/HeapShapes$Sized;", kShapesSignature}) {
        SCOPED_TRACE(signature);
        ASSERT_GT(vm.classOf(signature), 0);
        ASSERT_GT(walk.classOf(signature), 0);
        EXPECT_EQ(walkShapes.describeClass(walk.classOf(signature)),
                  vmShapes.describeClass(vm.classOf(signature)));
    }
    std::set<std::string> vmTwins;
    std::set<std::string> walkTwins;
    for (long long twin : vm.classesOf(kTwinSignature)) {
        vmTwins.insert(vmShapes.describeClass(twin));
    }
    for (long long twin : walk.classesOf(kTwinSignature)) {
        walkTwins.insert(walkShapes.describeClass(twin));
    }
    EXPECT_EQ(2u, vmTwins.size());
    EXPECT_EQ(walkTwins, vmTwins);

    // The object only a stack holds, and the one only a JNI global reference holds: one each, with their
    // roots.
    for (const Graph* graph : {&vm, &walk}) {
        SCOPED_TRACE(graph == &vm ? "from the VM's dump" : "from JVMTI");
        const Shapes& shapes = graph == &vm ? vmShapes : walkShapes;
        const auto stackOnly = graph->objectsOf(
            graph->classOf("Lcom/vantorell/diagnostics/agent/testing/HeapShapes$StackOnly;"));
        const auto globalOnlys = graph->objectsOf(
            graph->classOf("Lcom/vantorell/diagnostics/agent/testing/HeapShapes$GlobalOnly;"));
        ASSERT_EQ(1u, stackOnly.size());
        ASSERT_EQ(1u, globalOnlys.size());
        std::vector<std::string> stackRoots;
        std::vector<int> globalRoots;
        for (const auto& root : graph->rootIds) {
            if (root.second.first == stackOnly[0]) {
                stackRoots.push_back(std::to_string(root.first) + " " + shapes.nameOf(root.second.second));
            }
            if (root.second.first == globalOnlys[0]) {
                globalRoots.push_back(root.first);
            }
        }
        EXPECT_EQ(std::vector<std::string>{"36 an object of class Ljava/lang/Thread;"}, stackRoots);
        EXPECT_EQ(std::vector<int>{0x21}, globalRoots);
    }
}

// A class that nothing holds any more (its loader, named "dropped twin", and its one instance dropped)
// unloads with the collection of a dump of the reachable objects: the dump holds the classes it lists without
// keeping them loaded, and has no record of that class (only of twins of other loaders, the two the shapes
// keep among them), nor of what held the classes meanwhile.
TEST_F(JvmtiHeapTranslationJvmTest, AClassNothingHoldsIsNotInADumpOfTheReachableObjects) {
    callStatic("build");
    callStatic("dropTwin");
    std::string log;
    const DumpStream stream = dump(true, log);
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(stream));
    const Graph graph(stream);
    // The twins by their loaders' names (a field of the loader that holds a string).
    size_t dropped = 0;
    const std::vector<long long> twins = graph.classesOf(kTwinSignature);
    for (long long twin : twins) {
        const auto fields = graph.references.find(graph.classes.at(twin).loader);
        if (fields == graph.references.end()) {
            continue;
        }
        for (const Graph::Reference& reference : fields->second) {
            const auto target = graph.objects.find(reference.target);
            if (reference.kind == 2 && target != graph.objects.end() && target->second.text == u"dropped twin") {
                ++dropped;
            }
        }
    }
    EXPECT_GE(twins.size(), 2u) << log;
    EXPECT_EQ(0u, dropped) << log;
    EXPECT_EQ(std::string::npos, log.find("are not in the VM's heap dump")) << log;
    // What held the classes meanwhile (a PhantomReference of each, the dump's own, that of the class that
    // unloaded too) is not sent: the test's VM has no PhantomReference of that very class of its own.
    const long long phantom = graph.classOf("Ljava/lang/ref/PhantomReference;");
    ASSERT_GT(phantom, 0);
    EXPECT_EQ(0u, graph.objectsOf(phantom).size());
    EXPECT_GT(graph.classes.size(), 100u);
}

// The VM's dump ends with the abort record whose reason fits when the storage has no room for the file or its
// directory for it is not the agent's own (the storage's: 2), or when the VM's dumper fails (1); the log says
// why, no Java exception stays pending and no file stays behind.
TEST_F(JvmtiHeapTranslationJvmTest, AStorageWithoutRoomOrAFailedDumperEndsTheDumpWithItsReason) {
    const std::string directory = m_dir.path() + "/heapdump";
    struct Case {
        const char* name;
        std::function<void(JvmtiExtendedHeap&)> arrange;
        int32_t reason;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no room for the heap",
         [](JvmtiExtendedHeap& heap) {
             heap.setStorageRoomProbe([](const std::string&) { return int64_t{4096}; });
         },
         2,
         "JvmtiExtendedHeap::HeapDump(): the storage has no room for the VM's heap dump: 4096 bytes free "
         "in "},
        {"the dumper fails (its directory went)",
         [&](JvmtiExtendedHeap& heap) {
             heap.setStorageRoomProbe([&](const std::string& path) {
                 for (const std::string& name : testsupport::listDir(path)) {
                     ::unlink((path + "/" + name).c_str());
                 }
                 ::rmdir(path.c_str());
                 return int64_t{1} << 40;
             });
         },
         1, "JvmtiExtendedHeap::HeapDump(): the VM's heap dumper failed: Exception java.io.IOException"},
        {"the directory is a link",
         [&](JvmtiExtendedHeap&) {
             ::rmdir(directory.c_str());
             ASSERT_EQ(0, ::symlink(m_dir.path().c_str(), directory.c_str()));
         },
         2, "JvmtiExtendedHeap::HeapDump(): no place for the VM's heap dump: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        const std::vector<std::string> lines = dump(true, log, c.arrange, c.reason).lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("abort code=" + std::to_string(c.reason), lines.back());
        EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        ::unlink(directory.c_str());
        ::rmdir(directory.c_str());
    }
    // Whole again, and nothing stays in the storage's directory.
    std::string log;
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(dump(true, log)));
    EXPECT_EQ(0u, testsupport::listDir(directory).size());
}

// The class statistics of a heap with a class of one name in two loaders (one instance of the one, three of
// the other): the VM's histogram names both alike, so the counts come from the VM's heap dump, class by
// class, as JVMTI's heap walk counts them.
TEST_F(JvmtiHeapTranslationJvmTest, TheClassStatisticsTellClassesOfOneNameInTwoLoadersApart) {
    callStatic("build");
    auto statistics = [&](bool fromVm, bool& usedHeapDump) {
        technology::java::AutoJniLocalFrame frame(m_env, 16);
        {
            JvmtiSimpleHeap heap(m_agent.get(), m_env, testEnvironment());
            heap.setUseVmDumper(fromVm);
            heap.HeapDump(true, false, false);
            EXPECT_EQ(fromVm, heap.usedVmHistogram());
            usedHeapDump = heap.usedVmHeapDump();
        }
        auto channel = dumptest::closedChannel(m_collector, agent::Client::kHeapDump, m_dumps++);
        std::multiset<std::string> twins;
        std::map<std::string, std::string> lines;
        if (channel != nullptr) {
            for (const std::string& line : testsupport::readHeapDump(*channel).lines()) {
                // Classes without instances left out: an earlier test's twins may still be loaded while their
                // loaders wait to be collected, which the two dumps meet at different times.
                if (line.find(" count=0") != std::string::npos) {
                    continue;
                }
                if (line.find(std::string("signature=") + kTwinSignature + " ") != std::string::npos) {
                    twins.insert(line);
                } else if (line.find("signature=Lcom/vantorell/diagnostics/agent/testing/HeapShapes") !=
                           std::string::npos) {
                    lines[line.substr(0, line.find(" size="))] = line;
                }
            }
        }
        return std::make_pair(twins, lines);
    };
    bool usedHeapDump = false;
    const auto fromVm = statistics(true, usedHeapDump);
    EXPECT_TRUE(usedHeapDump);
    bool unused = false;
    const auto fromJvmti = statistics(false, unused);
    EXPECT_EQ((std::multiset<std::string>{
                  std::string("histogram signature=") + kTwinSignature + " size=24 count=1",
                  std::string("histogram signature=") + kTwinSignature + " size=72 count=3"}),
              fromVm.first);
    EXPECT_EQ(fromJvmti.first, fromVm.first);
    EXPECT_FALSE(fromVm.second.empty());
    EXPECT_EQ(fromJvmti.second, fromVm.second);
}

}  // namespace
