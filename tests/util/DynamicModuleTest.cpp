/*
 * Loads a real system library and looks up functions in it and in the running process. Failures of
 * the module class arrive as exceptions that name the module or symbol, while the process lookup
 * and the path test answer with false.
 */
#include "util/DynamicModule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/AprException.h"

namespace {

using util::DynamicModule;

TEST(DynamicModuleTest, ResolvesCosInLibm) {
    DynamicModule module;
    EXPECT_FALSE(module.isLoaded());
    module.load("libm.so.6");
    EXPECT_TRUE(module.isLoaded());
    // The address is untyped, so the cast has to match the C signature of cos; nothing checks it.
    auto cosine = reinterpret_cast<double (*)(double)>(module.resolve("cos"));
    ASSERT_NE(nullptr, cosine);
    EXPECT_DOUBLE_EQ(1.0, cosine(0.0));
    module.unload();
    EXPECT_FALSE(module.isLoaded());
    // Unloading again with no module loaded is allowed and does nothing visible.
    module.unload();
}

TEST(DynamicModuleTest, FailuresThrowWithTheirTexts) {
    DynamicModule module;
    try {
        // The %s and %n must come back unchanged in the message, which fails if the name is ever
        // used as a format string.
        module.load("/nonexistent/lib%s%n.so");
        FAIL() << "loaded a missing library";
    } catch (const util::AprException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Could not load module /nonexistent/lib%s%n.so: "))
            << e.what();
    }
    EXPECT_FALSE(module.isLoaded());
    try {
        module.resolve("cos");
        FAIL() << "resolved without a module";
    } catch (const util::AprException& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("Could not resolve symbol cos: ")) << e.what();
    }
    // The object that failed to load before is used again: a failure does not spoil it.
    module.load("libm.so.6");
    try {
        module.resolve("qv_no_such_symbol");
        FAIL() << "resolved a missing symbol";
    } catch (const util::AprException& e) {
        const std::string text = e.what();
        EXPECT_EQ(0u, text.find("Could not resolve symbol qv_no_such_symbol: ")) << text;
        // Neither the prefix nor the symbol contains a slash, so finding one means the loader's
        // own text with the library path was added.
        EXPECT_NE(std::string::npos, text.find('/')) << text;
    }
}

TEST(DynamicModuleTest, FindsSymbolsOfTheProcess) {
    void* address = nullptr;
    ASSERT_TRUE(util::findProcessSymbol("getpid", &address));
    ASSERT_NE(nullptr, address);
    EXPECT_EQ(getpid(), reinterpret_cast<pid_t (*)()>(address)());
    // Starts out non-null, so that a failed lookup that cleared the output would be noticed.
    void* untouched = &address;
    EXPECT_FALSE(util::findProcessSymbol("qv_no_such_symbol", &untouched));
    EXPECT_EQ(static_cast<void*>(&address), untouched);
    EXPECT_FALSE(util::findProcessSymbol(nullptr, &untouched));
}

TEST(DynamicModuleTest, PathExists) {
    EXPECT_TRUE(util::pathExists("/"));
    EXPECT_TRUE(util::pathExists("/bin/sh"));
    EXPECT_FALSE(util::pathExists("/nonexistent/qv"));
    EXPECT_FALSE(util::pathExists(""));
    EXPECT_FALSE(util::pathExists(nullptr));
}

}  // namespace
