// The agent classes kept for their definition by name: the first bytes of a name win, and bytes handed out
// stay valid whatever happens to the map afterwards.

#include "technology/java/AgentClassMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/Bin.h"

namespace {

using technology::java::AgentClassMap;

std::string text(const std::shared_ptr<const util::Bin>& bin) {
    return bin == nullptr ? "<none>"
                          : std::string(reinterpret_cast<const char*>(bin->getData()), bin->getLength());
}

TEST(AgentClassMapTest, KeepsACopyOfTheFirstBytesOfEachName) {
    std::shared_ptr<const util::Bin> handedOut;
    {
        AgentClassMap map;
        util::Bin bytes("first", 5);
        EXPECT_TRUE(map.addAgentClassBytes("com/vantorell/diagnostics/agent/A", bytes));
        bytes.reassign("changed", 7);
        EXPECT_FALSE(map.addAgentClassBytes("com/vantorell/diagnostics/agent/A", bytes));
        EXPECT_EQ(1u, map.size());
        handedOut = map.find("com/vantorell/diagnostics/agent/A");
        EXPECT_EQ("<none>", text(map.find("com/vantorell/diagnostics/agent/Missing")));
    }
    EXPECT_EQ("first", text(handedOut));
}

}  // namespace
