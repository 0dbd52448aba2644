/*
 * Works out how the Java application was started and which application server it runs in, from the
 * command line, environment variables and JVMTI. checkEnvironment drives this: it clears the
 * earlier findings, then reads the sources in an order that matters, since CLASSPATH extends what
 * the command line gave while the JVM's own class path replaces both. The base's detection runs
 * after them. detectAppServer judges by the start class, start jar and command line, so
 * setCommandLine must have filled these first. createProperties then turns the findings into
 * properties.
 */
#include "technology/java/JavaEnvironment.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/SecretMask.h"
#include "technology/java/ModifiedUtf8.h"
#include "util/ArrayList.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

// Options of the java launcher (Java 9 and later) whose value is the next parameter; without this the value
// would be taken for the start class.
const char* const kOptionsWithValue[] = {
    "--module-path", "-p",          "--upgrade-module-path", "--add-modules",   "--add-opens",
    "--add-exports", "--add-reads", "--patch-module",        "--limit-modules", "--source"};

// Only exact matches count. "--module-path=mods" carries its value in the same parameter, so it
// must not match here, or the parameter after it would be skipped.
bool isOptionWithValue(const util::String& parameter) {
    for (const char* option : kOptionsWithValue) {
        if (parameter.equals(option)) {
            return true;
        }
    }
    return false;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// Null matches nothing, here and in equals, so the detection rules can test a start class, start
// jar or command line that was never found.
bool contains(const char* text, const char* part) {
    return text != nullptr && std::strstr(text, part) != nullptr;
}

bool equals(const char* text, const char* other) {
    return text != nullptr && std::strcmp(text, other) == 0;
}

}  // namespace

JavaEnvironment::JavaEnvironment(util::Log* log, jvmtiEnv* jvmti)
    : shared::Environment(log),
      m_jvmti(jvmti),
      m_root("/"),
      m_startClass(nullptr),
      m_startJar(nullptr),
      m_classPath(nullptr) {}

JavaEnvironment::~JavaEnvironment() = default;

// With "a.jar" known, adding "b.jar:c.jar" gives "a.jar:b.jar:c.jar". Earlier entries stay in
// front, as the order of a class path decides which class is found first.
void JavaEnvironment::appendClassPath(const util::String& text) {
    if (m_classPath == nullptr) {
        m_classPath = copyText(text.c_str());
        return;
    }
    util::String joined(m_classPath);
    joined += ":";
    joined += text;
    m_classPath = copyText(joined.c_str());
}

void JavaEnvironment::setCommandLine(const char* text) {
    if (text == nullptr) {
        return;
    }
    shared::Environment::setCommandLine(text);
    // Split from the stored copy, so that each parameter's m_start is an offset that also fits
    // m_commandLine.
    const util::String commandLine(m_commandLine);
    util::ArrayList<Param> params;
    splitParams(commandLine, params);
    // The first parameter is the program.
    for (int i = 1; i < params.size(); ++i) {
        const Param& param = params.get(i);
        const util::String& text = param.m_text;
        const bool hasValue = i + 1 < params.size();
        // Tested at the top of the round, so it takes effect on the parameter after the start
        // class or jar. Without such a parameter the application command line is not set.
        if (m_startClass != nullptr || m_startJar != nullptr) {
            // Everything from here on belongs to the application.
            m_applicationCommandLine = copyText(m_commandLine + param.m_start);
            return;
        }
        // The options that take a value have to be tested before the general "-" branch below,
        // which would pass over the option and leave its value to be taken for the start class.
        if (text.startsWith("-cp") || text.startsWith("-classpath") || text.equals("--class-path")) {
            if (hasValue) {
                appendClassPath(params.get(++i).m_text);
            }
        } else if (text.startsWith("-jar")) {
            if (hasValue) {
                m_startJar = copyText(params.get(++i).m_text.c_str());
            }
        } else if (text.equals("-m") || text.equals("--module")) {
            // The main module and class: the application starts there.
            if (hasValue) {
                // The value is kept whole, such as "shop/shop.Main", so the exact class name
                // comparisons in detectAppServer do not match this form.
                m_startClass = copyText(params.get(++i).m_text.c_str());
            }
        } else if (isOptionWithValue(text)) {
            // No check for a following parameter is needed: if the option is the last one, the
            // loop simply ends.
            ++i;
        } else if (text.startsWith("-") || text.startsWith("\"-")) {
            // an option of the launcher or the VM
        } else if (text.startsWith("org.tanukisoftware.wrapper")) {
            // the service wrapper's launcher class, not the application's
        } else {
            // The first word that is neither an option nor an option's value. After a skipped
            // wrapper class this is the next such word, so
            // "org.tanukisoftware.wrapper.WrapperSimpleApp shop.Main" gives "shop.Main".
            m_startClass = copyText(text.c_str());
        }
    }
}

// A failure is only logged, and detection goes on with the variables and the JVM's class path.
void JavaEnvironment::readCommandLine() {
    if (readProcessCommandLine(m_root.c_str()) != 0) {
        logFormatted(util::Log::kWarning, "Could not retrieve command line");
    }
}

void JavaEnvironment::readEnvironmentVariables() {
    const char* classPath = std::getenv("CLASSPATH");
    if (classPath != nullptr) {
        appendClassPath(util::String(classPath));
    }
    // CLASSPATH is taken in any case, but the generic variable names below count only while no
    // server has been recognised, so they cannot override an earlier finding.
    if (m_detectedAppServer != 0) {
        return;
    }
    const char* cell = std::getenv("cell_name");
    const char* node = std::getenv("node_name");
    const char* server = std::getenv("server_specific_name");
    if (cell != nullptr) {
        // getenv returns memory of the process environment, which a later change may overwrite, so
        // the text is copied.
        m_detectedCellName = copyText(cell);
    }
    if (node != nullptr) {
        m_detectedNodeName = copyText(node);
    }
    if (server != nullptr) {
        m_detectedServerName = copyText(server);
    }
    // One of the three variables is enough; the names of the others stay unset.
    if (cell != nullptr || node != nullptr || server != nullptr) {
        m_detectedAppServer = kWebSphere;
    }
}

// When the property cannot be read, the class path gathered from the command line and CLASSPATH
// stays in place. Otherwise it is replaced, not extended, so its entries do not appear twice.
void JavaEnvironment::readJvmClassPath() {
    if (m_jvmti == nullptr) {
        return;
    }
    char* value = nullptr;
    if (m_jvmti->GetSystemProperty("java.class.path", &value) != JVMTI_ERROR_NONE || value == nullptr) {
        return;
    }
    // The VM's copy goes back to the VM on every path.
    struct Deallocator {
        jvmtiEnv* jvmti;
        char* value;
        ~Deallocator() { jvmti->Deallocate(reinterpret_cast<unsigned char*>(value)); }
    } deallocator{m_jvmti, value};
    // A path list for the Collector: standard UTF-8, not the VM's modified one.
    m_classPath = copyText(StandardUtf8Text(value).get());
}

void JavaEnvironment::detectWebSphereNames() {
    if (m_applicationCommandLine == nullptr) {
        return;
    }
    util::String text(m_applicationCommandLine);
    // A blank left at the end would make the last word empty.
    text.trim();
    // The words are read by position, which has a meaning only for this server class. For other
    // programs the names are left as they are.
    if (text.indexOf(util::String("com.ibm.ws.runtime.WsServer")) < 0) {
        return;
    }
    // "... WsServer <configuration> <cell> <node> <server>": the node name is the last word, the cell name
    // the one before the next-to-last.
    const int last = text.lastIndexOf(' ');
    if (last <= 0) {
        return;
    }
    const util::String node = text.substring(last + 1);
    if (!node.isEmpty()) {
        m_detectedNodeName = copyText(node.c_str());
    }
    const int beforeLast = text.lastIndexOf(' ', last);
    if (beforeLast <= 0) {
        return;
    }
    const int start = text.lastIndexOf(' ', beforeLast);
    const util::String cell =
        start >= 0 ? text.substring(start + 1, beforeLast) : text.substring(1, beforeLast);
    if (!cell.isEmpty()) {
        m_detectedCellName = copyText(cell.c_str());
    }
}

void JavaEnvironment::detectWebLogicName() {
    static const char kNameOption[] = "-Dweblogic.Name=";
    const char* found = m_commandLine != nullptr ? std::strstr(m_commandLine, kNameOption) : nullptr;
    if (found == nullptr) {
        return;
    }
    const char* name = nullptr;
    // sizeof counts the closing null character, so subtracting 1 lands just behind the "=": 17 - 1
    // = 16 characters on. "-Dweblogic.Name=shop1" gives "shop1".
    if (nextParam(m_pool, name, found + sizeof(kNameOption) - 1, -1) > 0) {
        m_detectedNodeName = name;
    }
}

// The first matching rule wins, and the tests on start class and jar come before the looser
// searches through the command line. If no rule matches, the code is left alone, so a WebSphere
// finding from the environment variables survives.
int32_t JavaEnvironment::detectAppServer() {
    if (equals(m_startClass, "com.ibm.ws.bootstrap.WSLauncher") ||
        equals(m_startClass, "com.ibm.wsspi.bootstrap.WSPreLauncher")) {
        m_detectedAppServer = kWebSphere;
        detectWebSphereNames();
    } else if (equals(m_startClass, "weblogic.Server")) {
        m_detectedAppServer = kWebLogic;
        detectWebLogicName();
    } else if (equals(m_startJar, "oc4j.jar")) {
        m_detectedAppServer = kOracle10g;
    } else if (equals(m_startClass, "org.apache.catalina.startup.Bootstrap")) {
        m_detectedAppServer = kTomcat;
    } else if (equals(m_startClass, "org.jboss.Main")) {
        m_detectedAppServer = kJBoss;
        // The two JBoss rules differ in the major version: the class org.jboss.Main means 6, a
        // start jar containing "jboss-modules.jar" means 7. The jar is searched for the name
        // because it may come with a path, as in "/opt/jboss/jboss-modules.jar".
        m_detectedVersionMajor = 6;
    } else if (contains(m_startJar, "jboss-modules.jar")) {
        m_detectedAppServer = kJBoss;
        m_detectedVersionMajor = 7;
    } else if (contains(m_commandLine, "partition") && contains(m_commandLine, "-Dpartition.")) {
        m_detectedAppServer = kBorland;
    } else if (contains(m_commandLine, "-Dcom.sun.aas.instanceRoot=")) {
        m_detectedAppServer = kSunAppServer;
    }
    return 0;
}

int32_t JavaEnvironment::checkEnvironment() {
    try {
        // A detection that failed before starts again from nothing, so that nothing is counted twice.
        m_commandLine = nullptr;
        m_applicationCommandLine = nullptr;
        m_startClass = nullptr;
        m_startJar = nullptr;
        m_classPath = nullptr;
        // Has to be 0 before readEnvironmentVariables runs, which ignores the WebSphere variables
        // while a server code is set.
        m_detectedAppServer = 0;
        m_detectedVersionMajor = 0;
        m_detectedVersionMinor = 0;
        m_detectedNodeName = nullptr;
        m_detectedCellName = nullptr;
        m_detectedServerName = nullptr;

        readCommandLine();
        readEnvironmentVariables();
        readJvmClassPath();
        // Runs after the three reads so that it finds their results in place. An error from it is
        // returned as it is, and the log lines below are then left out.
        const int32_t status = shared::Environment::checkEnvironment();
        if (status != 0) {
            return status;
        }
        if (m_classPath != nullptr) {
            logFormatted(util::Log::kFine, "Classpath: %s", m_classPath);
        }
        if (m_startClass != nullptr) {
            logFormatted(util::Log::kFine, "Start class: %s", m_startClass);
        }
        if (m_startJar != nullptr) {
            logFormatted(util::Log::kFine, "Start jar: %s", m_startJar);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes a return code here; other exceptions pass through to the
        // caller.
        logFormatted(util::Log::kSevere, "JavaEnvironment::checkEnvironment(): Out of memory.");
        return kOutOfMemory;
    }
}

// Each finding has a flag that is put in every case, while the text itself is put only when it is
// known, so a reader should look at the flag first. The caller receives the object.
util::Properties* JavaEnvironment::createProperties() {
    util::Properties* properties = shared::Environment::createProperties();
    try {
        properties->put(kHasStartClass, boolText(m_startClass != nullptr));
        if (m_startClass != nullptr) {
            properties->put(kStartClass, m_startClass);
        }
        properties->put(kHasStartJar, boolText(m_startJar != nullptr));
        if (m_startJar != nullptr) {
            properties->put(kStartJar, m_startJar);
        }
        properties->put(kHasApplicationCommandLine, boolText(m_applicationCommandLine != nullptr));
        if (m_applicationCommandLine != nullptr) {
            // Secrets among the application's arguments never leave the process in clear.
            properties->put(kApplicationCommandLine, agent::maskCommandLine(m_applicationCommandLine));
        }
        properties->put(kHasClassPath, boolText(m_classPath != nullptr));
        if (m_classPath != nullptr) {
            properties->put(kClassPath, m_classPath);
        }
    } catch (...) {
        // The object is held by a plain pointer, so it must be deleted here if a put throws, or it
        // would leak.
        delete properties;
        throw;
    }
    return properties;
}

}  // namespace java
}  // namespace technology
