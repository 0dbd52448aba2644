#pragma once

#include <cstdint>

#include "util/ArrayList.h"

namespace util {
class Log;
}

namespace agent {
class ConfigFile;
namespace config {
class ConfigNode;
}
}  // namespace agent

namespace technology {
namespace ws {

// One debug flag of the web server agent modules: its directive name (lower case), its bit in the
// process-wide flag set and whether the bit means the opposite of the directive's value.
struct WebserverDebugFlagsSpec {
    const char* m_name = "";
    uint64_t m_mask = 0;
    bool m_inverted = false;

    static constexpr int32_t kCount = 36;
    // The flag set at load: debugenablesubagentderegistration and debugsuppresscrashdump on.
    static constexpr uint64_t kInitialFlags = 0x900;

    // A new list of every flag in table order.
    static util::ArrayList<WebserverDebugFlagsSpec> getSpecs();
};

// The process-wide flag set. Changed during start-up and configuration; readable from any thread.
uint64_t getWebserverDebugFlags();
// True when every bit of mask is set.
bool isWebserverDebugFlagSet(uint64_t mask);

// Makes every flag name a known directive of the settings file reader (neither top-level nor opening a
// section).
void registerWebserverDebugFlagDirectives(agent::ConfigFile& file);
// Sets the flags named by the directives of section (null: nothing) and saves the result as the state to
// restore.
void applyWebserverDebugFlags(util::Log* log, const agent::config::ConfigNode* section);
// Sets (value "true", any case) or clears the flag of that name (any case, a trailing "native" dropped); the
// saved state stays.
void setWebserverDebugFlag(const char* name, const char* value);
// True when name (any case, a trailing "native" dropped) is a flag name; only names starting with "debug"
// are.
bool isWebserverDebugFlag(const char* name);
// The flag set := the state saved by applyWebserverDebugFlags.
void restoreWebserverDebugFlags();
// The flag set and the saved state := the load-time value.
void resetWebserverDebugFlags();

}  // namespace ws
}  // namespace technology
