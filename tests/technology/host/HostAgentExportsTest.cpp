// The set-up exports of the agent core: in-process (process-wide values, hence this binary of its own) and
// the export list of the built core library.
#include "technology/host/HostAgentService.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "util/Version.h"

namespace {

TEST(HostAgentExportsTest, TheSetUpExportsStoreTheLaunchersValues) {
    // The three unset checks must come before the setters: the values belong to the whole process,
    // so a setter called earlier in it would make them fail.
    EXPECT_FALSE(util::isBootstrapped());
    EXPECT_FALSE(util::isWaitConsumedSet());
    EXPECT_FALSE(util::isAgentCorePathSet());

    setBootstrapped(7, 2, 0, 1697);
    EXPECT_TRUE(util::isBootstrapped());
    EXPECT_STREQ("7.2.0.1697", util::getBootstrapVersionString().c_str());

    setWaitConsumed(1500000);
    EXPECT_TRUE(util::isWaitConsumedSet());
    EXPECT_EQ(1500000, util::getWaitConsumed());

    // A writable array, not a literal, so that the byte after the first slash can be changed once
    // the path is handed over.
    char path[] = "/opt/agent/lib/libqvagentcore.so";
    setAgentCorePath(path);
    path[1] = 'x';  // the core keeps its own copy
    EXPECT_STREQ("/opt/agent/lib/libqvagentcore.so", util::getAgentCorePath().c_str());
    setAgentCorePath(nullptr);
    EXPECT_TRUE(util::isAgentCorePathSet()) << "a null path is ignored";
    EXPECT_STREQ("/opt/agent/lib/libqvagentcore.so", util::getAgentCorePath().c_str());
}

// The exported symbols the core defines, as the dynamic symbol table lists them.
std::set<std::string> definedExports(const char* library) {
    std::set<std::string> names;
    // -D reads the dynamic symbol table and --defined-only drops the symbols the library merely
    // imports. With the error output discarded, a missing nm yields no lines and so an empty set.
    const std::string command = std::string("nm -D --defined-only '") + library + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A line such as "0000000000001139 T getZIZ" gives the name getZIZ; a line with fewer than
        // three fields is skipped.
        if (fields >> address >> type >> name) {
            names.insert(name);
        }
    }
    pclose(pipe);
    return names;
}

TEST(HostAgentExportsTest, TheCoreExportsTheLauncherKitAndJvmInterfacesOnly) {
    const std::set<std::string> names = definedExports(QV_AGENT_CORE_LIBRARY);
    if (names.empty()) {
        GTEST_SKIP() << "nm is not available";
    }
    const std::set<std::string> allowed = {
        "setBootstrapped",         "setWaitConsumed", "setAgentCorePath", "getHostAgentService",
        "releaseHostAgentService", "getZIZ",          "reinitializeZIZ",  "releaseZIZ",
        "JVM_OnLoad",              "Agent_OnLoad",    "Agent_OnAttach",   "Agent_OnUnload"};
    // The two loops check opposite directions: this one catches a symbol that leaked out, the next
    // one an entry point that was lost.
    for (const std::string& name : names) {
        EXPECT_EQ(1u, allowed.count(name)) << name << " is exported";
    }
    for (const std::string& name : allowed) {
        EXPECT_EQ(1u, names.count(name)) << name << " is missing";
    }
}

TEST(HostAgentExportsTest, TheLoadedCoreHasItsOwnSetUpValues) {
    // RTLD_NOW resolves the core's undefined functions here, so a missing one fails the load and
    // not a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries loaded
    // afterwards.
    void* core = dlopen(QV_AGENT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, core) << dlerror();
    typedef void (*SetPath)(const char*);
    SetPath setPath = reinterpret_cast<SetPath>(dlsym(core, "setAgentCorePath"));
    ASSERT_NE(nullptr, setPath);
    // This binary has a setAgentCorePath of its own; equal addresses would mean that the lookup in
    // the core ended at the test's copy.
    EXPECT_NE(reinterpret_cast<void*>(setPath), reinterpret_cast<void*>(&setAgentCorePath))
        << "the core binds its exports to its own code";
    setPath(nullptr);
    setPath("/somewhere/else/libqvagentcore.so");
    EXPECT_NE(nullptr, dlsym(core, "setBootstrapped"));
    EXPECT_NE(nullptr, dlsym(core, "setWaitConsumed"));
    // The mangled name of util::storeAgentCorePath(const char*); dlsym returns null for it as long
    // as the core does not export it.
    EXPECT_EQ(nullptr, dlsym(core, "_ZN4util18storeAgentCorePathEPKc")) << "internal code stays local";
    EXPECT_EQ(0, dlclose(core));
}

}  // namespace
