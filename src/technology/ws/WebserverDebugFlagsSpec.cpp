/*
 * Holds the web server debug flags as bits of one process-wide 64-bit set, with a table that ties
 * each directive name to its bit. Settings change the live set and then copy it to a saved set.
 * Changes by name touch the live set only, so a restore drops them and returns to the last applied
 * settings. Both sets are atomics, read and written without ordering towards other data.
 */
#include "technology/ws/WebserverDebugFlagsSpec.h"

#include <apr_strings.h>

#include <atomic>

#include "agent/ConfigFile.h"
#include "util/Log.h"
#include "util/String.h"

namespace technology {
namespace ws {

namespace {

struct FlagEntry {
    const char* m_name;
    // Bit position, not a mask; maskOf turns it into one.
    int m_bit;
};

// Bit 17 belongs to no flag.
const FlagEntry kFlags[WebserverDebugFlagsSpec::kCount] = {
    {"debuginjection", 0},
    {"debugrequests", 1},
    {"debugreportprotocol", 2},
    {"debugskippedevents", 3},
    {"debugdisableiis7requestpropagation", 4},
    {"debugmodule", 5},
    {"debughttpfilterwrapper", 6},
    {"debugmethodenterplusexitevents", 7},
    {"debugenablesubagentderegistration", 8},
    {"debugautosensor", 9},
    {"debugoverrideautosensorrate", 10},
    {"debugsuppresscrashdump", 11},
    {"debugtraffic", 12},
    {"debugdisableiisinjectionspeedup", 13},
    {"debugapacheagentshoulduseworkerthreads", 14},
    {"debugsuppressopcodemanipulation", 15},
    {"debugrequestparameters", 16},
    {"debuguemmobilestatus60", 18},
    {"debugbucketbrigade", 19},
    {"debugfiltertimings", 20},
    {"debugsuppresswebrequestheadermodification", 21},
    {"debugtimeprovideronsubagent", 22},
    {"debugiissuppresspecialrequestresponseflush", 23},
    {"debugiisexperimental1", 24},
    {"debugiisexperimental2", 25},
    {"debugiisexperimental3", 26},
    {"debugiisexperimental4", 27},
    {"debugiisexperimental5", 28},
    {"debugiisexperimental6", 29},
    {"debugiisexperimental7", 30},
    {"debugiisexperimental8", 31},
    {"debugiisexperimental9", 32},
    {"debugsuppressinjectionresponseheader", 33},
    {"debugiisforcecachedsetresponseheader", 34},
    {"debugdisablenginxurlencodeuripath", 35},
    {"debugdisablejsagentcorsdownload", 36},
};

std::atomic<uint64_t> g_flags{WebserverDebugFlagsSpec::kInitialFlags};
std::atomic<uint64_t> g_savedFlags{WebserverDebugFlagsSpec::kInitialFlags};

uint64_t maskOf(const FlagEntry& entry) {
    // The one must be 64 bits wide before the shift, because the table goes past bit 31: bit 36
    // gives 0x1000000000.
    return uint64_t{1} << entry.m_bit;
}

void setBit(uint64_t mask, bool on) {
    if (on) {
        // An atomic read-modify-write, so two threads that change different flags at once do not
        // lose each other's bit.
        g_flags.fetch_or(mask, std::memory_order_relaxed);
    } else {
        g_flags.fetch_and(~mask, std::memory_order_relaxed);
    }
}

// The name lower-cased, without a trailing "native".
util::String flagName(const char* name) {
    util::String text(name);
    text.toLowerCase();
    // Lower-casing comes first so that the suffix matches in any case: "DebugTrafficNative"
    // becomes "debugtraffic". One suffix is dropped at most.
    if (text.endsWith("native")) {
        text = text.substring(0, text.length() - 6);
    }
    return text;
}

}  // namespace

util::ArrayList<WebserverDebugFlagsSpec> WebserverDebugFlagsSpec::getSpecs() {
    util::ArrayList<WebserverDebugFlagsSpec> specs(kCount);
    for (const FlagEntry& entry : kFlags) {
        WebserverDebugFlagsSpec spec;
        spec.m_name = entry.m_name;
        spec.m_mask = maskOf(entry);
        // The table has no inverted entries, so here a set bit means the directive is true.
        spec.m_inverted = false;
        specs.add(spec);
    }
    return specs;
}

uint64_t getWebserverDebugFlags() {
    return g_flags.load(std::memory_order_relaxed);
}

bool isWebserverDebugFlagSet(uint64_t mask) {
    // All bits of mask have to be on: 0x900 needs bits 8 and 11 together. A mask of 0 gives true.
    return (getWebserverDebugFlags() & mask) == mask;
}

void registerWebserverDebugFlagDirectives(agent::ConfigFile& file) {
    for (const FlagEntry& entry : kFlags) {
        file.registerDirective(util::String(entry.m_name), false, false);
    }
}

void applyWebserverDebugFlags(util::Log* log, const agent::config::ConfigNode* section) {
    // Without a section the saved state is left alone too.
    if (section == nullptr) {
        return;
    }
    const util::ArrayList<WebserverDebugFlagsSpec> specs = WebserverDebugFlagsSpec::getSpecs();
    for (const WebserverDebugFlagsSpec& spec : specs) {
        const agent::config::ConfigNode* node = agent::ConfigFile::findDirective(section, spec.m_name);
        if (node == nullptr) {
            // A flag without a directive keeps the bit it has now.
            continue;
        }
        // The present bit expressed as a directive value, undoing the inversion; the line that
        // computes on applies the same inversion the other way.
        const bool current = ((getWebserverDebugFlags() & spec.m_mask) != 0) != spec.m_inverted;
        const bool value = agent::ConfigFile::getBoolValue(node, current);
        const bool on = value != spec.m_inverted;
        setBit(spec.m_mask, on);
        if (log != nullptr) {
            log->logFormatted(util::Log::kDebug, "setting webserver debug flag '%s' to %s", spec.m_name,
                              on ? "true" : "false");
        }
    }
    // Saves the whole set once after the loop, including flags that no directive named and earlier
    // changes made by setWebserverDebugFlag.
    g_savedFlags.store(getWebserverDebugFlags(), std::memory_order_relaxed);
}

void setWebserverDebugFlag(const char* name, const char* value) {
    if (name == nullptr) {
        return;
    }
    const util::String flag = flagName(name);
    // Anything but "true" turns the flag off, including null, "1" and "yes".
    const bool on = value != nullptr && apr_strnatcasecmp(value, "true") == 0;
    // A name that matches no entry changes nothing and is not reported.
    for (const FlagEntry& entry : kFlags) {
        if (flag.equals(entry.m_name)) {
            setBit(maskOf(entry), on);
        }
    }
}

bool isWebserverDebugFlag(const char* name) {
    if (name == nullptr) {
        return false;
    }
    util::String lower(name);
    lower.toLowerCase();
    if (!lower.startsWith("debug")) {
        return false;
    }
    const util::String flag = flagName(name);
    for (const FlagEntry& entry : kFlags) {
        if (flag.equals(entry.m_name)) {
            return true;
        }
    }
    return false;
}

void restoreWebserverDebugFlags() {
    // Replaces the whole set rather than single bits. Before the first apply the saved state is
    // the load-time value.
    g_flags.store(g_savedFlags.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void resetWebserverDebugFlags() {
    g_flags.store(WebserverDebugFlagsSpec::kInitialFlags, std::memory_order_relaxed);
    g_savedFlags.store(WebserverDebugFlagsSpec::kInitialFlags, std::memory_order_relaxed);
}

}  // namespace ws
}  // namespace technology
