// Arbitrary bytes as a class file for the class-file header parser, and the names it reads through the class
// exclusion decision. No read outside the image, no table sized by an unchecked count; a parse either
// yields complete names without NUL bytes or fails with one of its messages, and the flag for dynamic
// invocation only ever turns a success into a failure.
//
// The run is seeded with a few real class files: when the corpus folder (the first argument that is not an
// option) is empty, the JDK's jimage extracts them into it.

#include <apr_general.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzAgent.h"
#include "FuzzCorpus.h"
#include "agent/DebugFlags.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/ClassExclusions.h"
#include "util/Log.h"
#include "util/String.h"

extern char** environ;

namespace {

using fuzzsupport::require;
using technology::java::ByteCodeParser;
using technology::java::ClassExclusions;

const char* const kSeedClasses =
    "regex:/java.base/(java/lang/(Object|String|Runnable|Thread)"
    "|java/util/(HashMap|ArrayList|Map\\$Entry)|java/lang/invoke/LambdaMetafactory|module-info)\\.class";

struct Fixture {
    Fixture() {
        apr_pool_create(&pool, nullptr);
        log = new util::Log(pool);
        log->setConsoleLevel(util::Log::kNone);
        log->setFileLevel(util::Log::kNone);
        flags = new agent::DebugFlags(log);
        exclusions = new ClassExclusions(log, *flags);
        exclusions->addExclusions("starts:com.acme;contains:$Proxy;ends:Test;prefix:x");
        exclusions->addExcludedInterfaceName("java/io/Serializable");
    }
    ~Fixture() {
        delete exclusions;
        delete flags;
        delete log;
        apr_pool_destroy(pool);
    }
    apr_pool_t* pool = nullptr;
    util::Log* log;
    agent::DebugFlags* flags;
    ClassExclusions* exclusions;
};

Fixture* g_fixture = nullptr;

void seedCorpus(int argc, char** argv) {
#ifdef QV_JAVA_HOME
    const char* corpus = fuzz::emptyCorpusDirectory(argc, argv);
    if (corpus == nullptr) {
        return;
    }
    const std::string jimage = std::string(QV_JAVA_HOME) + "/bin/jimage";
    const std::string modules = std::string(QV_JAVA_HOME) + "/lib/modules";
    const char* const args[] = {jimage.c_str(), "extract",    "--dir",         corpus,
                                "--include",    kSeedClasses, modules.c_str(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, jimage.c_str(), nullptr, nullptr, const_cast<char* const*>(args), environ) == 0) {
        int status = 0;
        waitpid(child, &status, 0);
    }
#else
    (void)argc;
    (void)argv;
#endif
}

bool isKnownMessage(const util::String& message) {
    const char* const known[] = {ByteCodeParser::kInvalidByteCode,        ByteCodeParser::kInvalidFormat,
                                 ByteCodeParser::kCannotReadConstantPool, ByteCodeParser::kInvalidClassIndex,
                                 ByteCodeParser::kInvalidEntry,           ByteCodeParser::kOutOfScope,
                                 ByteCodeParser::kMissingClassName,       ByteCodeParser::kMissingSuperClass,
                                 ByteCodeParser::kDynamicNotSupported};
    for (const char* text : known) {
        if (message.equals(text)) {
            return true;
        }
    }
    return false;
}

bool isCleanName(const util::String& name) {
    return static_cast<int>(std::strlen(name.c_str())) == name.length();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    if (apr_initialize() != APR_SUCCESS) {
        return 1;
    }
    g_fixture = new Fixture();
    // The sets' entries are reachable only through pool memory, which the leak checker does not scan: the
    // fixture goes before the checker looks (handlers registered later run first).
    std::atexit([] { delete g_fixture; });
    seedCorpus(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int32_t length = size > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(size);
    ByteCodeParser allowed(g_fixture->log);
    const bool parsed = allowed.parse(data, length, true);
    require(parsed != allowed.hasError());
    if (!parsed) {
        require(isKnownMessage(allowed.getErrorMessage()));
    } else {
        require(!allowed.getClassName().isEmpty() && isCleanName(allowed.getClassName()));
        require(isCleanName(allowed.getSuperClassName()));
        require(!allowed.getSuperClassName().isEmpty() || allowed.getClassName().equals("java/lang/Object"));
        require(allowed.getInterfaceCount() >= 0 && allowed.getInterfaceCount() <= 65535);
        require((allowed.getInterfaceCount() == 0) == (allowed.getInterfaces() == nullptr));
        for (int32_t i = 0; i < allowed.getInterfaceCount(); ++i) {
            require(isCleanName(allowed.getInterfaces()[i]));
        }
        require(allowed.getClassBytes() == data && allowed.getClassLength() == length);
        require(allowed.getAccessFlags() >= 0 && allowed.getAccessFlags() <= 0xffff);
        g_fixture->exclusions->isClassExcluded(allowed.getClassName(), allowed.getSuperClassName(),
                                               allowed.getInterfaceCount(), allowed.getInterfaces());
    }

    ByteCodeParser refused(g_fixture->log);
    const bool parsedWithoutDynamic = refused.parse(data, length, false);
    require(!parsedWithoutDynamic || parsed);
    if (parsed) {
        require(parsedWithoutDynamic == !allowed.usesDynamicInvocation());
        require(refused.getClassName().equals(allowed.getClassName()));
    }
    // A parser that failed refuses a second image.
    if (!parsedWithoutDynamic) {
        require(!refused.parse(data, length, true));
    }
    return 0;
}
