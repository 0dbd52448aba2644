// The order in which the agent defines its own classes: every class after the classes of the download that
// it extends or implements, otherwise the download's order.

#include "technology/java/AgentClassOrder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/AgentClassCache.h"
#include "support/ClassFileBuilder.h"
#include "util/Bin.h"

namespace {

using testsupport::ClassFileBuilder;

// One class of a simulated download. With empty bytes, a class file is built from the three names,
// so the names in its header match the cache entry; otherwise superName and interfaces are
// ignored.
struct Entry {
    std::string name;
    std::string superName;
    std::vector<std::string> interfaces;
    // The bytes, when not a class file of the names above ("-": a class without bytes).
    std::string bytes;
};

struct Case {
    const char* title;
    std::vector<Entry> download;
    std::vector<std::string> order;
};

// Fills a fresh cache in download order, asks for the definition order and turns the returned
// cache indexes back into names. The names are copied into strings because the cache ends with
// this call.
std::vector<std::string> orderOf(const std::vector<Entry>& download) {
    agent::AgentClassCache cache;
    for (const Entry& entry : download) {
        std::unique_ptr<util::Bin> bytes;
        if (entry.bytes != "-") {
            // In the class-file format the interfaces are followed by the field, method and
            // attribute counts, two bytes each; six zero bytes make all three empty.
            const std::string image =
                entry.bytes.empty() ? ClassFileBuilder::simple(entry.name, entry.superName, entry.interfaces)
                                          .tail(std::string(6, '\0'))
                                          .build()
                                    : entry.bytes;
            // The length is passed explicitly because a class image contains zero bytes.
            bytes.reset(new util::Bin(image.data(), static_cast<uint32_t>(image.size())));
        }
        // A class marked "-" is still added, with a null pointer, so it must appear in the result
        // too.
        cache.add(util::String(entry.name.c_str()), std::move(bytes));
    }
    std::vector<std::string> names;
    for (int32_t index : technology::java::agentClassDefinitionOrder(cache)) {
        names.push_back(cache.getName(index).c_str());
    }
    return names;
}

TEST(AgentClassOrder, ClassesFollowTheSuperClassesAndInterfacesOfTheDownload) {
    const std::string object = "java/lang/Object";
    // A missing parent is pulled to just before the first class that needs it, and the rest stay
    // put. From A, B, I, where B implements I, comes A, I, B. In the cycle, X comes first and
    // pulls Y ahead; Y's reference back to X cannot be met as well, which gives Y, X, A.
    const Case cases[] = {
        {"in name order, a class before its interface",
         {{"a/Agent", object, {"a/AgentInterface"}, ""},
          {"a/AgentInterface", object, {}, ""},
          {"a/Other", object, {}, ""}},
         {"a/AgentInterface", "a/Agent", "a/Other"}},
        {"a chain of super classes in reverse",
         {{"a/C", "a/B", {}, ""}, {"a/B", "a/A", {}, ""}, {"a/A", object, {}, ""}},
         {"a/A", "a/B", "a/C"}},
        {"already in order",
         {{"a/A", object, {}, ""}, {"a/B", "a/A", {"a/I"}, ""}, {"a/I", object, {}, ""}},
         {"a/A", "a/I", "a/B"}},
        {"super classes and interfaces outside the download",
         {{"a/B", "java/lang/RuntimeException", {"java/io/Serializable"}, ""}, {"a/A", object, {}, ""}},
         {"a/B", "a/A"}},
        {"a header that cannot be read and a class without bytes keep their places",
         {{"a/B", "a/A", {}, ""},
          {"a/Broken", "", {}, "not a class file"},
          {"a/Empty", "", {}, "-"},
          {"a/A", object, {}, ""}},
         {"a/A", "a/B", "a/Broken", "a/Empty"}},
        {"a cycle that no order satisfies",
         {{"a/X", "a/Y", {}, ""}, {"a/Y", "a/X", {}, ""}, {"a/A", object, {}, ""}},
         {"a/Y", "a/X", "a/A"}},
        {"a class that names itself", {{"a/Self", object, {"a/Self"}, ""}}, {"a/Self"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Comparing whole vectors also catches a class that is dropped or listed twice.
        EXPECT_EQ(c.order, orderOf(c.download));
    }
}

}  // namespace
