#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

#include "util/String.h"

namespace util {

// Locating the file of the agent library ("libqvagent.so"). The status values are APR statuses: 0 found,
// 70015 not found, 20014 general error, or the status of a failed open. Warnings and errors go to standard
// error (the log is not open yet when these run). A path that does not fit the buffer is a failure.

// The launcher's path, else the shared object holding this code, else the -agentpath: option of the
// command line, else the environment. buffer is terminated.
int32_t findAgentLibraryPath(apr_pool_t* pool, char* buffer, size_t size);
// The found path made absolute; throws AprException with the status when nothing was found.
String getAbsoluteAgentLibraryPath(apr_pool_t* pool);
// The agent library named by an -agentpath: option of the process command line (the option whose text up to
// its first '=' names libqvagent), checked to open. root moves /proc (default "/", see rootedPath).
int32_t findAgentLibraryInCommandLine(char* buffer, size_t size, apr_pool_t* pool, const char* root = "/");
// The candidate path in a command line (arguments separated by blanks): the last "-agentpath:" before the
// first '=' behind the first "libqvagent" behind the first "-agentpath:". False when there is none.
bool findAgentPathInCommandLineText(const String& commandLine, String& path);
// From QV_HOME (<home>/agent/lib/libqvagent.<extension>), else QVD_HOME, else QV_AGENTLIBRARY, resolved
// against the working directory and checked to open.
int32_t findAgentLibraryFromEnvironment(char* buffer, size_t size, const char* extension, apr_pool_t* pool);

}  // namespace util
