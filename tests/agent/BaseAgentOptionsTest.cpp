#include "agent/BaseAgentOptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ConfigTestSupport.h"
#include "agent/AgentOptions.h"
#include "agent/DebugFlags.h"

namespace {

using agent::AgentOptions;
using configtest::Entry;

// Records every applyOption call; keeps every option.
class RecordingOptions : public AgentOptions {
public:
    explicit RecordingOptions(util::Log* log) : AgentOptions(log) {}
    bool applyOption(const util::String& name, const util::String& value, void* target) override {
        m_calls.emplace_back(name.c_str(), value.c_str(), target);
        return true;
    }
    // Drops an option from the current options, as a subclass may do.
    void forget(const char* name) { m_currentOptions.remove(name); }
    std::vector<std::tuple<std::string, std::string, void*>> m_calls;
};

std::map<std::string, std::string> toMap(const util::Properties& properties) {
    std::map<std::string, std::string> map;
    for (const auto& entry : properties) {
        map[entry.getKey().c_str()] = entry.getValue().c_str();
    }
    return map;
}

std::map<std::string, std::string> current(const agent::BaseAgentOptions& options) {
    util::Properties copy;
    options.getOptions(copy);
    return toMap(copy);
}

void fill(util::Properties& map, const std::map<std::string, std::string>& entries) {
    map.clear();
    for (const auto& entry : entries) {
        map.put(entry.first.c_str(), entry.second.c_str());
    }
}

TEST(BaseAgentOptionsTest, ScriptedUpdatesFromTheCollector) {
    auto log = configtest::makeLog(util::Log::kInfo);
    RecordingOptions options(log.get());
    util::Properties map;

    // Start-up: any "option..." name is kept; other prefixes do not belong here.
    EXPECT_TRUE(options.setOption("optionA", "1"));
    EXPECT_TRUE(options.setOption("optionX", "anything at all"));
    EXPECT_FALSE(options.setOption("debugX", "true"));
    options.saveOptions();
    EXPECT_EQ((std::map<std::string, std::string>{{"optionA", "1"}, {"optionX", "anything at all"}}),
              current(options));

    // A map without optionA leaves the start-up value alone (nothing is applied).
    options.m_calls.clear();
    fill(map, {{"optionX", "anything at all"}});
    options.update(map);
    EXPECT_TRUE(options.m_calls.empty());
    EXPECT_EQ("1", current(options)["optionA"]);

    // The Collector changes optionA and adds optionC (only from the Collector); other prefixes are left
    // alone.
    fill(map,
         {{"optionA", "2"}, {"optionX", "anything at all"}, {"optionC", "c"}, {"debugPingNative", "true"}});
    options.update(map);
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"optionA", "2"}, {"optionC", "c"}, {"optionX", "anything at all"}}),
              current(options));

    // The same values again: nothing is applied, nothing is logged.
    options.m_calls.clear();
    const auto entries = configtest::capture([&] { options.update(map); });
    EXPECT_TRUE(options.m_calls.empty());
    EXPECT_TRUE(entries.empty());

    // A map without optionA and optionC: optionA returns to its start-up value, optionC disappears.
    fill(map, {{"optionX", "anything at all"}});
    options.update(map);
    EXPECT_EQ((std::map<std::string, std::string>{{"optionA", "1"}, {"optionX", "anything at all"}}),
              current(options));

    // publishAll: saved options no longer current with their saved value, then every current option.
    fill(map, {{"optionA", "1"}});
    options.update(map);  // optionX is saved but was never changed, so it stays current
    EXPECT_EQ((std::map<std::string, std::string>{{"optionA", "1"}, {"optionX", "anything at all"}}),
              current(options));
    fill(map, {{"optionB", "b"}});
    options.update(map);
    options.m_calls.clear();
    int target = 0;
    EXPECT_FALSE(options.isPublished());
    options.publishAll(&target);
    EXPECT_TRUE(options.isPublished());
    // Saved options that stayed current are applied once, as current options.
    ASSERT_EQ(3u, options.m_calls.size());
    std::map<std::string, std::string> applied;
    for (const auto& call : options.m_calls) {
        EXPECT_EQ(&target, std::get<2>(call));
        applied[std::get<0>(call)] = std::get<1>(call);
    }
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"optionA", "1"}, {"optionB", "b"}, {"optionX", "anything at all"}}),
              applied);
}

TEST(BaseAgentOptionsTest, PublishAllAppliesDroppedSavedOptionsFirst) {
    auto log = configtest::makeLog(util::Log::kNone);
    RecordingOptions options(log.get());
    options.setOption("optionS", "saved");
    options.saveOptions();
    util::Properties map;
    fill(map, {{"optionS", "saved"}, {"optionN", "new"}});
    options.update(map);
    options.forget("optionS");
    options.m_calls.clear();
    options.publishAll(nullptr);
    ASSERT_EQ(2u, options.m_calls.size());
    EXPECT_EQ(std::make_tuple(std::string("optionS"), std::string("saved"), static_cast<void*>(nullptr)),
              options.m_calls[0]);
    EXPECT_EQ("optionN", std::get<0>(options.m_calls[1]));
    EXPECT_EQ((std::map<std::string, std::string>{{"optionN", "new"}}), current(options));
}

TEST(BaseAgentOptionsTest, SecretValuesAreMaskedInTheLog) {
    auto log = configtest::makeLog();
    AgentOptions options(log.get());
    const auto entries = configtest::capture([&] {
        options.setOption("optionProxyPassword", "hunter2");
        options.setOption("optionApiToken", "abc");
        options.setOption("optionPlain", "shown");
    });
    EXPECT_EQ((std::vector<Entry>{{"info", "[AgentOptions] agent debug option: optionProxyPassword=***"},
                                  {"info", "[AgentOptions] agent debug option: optionApiToken=***"},
                                  {"info", "[AgentOptions] agent debug option: optionPlain=shown"}}),
              entries);
    util::String value;
    ASSERT_TRUE(options.getOption("optionProxyPassword", value));
    EXPECT_STREQ("hunter2", value.c_str());
}

// The Collector's updates run while another thread reads the sets: every copy is one whole state.
TEST(BaseAgentOptionsTest, ReadersSeeWholeStatesWhileUpdating) {
    auto log = configtest::makeLog(util::Log::kNone);
    AgentOptions options(log.get());
    agent::DebugFlags flags(log.get());
    std::atomic<bool> done(false);
    std::thread reader([&] {
        while (!done.load()) {
            const auto state = current(options);
            if (!state.empty()) {
                EXPECT_EQ(2u, state.size());
                EXPECT_EQ(state.begin()->second, state.rbegin()->second);
            }
            (void)static_cast<bool>(flags.debugPingNative);
        }
    });
    util::Properties map;
    util::Properties flagMap;
    for (int i = 0; i < 200; ++i) {
        const std::string value = std::to_string(i % 3);
        fill(map, {{"optionA", value}, {"optionB", value}});
        options.update(map);
        fill(flagMap, {{"debugPingNative", i % 2 == 0 ? "true" : "false"}});
        flags.update(flagMap);
    }
    done.store(true);
    reader.join();
}

}  // namespace
