#pragma once

#include <apr_file_info.h>

#include <cstdint>
#include <map>
#include <set>

#include "agent/ControllerClient.h"
#include "util/TypedLinkedList.h"

namespace agent {
class Configuration;
class Controller;
}  // namespace agent

namespace technology {
namespace java {

class JavaAgent;

// The control channel of the Java agent: the base control channel with the VM's own error logs (the crash
// logs a JVM writes, named by the agent's Java side) among the special log files the Collector can list and
// fetch, and the answer writers of hot sensor placement (command 7).
//
// Answer of command 7 on the wire (int32 values, big-endian):
//   no JVMTI agent                  400
//   every accepted class redefined  n, n freed class loader ids, 200
//   some classes failed             n, n freed class loader ids, 500, m, m pairs (accepted index, JVMTI
//   error) request ended by a JVMTI error  0, 500, -1, JVMTI error
//
// Threads: the controller thread, attached to the VM, like every operation of the base.
class JavaControllerClient : public agent::ControllerClient {
public:
    static constexpr const char* kHarvesterClass =
        "com/vantorell/diagnostics/agent/sysinfo/JvmErrorLogHarvester";
    static constexpr const char* kHarvesterMethod = "getErrorLogFilenames";
    static constexpr const char* kHarvesterSignature = "()[Ljava/lang/String;";

    // None of the arguments is owned.
    JavaControllerClient(JavaAgent* agent, agent::Configuration* configuration,
                         agent::Controller* controller);
    ~JavaControllerClient() override;

    // Appends one entry (full path in fname, with type, size, modification and change time) for each file the
    // Java side names that exists; names it cannot stat, and null elements, are left out. Nothing without a
    // JNIEnv on this thread; without the agent's Java classes an info line and nothing. A failure of the Java
    // side is an info line; entries appended before it stay.
    void listSpecialLogFiles(util::TypedLinkedList<apr_finfo_t*>& files) override;

    // ---- answers of hot sensor placement; each ends with a flush
    // int32 number of ids, then each id.
    void sendFreedClassLoaders(const std::set<int32_t>& ids);
    // 200 for no errors; else 500, int32 number of errors, then each (index, JVMTI error) pair.
    void sendRedefinitionErrors(const std::map<int32_t, int32_t>& errors);
    // 0, 500, -1, code.
    void sendRedefinitionFailure(int32_t code);

private:
    JavaAgent* m_javaAgent;
};

}  // namespace java
}  // namespace technology
