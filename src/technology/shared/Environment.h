#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/Properties.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology {
namespace shared {

// What the agent knows of the process it runs in: working directory, command line and, where a technology
// can tell, the application server it hosts. Logged once and reported to the Collector as the
// agent.environment properties. Technologies that detect application servers subclass it and fill the
// detected fields in detectAppServer. Built and read on the agent's start-up thread.
class Environment {
public:
    // A parameter of a command line: its text (quotes kept) and its start offset in the command line.
    struct Param {
        util::String m_text;
        int32_t m_start = 0;
    };

    static constexpr const char* kPoolName = "Environment_pool";
    static constexpr int32_t kOutOfMemory = 12;
    static constexpr int32_t kAppServerCount = 11;

    // Property keys.
    static constexpr const char* kHasWorkingDirectory = "agent.environment.hasWorkingDirectory";
    static constexpr const char* kWorkingDirectory = "agent.environment.workingDirectory";
    static constexpr const char* kHasCommandLine = "agent.environment.hasCommandLine";
    static constexpr const char* kCommandLine = "agent.environment.commandLine";
    static constexpr const char* kCommandLineMayBeTruncated = "agent.environment.commandLineMayBeTruncated";
    static constexpr const char* kHasDetectedAppServer = "agent.environment.hasDetectedAppServer";
    static constexpr const char* kDetectedAppServer = "agent.environment.detectedAppServer";
    static constexpr const char* kHasDetectedAppServerVersion =
        "agent.environment.hasDetectedAppServerVersion";
    static constexpr const char* kDetectedAppServerMajor = "agent.environment.detectedAppServerMajor";
    static constexpr const char* kDetectedAppServerMinor = "agent.environment.detectedAppServerMinor";
    static constexpr const char* kHasDetectedNodeName = "agent.environment.hasDetectedNodeName";
    static constexpr const char* kDetectedNodeName = "agent.environment.detectedNodeName";
    static constexpr const char* kHasDetectedCellName = "agent.environment.hasDetectedCellName";
    static constexpr const char* kDetectedCellName = "agent.environment.detectedCellName";
    static constexpr const char* kHasDetectedServerName = "agent.environment.hasDetectedServerName";
    static constexpr const char* kDetectedServerName = "agent.environment.detectedServerName";

    // Empty: no texts, nothing detected. log (not owned) may be null.
    explicit Environment(util::Log* log);
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // The name of an application server index; "Unknown" for 0 and for indexes outside the table.
    virtual const char* getAppServerName(int32_t index) const;
    // Keeps a copy of a non-null text as the command line; null changes nothing.
    virtual void setCommandLine(const char* text);
    // The working directory := the current directory; returns the APR status.
    virtual apr_status_t determineWorkingDirectory();
    // A new property map (owned by the caller) with the agent.environment keys. The command line in it has
    // the values of secret arguments masked.
    virtual util::Properties* createProperties();
    // Detects the application server; 0 on success. Nothing is detected here.
    virtual int32_t detectAppServer();
    // Determines the working directory, detects the application server and logs what was found. Returns
    // 0, the nonzero status of detectAppServer, or kOutOfMemory.
    virtual int32_t checkEnvironment();
    virtual ~Environment();
    // The properties, built on the first call that finds checkEnvironment succeed; null (try again later)
    // while it fails. Owned by the environment.
    virtual util::Properties* getProperties();
    // The display name of an agent: name, or "unnamed"/the application server name for an unnamed agent,
    // followed by "[cell-node-server]" of the detected names that properties carry.
    virtual util::String copyDetectedInfo(const char* name, const util::Properties* properties);

    // Fills the command line from /proc/<pid>/cmdline (below root) and marks it as possibly truncated.
    // Returns the status of util::getProcessCommandLine.
    int32_t readProcessCommandLine(const char* root = "/");

    // Splits a command line into its parameters at blanks outside double quotes. The scan ends at the
    // length or at a zero byte. Returns 0.
    static int32_t splitParams(const char* text, int32_t length, util::ArrayList<Param>& out);
    static int32_t splitParams(const util::String& text, util::ArrayList<Param>& out);
    // Scans one parameter from text: up to a zero byte, a blank outside double quotes or length bytes (a
    // negative length: up to the zero byte). When bytes were scanned and pool is non-null, out := a copy of
    // them in the pool. Returns the number of bytes scanned.
    static int32_t nextParam(apr_pool_t* pool, const char*& out, const char* text, int32_t length);

    // The variable's value, or defaultValue (null: empty) when it is unset.
    static util::String getEnvString(const char* name, const char* defaultValue);
    // "true"/"yes" and "false"/"no" (any case); any other value is logged as severe and gives defaultValue,
    // as does an unset variable.
    static bool getEnvBool(util::Log* log, const char* name, bool defaultValue);
    // The value read like strtoll in base 10 (no digits: 0), or defaultValue when unset.
    static int64_t getEnvInt64(const char* name, int64_t defaultValue);

    const char* getWorkingDirectory() const { return m_workingDirectory; }
    const char* getCommandLine() const { return m_commandLine; }
    bool isCommandLineMayBeTruncated() const { return m_commandLineMayBeTruncated; }
    void setCommandLineMayBeTruncated(bool value) { m_commandLineMayBeTruncated = value; }
    const char* getApplicationCommandLine() const { return m_applicationCommandLine; }
    int32_t getDetectedAppServer() const { return m_detectedAppServer; }
    int32_t getDetectedVersionMajor() const { return m_detectedVersionMajor; }
    int32_t getDetectedVersionMinor() const { return m_detectedVersionMinor; }
    const char* getDetectedNodeName() const { return m_detectedNodeName; }
    const char* getDetectedCellName() const { return m_detectedCellName; }
    const char* getDetectedServerName() const { return m_detectedServerName; }

protected:
    // A copy of text in the pool (null for null).
    const char* copyText(const char* text);
    void logFormatted(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    util::Properties* m_properties;
    util::Log* m_log;
    util::AprPool m_pool;
    const char* m_workingDirectory;
    bool m_commandLineMayBeTruncated;
    const char* m_commandLine;
    const char* m_applicationCommandLine;
    int32_t m_detectedAppServer;
    int32_t m_detectedVersionMajor;
    int32_t m_detectedVersionMinor;
    const char* m_detectedNodeName;
    const char* m_detectedCellName;
    const char* m_detectedServerName;

private:
    void logFound();
};

}  // namespace shared
}  // namespace technology
