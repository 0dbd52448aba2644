#pragma once

#include <jvmti.h>

#include <cstdint>

#include "technology/shared/Environment.h"
#include "util/Properties.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

// What the Java agent knows of the Java process it runs in: beyond the base's findings, the start class or
// start jar, the class path and the application's own arguments, read from the java launcher's command line,
// the environment and the JVM's "java.class.path"; and which Java application server the process is, told
// by its start class, its start jar, system properties on its command line and a few variables. Built and
// read on the agent's start-up thread; every text lives in the environment's pool.
class JavaEnvironment : public shared::Environment {
public:
    // Property keys added to the base's.
    static constexpr const char* kHasStartClass = "agent.environment.hasStartClass";
    static constexpr const char* kStartClass = "agent.environment.startClass";
    static constexpr const char* kHasStartJar = "agent.environment.hasStartJar";
    static constexpr const char* kStartJar = "agent.environment.startJar";
    static constexpr const char* kHasApplicationCommandLine = "agent.environment.hasApplicationCommandLine";
    static constexpr const char* kApplicationCommandLine = "agent.environment.applicationCommandLine";
    static constexpr const char* kHasClassPath = "agent.environment.hasClassPath";
    static constexpr const char* kClassPath = "agent.environment.classPath";

    // Application server codes this detection sets (the base's name table).
    static constexpr int32_t kWebLogic = 1;
    static constexpr int32_t kWebSphere = 2;
    static constexpr int32_t kJBoss = 3;
    static constexpr int32_t kTomcat = 4;
    static constexpr int32_t kOracle10g = 5;
    static constexpr int32_t kBorland = 7;
    static constexpr int32_t kSunAppServer = 8;

    // log (may be null) and jvmti are not owned; jvmti is null without JVMTI (a JVMPI agent), and the JVM's
    // class path is then not asked for.
    JavaEnvironment(util::Log* log, jvmtiEnv* jvmti);
    ~JavaEnvironment() override;

    // Keeps a copy of a non-null text as the command line and reads the start class, start jar, class path
    // and application command line from it; null changes nothing.
    void setCommandLine(const char* text) override;
    // The base's properties and the keys above; the application command line with its secrets masked.
    util::Properties* createProperties() override;
    // Applies the first application server rule that matches; returns 0.
    int32_t detectAppServer() override;
    // The whole detection from a fresh start: command line, variables, the JVM's class path, then the base's
    // detection. Returns 0, the base's error, or kOutOfMemory.
    int32_t checkEnvironment() override;

    // The process's own command line (below the root; see setRoot); a warning when it cannot be read.
    virtual void readCommandLine();
    // "CLASSPATH" extends the class path; "cell_name", "node_name" and "server_specific_name" name an IBM
    // WebSphere process while no application server is known.
    virtual void readEnvironmentVariables();
    // The JVM's "java.class.path" replaces the class path when JVMTI can give it.
    virtual void readJvmClassPath();

    const char* getStartClass() const { return m_startClass; }
    const char* getStartJar() const { return m_startJar; }
    const char* getClassPath() const { return m_classPath; }

    // The directory below which /proc is read ("/" by default); for tests.
    void setRoot(const util::String& root) { m_root = root; }

private:
    // The class path := text, or the known class path, ':' and text.
    void appendClassPath(const util::String& text);
    void detectWebSphereNames();
    void detectWebLogicName();

    jvmtiEnv* m_jvmti;
    util::String m_root;
    const char* m_startClass;
    const char* m_startJar;
    const char* m_classPath;
};

}  // namespace java
}  // namespace technology
