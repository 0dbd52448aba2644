/*
 * Checks how command line text, environment variables and the VM's class path property are
 * combined into a start class or jar, a class path, an application command line and a detected
 * application server. The table tests pass text straight to setCommandLine, which parses it at
 * once. The fixture tests put a command line file under a temporary root instead and let
 * checkEnvironment or getProperties run the whole detection, so setRoot has to come before either
 * call. Log output and properties are checked too, including that sensitive argument values are
 * masked in both.
 */
#include "technology/java/JavaEnvironment.h"

#include <gtest/gtest.h>
#include <jvmti.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "support/FakeJvmti.h"
#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace {

using technology::java::JavaEnvironment;
using testsupport::ScopedEnv;

// A std::string cannot be built from a null pointer, so null becomes a marker that also reads well
// in a failure message. An empty string stays empty and therefore still differs from null.
std::string text(const char* value) {
    return value != nullptr ? value : "(none)";
}

// Copies the entries into a map so that tests can ask for a key, or for its absence, without
// depending on the order in which Properties iterates.
std::map<std::string, std::string> contents(const util::Properties& properties) {
    std::map<std::string, std::string> out;
    for (const auto& entry : properties) {
        out[entry.getKey().c_str()] = entry.getValue().c_str();
    }
    return out;
}

// The variables the detection reads, unset for each test.
class JavaEnvironmentTest : public ::testing::Test {
protected:
    // The ScopedEnv objects are kept in m_env so that they last as long as the fixture rather than
    // one turn of the loop. The variables are unset and not emptied, because an empty cell_name
    // already counts as a sign of an application server. A test that needs a value declares its
    // own ScopedEnv on top.
    void SetUp() override {
        for (const char* name : {"CLASSPATH", "cell_name", "node_name", "server_specific_name"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
    }

    // A /proc below the test's own root with this process's command line (arguments joined by zero bytes).
    void writeCommandLine(const std::vector<std::string>& arguments) {
        // Each argument, the last one included, is followed by a zero byte, as Linux does in
        // /proc. Command lines read back from here therefore end in a space: the single
        // application argument "a" comes out as "a ".
        std::string bytes;
        for (const std::string& argument : arguments) {
            bytes += argument;
            bytes += '\0';
        }
        // The directory carries this process's id because the detection looks up the process it
        // runs in. A failed ASSERT leaves only this helper, so the calling test would carry on
        // without the file.
        ASSERT_TRUE(testsupport::writeFileMakingDirs(
            m_root.path() + "/proc/" + std::to_string(getpid()) + "/cmdline", bytes));
    }

    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    // Starts without a /proc, so a test that never calls writeCommandLine runs the detection with
    // no command line to read.
    testsupport::TempDir m_root;
};

TEST(JavaEnvironmentCommandLineTest, StartClassStartJarClassPathAndApplicationArguments) {
    // A nullptr in an expected field means that the getter has to return null, not an empty
    // string.
    struct Case {
        const char* commandLine;
        const char* classPath;
        const char* startClass;
        const char* startJar;
        const char* application;
    };
    // Repeated class path options add up: "-cp a.jar -classpath b.jar" gives "a.jar:b.jar". Quotes
    // group words but stay in the value, so "c d.jar" keeps its quotes. The wrapper class is
    // passed over and the class after it is the start class. What follows the start class or jar
    // is kept as written, with double and trailing spaces.
    const std::vector<Case> cases = {
        {"java -cp a.jar -Xmx512m com.example.Main x y", "a.jar", "com.example.Main", nullptr, "x y"},
        {"java -cp a.jar -classpath b.jar Main", "a.jar:b.jar", "Main", nullptr, nullptr},
        {"java -jar app.jar arg", nullptr, nullptr, "app.jar", "arg"},
        {"java -Dx=1 org.tanukisoftware.wrapper.WrapperSimpleApp com.example.Main a", nullptr,
         "com.example.Main", nullptr, "a"},
        {"java  -cp  a.jar   Main   x  \"y z\" ", "a.jar", "Main", nullptr, "x  \"y z\" "},
        {"java \"-Dp=a b\" -cp \"c d.jar\" Main", "\"c d.jar\"", "Main", nullptr, nullptr},
        // Only the first start class or jar counts: what follows belongs to the application.
        {"java Main -jar x.jar", nullptr, "Main", nullptr, "-jar x.jar"},
        {"java -jar a.jar Main", nullptr, nullptr, "a.jar", "Main"},
        // Options of newer launchers whose value is the next parameter.
        {"java --add-opens java.base/java.lang=ALL-UNNAMED -p mods --class-path a.jar Main", "a.jar", "Main",
         nullptr, nullptr},
        {"java -m app/com.example.Main x", nullptr, "app/com.example.Main", nullptr, "x"},
        // A value that is missing.
        {"java -cp", nullptr, nullptr, nullptr, nullptr},
        {"java -Xmx1g -jar", nullptr, nullptr, nullptr, nullptr},
        {"java", nullptr, nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr, nullptr},
        // An unbalanced quote makes the rest one parameter.
        {"java -cp \"a b Main", "\"a b Main", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Neither a log nor a JVMTI environment is needed for parsing, so both are null. A new
        // object for each row keeps one row's results out of the next.
        JavaEnvironment environment(nullptr, nullptr);
        environment.setCommandLine(c.commandLine);
        EXPECT_EQ(text(c.classPath), text(environment.getClassPath())) << c.commandLine;
        EXPECT_EQ(text(c.startClass), text(environment.getStartClass())) << c.commandLine;
        EXPECT_EQ(text(c.startJar), text(environment.getStartJar())) << c.commandLine;
        EXPECT_EQ(text(c.application), text(environment.getApplicationCommandLine())) << c.commandLine;
        // Parsing must leave the stored text as it was given. For the empty row this also shows
        // that an empty command line is kept as "" and does not turn into null.
        EXPECT_STREQ(c.commandLine, environment.getCommandLine());
    }
    // A null command line is accepted and stays null, unlike the empty one in the table.
    JavaEnvironment environment(nullptr, nullptr);
    environment.setCommandLine(nullptr);
    EXPECT_EQ(nullptr, environment.getCommandLine());
}

TEST(JavaEnvironmentAppServerTest, EachRuleAndTheFirstThatMatches) {
    // A server of 0 means that no rule matched. A major version of 0 means that the matching rule
    // says nothing about the version, as only the two JBoss rows expect one.
    struct Case {
        const char* commandLine;
        int32_t server;
        int32_t major;
        const char* node;
        const char* cell;
    };
    // The weblogic.Name value is found before or after the start class; it keeps its quotes, and
    // an empty value counts as no name. Property rules compare a prefix up to the dot:
    // "-Dpartition.name=p1" gives 7, while "-Dpartitions=p1" gives 0. The jar oc4j.jar has to be
    // named without a directory, whereas jboss-modules.jar is recognised with one. Where several
    // rules could apply, the Tomcat start class (4) wins over both property rules, and
    // weblogic.Server (1) wins over the instanceRoot property (8).
    const std::vector<Case> cases = {
        {"java -cp ws.jar com.ibm.ws.bootstrap.WSLauncher com.ibm.ws.runtime.WsServer /cfg cellA nodeA "
         "server1",
         2, 0, "server1", "cellA"},
        {"java com.ibm.wsspi.bootstrap.WSPreLauncher  com.ibm.ws.runtime.WsServer /cfg cellA nodeA server1  ",
         2, 0, "server1", "cellA"},
        {"java com.ibm.ws.bootstrap.WSLauncher com.ibm.ws.runtime.WsServer", 2, 0, nullptr, nullptr},
        {"java com.ibm.ws.bootstrap.WSLauncher com.ibm.ws.runtime.WsServer nodeOnly", 2, 0, "nodeOnly",
         nullptr},
        // Without a space before the next-to-last word, the cell name starts at the second character.
        {"java com.ibm.ws.bootstrap.WSLauncher com.ibm.ws.runtime.WsServer cellX nodeY", 2, 0, "nodeY",
         "om.ibm.ws.runtime.WsServer"},
        {"java com.ibm.ws.bootstrap.WSLauncher -x a b c", 2, 0, nullptr, nullptr},
        {"java com.ibm.ws.bootstrap.WSLauncher", 2, 0, nullptr, nullptr},
        {"java -Dweblogic.Name=AdminServer -cp wl.jar weblogic.Server", 1, 0, "AdminServer", nullptr},
        {"java -cp wl.jar weblogic.Server -Dweblogic.Name=\"Admin Server\"", 1, 0, "\"Admin Server\"",
         nullptr},
        {"java weblogic.Server -Dweblogic.Name=", 1, 0, nullptr, nullptr},
        {"java weblogic.Server", 1, 0, nullptr, nullptr},
        {"java -jar oc4j.jar", 5, 0, nullptr, nullptr},
        {"java -jar /opt/oc4j.jar", 0, 0, nullptr, nullptr},
        {"java org.apache.catalina.startup.Bootstrap start", 4, 0, nullptr, nullptr},
        {"java org.jboss.Main -c default", 3, 6, nullptr, nullptr},
        {"java -jar /opt/jboss/jboss-modules.jar -mp modules", 3, 7, nullptr, nullptr},
        {"java -Dpartition.name=p1 com.borland.Server", 7, 0, nullptr, nullptr},
        {"java -Dpartitions=p1 com.borland.Server", 0, 0, nullptr, nullptr},
        {"java -Dcom.sun.aas.instanceRoot=/glassfish com.sun.enterprise.Main", 8, 0, nullptr, nullptr},
        // The first rule that matches decides.
        {"java -Dcom.sun.aas.instanceRoot=/x -Dpartition.a=1 org.apache.catalina.startup.Bootstrap", 4, 0,
         nullptr, nullptr},
        {"java -Dweblogic.Name=N -Dcom.sun.aas.instanceRoot=/x weblogic.Server", 1, 0, "N", nullptr},
        // Case matters, and "equals" is the whole text.
        {"java Weblogic.Server", 0, 0, nullptr, nullptr},
        {"java weblogic.ServerX", 0, 0, nullptr, nullptr},
        {"java com.example.Main", 0, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        JavaEnvironment environment(nullptr, nullptr);
        environment.setCommandLine(c.commandLine);
        // The return value reports that the detection ran, not that it found something: it is 0
        // for the rows that expect no server as well.
        EXPECT_EQ(0, environment.detectAppServer());
        EXPECT_EQ(c.server, environment.getDetectedAppServer()) << c.commandLine;
        EXPECT_EQ(c.major, environment.getDetectedVersionMajor()) << c.commandLine;
        EXPECT_EQ(text(c.node), text(environment.getDetectedNodeName())) << c.commandLine;
        EXPECT_EQ(text(c.cell), text(environment.getDetectedCellName())) << c.commandLine;
        // No command line yields a server name. It comes from the server_specific_name variable,
        // which a later test covers.
        EXPECT_EQ(nullptr, environment.getDetectedServerName()) << c.commandLine;
    }
}

TEST_F(JavaEnvironmentTest, TheWholeDetectionFromProcAndVariables) {
    // The last option and -Dtoken carry the values to be masked, in the two forms that occur:
    // joined to the name by an equals sign, and as the argument that follows.
    writeCommandLine({"java", "-cp", "x", "-Dtoken=t0", "org.apache.catalina.startup.Bootstrap", "start",
                      "--password", "hunter2"});
    // With no JVMTI environment nothing replaces the collected class path, so this value is
    // appended to the one from -cp and gives "x:/env/lib".
    ScopedEnv classPath("CLASSPATH", "/env/lib");
    auto log = configtest::makeLog();
    JavaEnvironment environment(log.get(), nullptr);
    environment.setRoot(m_root.path().c_str());
    std::vector<configtest::Entry> entries;
    // The test does not delete this pointer, in contrast to the result of createProperties, which
    // a later test takes over in a unique_ptr.
    util::Properties* properties = nullptr;
    // No checkEnvironment call comes first: getProperties runs the detection itself, so its log
    // messages fall inside the capture.
    entries = configtest::capture([&] { properties = environment.getProperties(); });
    ASSERT_NE(nullptr, properties);
    EXPECT_EQ(4, environment.getDetectedAppServer());
    EXPECT_STREQ("x:/env/lib", environment.getClassPath());
    const auto values = contents(*properties);
    // Masking replaces the value and keeps the option's name, so "-Dtoken=t0" becomes
    // "-Dtoken=***" and the argument after --password becomes "***". The application command line
    // is masked as well as the full one.
    const std::map<std::string, std::string> expected = {
        {"agent.environment.hasStartClass", "true"},
        {"agent.environment.startClass", "org.apache.catalina.startup.Bootstrap"},
        {"agent.environment.hasStartJar", "false"},
        {"agent.environment.hasApplicationCommandLine", "true"},
        {"agent.environment.applicationCommandLine", "start --password *** "},
        {"agent.environment.hasClassPath", "true"},
        {"agent.environment.classPath", "x:/env/lib"},
        {"agent.environment.commandLine",
         "java -cp x -Dtoken=*** org.apache.catalina.startup.Bootstrap start --password *** "},
        {"agent.environment.hasDetectedAppServer", "true"},
        {"agent.environment.detectedAppServer", "4"},
    };
    // Looking up the count first turns a missing key into a readable mismatch, where at() alone
    // would throw. Keys that are not listed here do not fail the test.
    for (const auto& entry : expected) {
        EXPECT_EQ(entry.second, values.count(entry.first) ? values.at(entry.first) : "(absent)")
            << entry.first;
    }
    // A value that was not found has no key of its own; only its "has" entry is present, set to
    // false.
    EXPECT_EQ(0u, values.count("agent.environment.startJar"));
    // Whole vectors are compared, so an additional, missing or reordered message at this level
    // fails the test too.
    EXPECT_EQ(
        (std::vector<std::string>{"Command line: java -cp x -Dtoken=*** "
                                  "org.apache.catalina.startup.Bootstrap start --password *** ",
                                  "Application command line: start --password *** ", "Classpath: x:/env/lib",
                                  "Start class: org.apache.catalina.startup.Bootstrap"}),
        configtest::textsAt(entries, "fine"));
    EXPECT_EQ((std::vector<std::string>{"Detected application server: Apache Tomcat"}),
              configtest::textsAt(entries, "info"));
    // This goes through the captured entries of every level, so a message added later at another
    // level cannot print the values unnoticed.
    for (const configtest::Entry& entry : entries) {
        EXPECT_EQ(std::string::npos, entry.text.find("hunter2")) << entry.text;
        EXPECT_EQ(std::string::npos, entry.text.find("t0")) << entry.text;
    }
}

TEST_F(JavaEnvironmentTest, TheJvmClassPathReplacesTheOthers) {
    // Both other sources are filled, so the result tells which path was taken: "/vm/classes" alone
    // means replaced, "x:/env/lib" means that the collected value was kept.
    writeCommandLine({"java", "-cp", "x", "Main"});
    ScopedEnv classPath("CLASSPATH", "/env/lib");
    struct Case {
        const char* what;
        bool withJvmti;
        bool propertySet;
        jvmtiError error;
        std::string classPath;
    };
    // The VM's value replaces the others only when the call succeeds and the property exists. In
    // the other rows the class path built from the command line and the variable has to survive
    // untouched.
    const std::vector<Case> cases = {
        {"the VM's", true, true, JVMTI_ERROR_NONE, "/vm/classes"},
        {"JVMPI", false, true, JVMTI_ERROR_NONE, "x:/env/lib"},
        {"a failed call", true, true, JVMTI_ERROR_WRONG_PHASE, "x:/env/lib"},
        {"no such property", true, false, JVMTI_ERROR_NONE, "x:/env/lib"},
    };
    for (const Case& c : cases) {
        // Declared before the JavaEnvironment that uses it, so it is destroyed after it. A new
        // fake for each row also starts the call and allocation counts afresh.
        testsupport::FakeJvmti jvmti;
        if (c.propertySet) {
            jvmti.setSystemProperty("java.class.path", "/vm/classes");
        }
        if (c.error != JVMTI_ERROR_NONE) {
            jvmti.fail("GetSystemProperty", c.error);
        }
        JavaEnvironment environment(nullptr, c.withJvmti ? jvmti.env() : nullptr);
        environment.setRoot(m_root.path().c_str());
        // A failed property call is not a failed detection: the result is 0 in each row.
        EXPECT_EQ(0, environment.checkEnvironment());
        EXPECT_EQ(c.classPath, text(environment.getClassPath())) << c.what;
        // One call is expected even in the row where it fails, so the property is not asked for
        // again.
        EXPECT_EQ(c.withJvmti ? 1 : 0, jvmti.calls("GetSystemProperty")) << c.what;
        // The environment is still alive here and its class path was just read, so that text has
        // to be its own copy and not the VM's buffer.
        EXPECT_EQ(0u, jvmti.liveAllocations()) << c.what << ": every copy goes back to the VM";
        EXPECT_EQ(0, jvmti.badDeallocations()) << c.what;
    }
}

TEST_F(JavaEnvironmentTest, VariablesNameAWebSphereProcessUnlessTheCommandLineTellsOtherwise) {
    struct Case {
        std::vector<std::string> commandLine;
        const char* cell;
        const char* node;
        const char* server;
        int32_t detected;
    };
    // One variable is enough, and it counts by being set: an empty cell_name still gives 2. In the
    // last row the command line already matches Tomcat, so the server stays 4 although
    // server_specific_name is set.
    const std::vector<Case> cases = {
        {{"java", "com.example.Main"}, nullptr, nullptr, "srv1", 2},
        {{"java", "com.example.Main"}, "c1", "n1", nullptr, 2},
        {{"java", "com.example.Main"}, "", nullptr, nullptr, 2},
        {{"java", "com.example.Main"}, nullptr, nullptr, nullptr, 0},
        {{"java", "org.apache.catalina.startup.Bootstrap"}, nullptr, nullptr, "srv1", 4},
    };
    for (const Case& c : cases) {
        // The file is written again for each row at the same path, as the process id does not
        // change.
        writeCommandLine(c.commandLine);
        ScopedEnv cell("cell_name", c.cell);
        ScopedEnv node("node_name", c.node);
        ScopedEnv server("server_specific_name", c.server);
        JavaEnvironment environment(nullptr, nullptr);
        environment.setRoot(m_root.path().c_str());
        EXPECT_EQ(0, environment.checkEnvironment());
        EXPECT_EQ(c.detected, environment.getDetectedAppServer()) << c.commandLine.back();
        // The three names are reported as the variables give them whichever server was detected,
        // so the Tomcat row still expects "srv1" as its server name.
        EXPECT_EQ(text(c.cell), text(environment.getDetectedCellName()));
        EXPECT_EQ(text(c.node), text(environment.getDetectedNodeName()));
        EXPECT_EQ(text(c.server), text(environment.getDetectedServerName()));
    }
}

TEST_F(JavaEnvironmentTest, WithoutACommandLineTheRestStillRuns) {
    ScopedEnv classPath("CLASSPATH", "/env/lib");
    ScopedEnv server("server_specific_name", "srv");
    auto log = configtest::makeLog();
    JavaEnvironment environment(log.get(), nullptr);
    environment.setRoot(m_root.path().c_str());  // no /proc there
    // A command line that cannot be read costs one warning, while checkEnvironment still returns 0
    // and goes on to the variables.
    std::vector<configtest::Entry> entries =
        configtest::capture([&] { EXPECT_EQ(0, environment.checkEnvironment()); });
    EXPECT_EQ((std::vector<std::string>{"Could not retrieve command line"}),
              configtest::textsAt(entries, "warning"));
    EXPECT_EQ(nullptr, environment.getCommandLine());
    EXPECT_STREQ("/env/lib", environment.getClassPath());
    // With no command line to match, the variable alone decides.
    EXPECT_EQ(2, environment.getDetectedAppServer());
    // The detection has already run, so the properties are built from its results directly; the
    // caller owns the object returned.
    std::unique_ptr<util::Properties> properties(environment.createProperties());
    const auto values = contents(*properties);
    // The "has" keys are written even when nothing was found, so a reader can rely on them, while
    // the matching value keys are left out.
    EXPECT_EQ("false", values.at("agent.environment.hasStartClass"));
    EXPECT_EQ("false", values.at("agent.environment.hasStartJar"));
    EXPECT_EQ("false", values.at("agent.environment.hasApplicationCommandLine"));
    EXPECT_EQ("true", values.at("agent.environment.hasClassPath"));
    EXPECT_EQ(0u, values.count("agent.environment.startClass"));
    EXPECT_EQ(0u, values.count("agent.environment.applicationCommandLine"));
}

// A second run (the properties are asked for again after a failure) starts from nothing.
TEST_F(JavaEnvironmentTest, RunningTheDetectionAgainCountsNothingTwice) {
    writeCommandLine({"java", "-cp", "x", "Main", "a"});
    ScopedEnv classPath("CLASSPATH", "/env/lib");
    JavaEnvironment environment(nullptr, nullptr);
    environment.setRoot(m_root.path().c_str());
    EXPECT_EQ(0, environment.checkEnvironment());
    // If the second run added to the first one's results, the class path would become
    // "x:/env/lib:x:/env/lib".
    EXPECT_EQ(0, environment.checkEnvironment());
    EXPECT_STREQ("x:/env/lib", environment.getClassPath());
    EXPECT_STREQ("Main", environment.getStartClass());
    EXPECT_STREQ("a ", environment.getApplicationCommandLine());
}

}  // namespace
