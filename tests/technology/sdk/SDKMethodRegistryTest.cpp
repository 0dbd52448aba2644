// The kit's method registry: ids by first request, keys compared field by field, texts copied, records kept
// in id order.
#include "technology/sdk/SDKMethodRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using technology::sdk::SDKMethodInfo;
using technology::sdk::SDKMethodRegistry;

namespace {

// The texts are referenced, not copied: callers pass literals or strings that outlive the request.
util::TextRef text(const char* value, int16_t ccsid = 367) {
    // The length comes from strlen, so value must not be null; the test of null texts builds its
    // TextRef directly.
    return util::TextRef(value, static_cast<int32_t>(strlen(value)), ccsid);
}

// Leaves artificial at its default, which the records test relies on to see both registered flags
// false.
SDKMethodRegistry::Request request(const char* name, const char* source, int32_t line, const char* api) {
    SDKMethodRegistry::Request r;
    r.methodName = text(name);
    r.sourceFile = text(source);
    r.lineNumber = line;
    r.apiName = text(api);
    return r;
}

std::string bytesOf(const util::TextRef& ref) {
    return std::string(ref.getBytes(), static_cast<size_t>(ref.getLength()));
}

// Adds a base method as id 1, then seven variants of it, and checks that each variant is unknown
// before its add and gets the next id from it.
TEST(SDKMethodRegistryTest, TheSameMethodKeepsItsIdAndEveryKeyFieldMakesANewOne) {
    const char* name = "run";
    const char* source = "main.c";
    const char* api = "kit";
    SDKMethodRegistry registry;
    const SDKMethodRegistry::Request base = request(name, source, 10, api);
    ASSERT_EQ(0, registry.find(base));
    ASSERT_EQ(1, registry.add(base));
    EXPECT_EQ(1, registry.find(request(name, source, 10, api))) << "equal values, other buffers";

    struct Case {
        const char* what;
        SDKMethodRegistry::Request request;
    };
    // The last row moves a letter between two fields: "run" with "main.c" and "ru" with "nmain.c"
    // both join to "runmain.c", so a key built by plain concatenation would take them for one
    // method.
    std::vector<Case> cases = {
        {"method name", request("runs", source, 10, api)},
        {"line", request(name, source, 11, api)},
        {"API name", request(name, source, 10, "kit2")},
        {"texts split differently", request("ru", "nmain.c", 10, api)},
    };
    // Each entry starts as a copy of base, then one text changes its CCSID from 367 to 1208 while
    // its bytes stay equal; a key that compared bytes alone would find id 1.
    Case ccsids[3] = {{"method name CCSID", base}, {"source CCSID", base}, {"API CCSID", base}};
    ccsids[0].request.methodName = text(name, 1208);
    ccsids[1].request.sourceFile = text(source, 1208);
    ccsids[2].request.apiName = text(api, 1208);
    cases.insert(cases.end(), ccsids, ccsids + 3);

    // Id 1 belongs to base, so the seven cases get 2 to 8 and expected ends at 9, one above the
    // size.
    int32_t expected = 2;
    for (const Case& c : cases) {
        EXPECT_EQ(0, registry.find(c.request)) << c.what;
        EXPECT_EQ(expected, registry.add(c.request)) << c.what;
        EXPECT_EQ(expected, registry.find(c.request)) << c.what;
        ++expected;
    }
    EXPECT_EQ(expected - 1, registry.size());
    EXPECT_EQ(1, registry.find(base)) << "the first method keeps its id";
}

TEST(SDKMethodRegistryTest, RecordsHoldCopiesOfTheTextsAndAreFoundById) {
    SDKMethodRegistry registry;
    std::string name = "method", source = "file.c", api = "api";
    SDKMethodRegistry::Request r = request(name.c_str(), source.c_str(), 7, api.c_str());
    r.methodName = text(name.c_str(), 1208);
    SDKMethodInfo* added = nullptr;
    ASSERT_EQ(1, registry.add(r, &added));
    // The new values are as long as the old ones and overwrite the characters the request points
    // to; a record that kept those pointers would now show X, Y and Z.
    name.assign("XXXXXX");
    source.assign("YYYYYY");
    api.assign("ZZZ");

    SDKMethodInfo* info = registry.get(1);
    ASSERT_EQ(added, info);
    EXPECT_EQ("method", bytesOf(info->m_methodName));
    EXPECT_EQ(1208, info->m_methodName.getCcsid());
    EXPECT_EQ("file.c", bytesOf(info->m_sourceFile));
    EXPECT_EQ("api", bytesOf(info->m_apiName));
    EXPECT_EQ(7, info->m_lineNumber);
    EXPECT_FALSE(info->m_argumentsRegistered);
    EXPECT_FALSE(info->m_returnTypeRegistered);
    // Ids start at 1 and one method was added, so 0 (what find returns for an unknown key) and 2
    // (one past the last) both yield null.
    EXPECT_EQ(nullptr, registry.get(0));
    EXPECT_EQ(nullptr, registry.get(2));
    EXPECT_EQ(nullptr, registry.get(-1));
}

TEST(SDKMethodRegistryTest, ArtificialMethodsCountAsRegisteredAndNullTextsAsEmpty) {
    SDKMethodRegistry registry;
    SDKMethodRegistry::Request r;
    r.methodName = util::TextRef(nullptr, 5, 367);  // null with a length: no text
    r.sourceFile = text("s");
    r.artificial = true;
    SDKMethodInfo* info = nullptr;
    ASSERT_EQ(1, registry.add(r, &info));
    EXPECT_TRUE(info->m_argumentsRegistered);
    EXPECT_TRUE(info->m_returnTypeRegistered);
    EXPECT_EQ(0, info->m_methodName.getLength());
    SDKMethodRegistry::Request same = r;
    // An empty text with a real pointer must match the null text with length 5; both carry CCSID
    // 367, so that cannot tell them apart.
    same.methodName = text("");
    same.artificial = false;
    EXPECT_EQ(1, registry.find(same)) << "the flag is no part of the key";
}

TEST(SDKMethodRegistryTest, ManyMethodsKeepTheirOrder) {
    SDKMethodRegistry registry;
    const int count = 20000;
    for (int i = 0; i < count; ++i) {
        // The name dies at the end of each pass, so later lookups can match only text the registry
        // holds itself.
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(i + 1, registry.add(request(name.c_str(), "f.c", i % 7, "api")));
    }
    // Looks up 21 methods, from 0 to 19940; the line is computed as i % 7 again because it is part
    // of the key.
    for (int i = 0; i < count; i += 997) {
        const std::string name = "m" + std::to_string(i);
        EXPECT_EQ(i + 1, registry.find(request(name.c_str(), "f.c", i % 7, "api")));
    }
    std::vector<SDKMethodInfo> all;
    registry.copyAll(all);
    ASSERT_EQ(static_cast<size_t>(count), all.size());
    EXPECT_EQ("m0", bytesOf(all.front().m_methodName));
    EXPECT_EQ("m19999", bytesOf(all.back().m_methodName));
}

}  // namespace
