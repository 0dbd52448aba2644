// Feeds arbitrary option texts and argument vectors to the agent configuration: every evaluation must end
// without a crash, a hang or a sanitizer report, whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzText.h"
#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "util/Log.h"
#include "util/Properties.h"

namespace {

// A subclass that also registers the kinds the base table leaves out.
class FuzzConfiguration : public agent::Configuration {
public:
    FuzzConfiguration(util::Log* log, agent::ConfigFlavour flavour)
        : Configuration(log, "qvagentcore", flavour) {
        m_buffer[0] = '\0';
    }

    void registerOptions(agent::OptionTable& table) override {
        Configuration::registerOptions(table);
        table.add("fuzzbuffer", agent::Option::charBuffer(nullptr, m_buffer, sizeof(m_buffer)));
        table.add("fuzzalias", agent::Option::alias(nullptr, "debugPingNative"));
        table.add("fuzzseconds", agent::Option::int32(nullptr, &m_seconds, 1000000));
    }

protected:
    // Fuzzed options must not create storage directories or read files: the peer list is left out.
    void loadCollectorGroups() override {}

private:
    char m_buffer[16];
    int32_t m_seconds = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: bit 0 logging on, bit 1 the launcher's flavour, bit 2 the argument vector instead of the
    // option text, bit 3 environment wins.
    fuzzsupport::SwitchesAndText input;
    if (!fuzzsupport::readSwitchesAndText(data, size, input)) {
        return 0;
    }
    const uint8_t mode = input.switches;
    const std::string& text = input.text;

    util::Log log(nullptr);
    fuzzsupport::quieten(log, (mode & 1) != 0);
    FuzzConfiguration config(
        &log, (mode & 2) != 0 ? agent::ConfigFlavour::kLauncher : agent::ConfigFlavour::kAgent);
    if ((mode & 4) != 0) {
        // Arguments separated by NUL bytes or newlines.
        std::vector<std::string> pieces(1);
        for (char c : text) {
            if (c == '\0' || c == '\n') {
                pieces.emplace_back();
            } else {
                pieces.back() += c;
            }
        }
        std::vector<const char*> vector;
        for (const std::string& piece : pieces) {
            vector.push_back(piece.c_str());
        }
        config.parseArguments(static_cast<int>(vector.size()), vector.data(), (mode & 8) != 0);
    } else {
        // The option text stops at a NUL, as a C text does.
        config.parseOptionText(text.c_str());
    }
    log.setEnabled((mode & 1) != 0);
    config.dump();
    config.getTimerListText();

    // The option sets take a map from the Collector and are published again.
    util::Properties update;
    update.put("debugPingNative", text.substr(0, 8).c_str());
    update.put("optionFuzz", text.c_str());
    config.getDebugFlags()->update(update);
    config.getAgentOptions()->update(update);
    config.getAgentOptions()->publishAll(nullptr);
    return 0;
}
