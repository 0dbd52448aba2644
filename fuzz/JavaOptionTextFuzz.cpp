// Feeds arbitrary option texts to the Java agent's configuration, then publishes its option sets and applies
// a map built from the same bytes: every evaluation must end without a crash, a hang or a sanitizer report,
// and a log file named after the agent never leaves its directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzAgent.h"
#include "FuzzText.h"
#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaOptionPublisher.h"
#include "util/Log.h"
#include "util/Path.h"
#include "util/Properties.h"

namespace {

const char* const kLogDirectory = "/nonexistent/qvfuzz/log";

// A Java side that takes or refuses every option.
class FuzzPublisher : public technology::java::JavaOptionPublisher {
public:
    explicit FuzzPublisher(bool accept) : m_accept(accept) {}
    bool publishAgentOption(JNIEnv* /*env*/, const util::String& name, const util::String& /*value*/,
                            int32_t kind) override {
        fuzzsupport::require(isJavaOption(name));
        fuzzsupport::require(kind == kAgentOptions || kind == kDebugFlags);
        return m_accept;
    }
    void initAgentOptionsWithDeprecatedSystemProperties(JNIEnv* /*env*/) override {}

private:
    bool m_accept;
};

// Fuzzed options must neither read the peer list nor create a storage directory.
class FuzzJavaConfiguration : public technology::java::JavaConfiguration {
public:
    FuzzJavaConfiguration(util::Log* log, FuzzPublisher* publisher)
        : JavaConfiguration(log, "qvagentcore", publisher) {}

protected:
    void loadCollectorGroups() override {}
    util::String getDefaultLogDirectory(apr_pool_t* /*pool*/) override { return util::String(kLogDirectory); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: bit 0 logging on, bit 1 the Java side refuses options.
    fuzzsupport::SwitchesAndText input;
    if (!fuzzsupport::readSwitchesAndText(data, size, input)) {
        return 0;
    }
    const uint8_t mode = input.switches;
    const std::string& text = input.text;

    util::Log log(nullptr);
    fuzzsupport::quieten(log, (mode & 1) != 0);
    FuzzPublisher publisher((mode & 2) == 0);
    FuzzJavaConfiguration config(&log, &publisher);
    // The option text stops at a NUL, as a C text does.
    config.parseOptionText(text.c_str());
    log.setEnabled((mode & 1) != 0);
    config.logJavaSettings();
    config.getTimerListText();

    // A log named after the agent lies directly in the log directory.
    const util::String logFile = config.getLogFile();
    if (config.getConfiguredLogFile().isEmpty() && !logFile.isEmpty()) {
        const util::String directory = config.getLogPath()[0] != '\0'
                                           ? util::Path::normalize(util::String(config.getLogPath()))
                                           : util::String(kLogDirectory);
        fuzzsupport::require(logFile.startsWith(directory + "/qv_"));
        fuzzsupport::require(logFile.indexOf('/', directory.length() + 1) < 0);
    }

    // The option sets are published and then take a map from the Collector.
    config.getAgentOptions()->publishAll(nullptr);
    config.getDebugFlags()->publishAll(nullptr);
    util::Properties update;
    update.put("optionBrowseMaxItemsJava", text.substr(0, 8).c_str());
    update.put("debugFuzzJava", text.c_str());
    update.put("optionDoNotGetSystemPropertiesJava", text.substr(0, 4).c_str());
    config.getAgentOptions()->update(update);
    config.getDebugFlags()->update(update);
    return 0;
}
