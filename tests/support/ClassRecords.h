#pragma once

#include <cstdint>
#include <vector>

#include "agent/BaseAgent.h"
#include "technology/shared/ClassInfo.h"

namespace testsupport {

// A loaded-class record as the class-load hook makes it: the names interned in the agent's string cache, a
// class key whose bytes all hold keyByte, no class bytes. The caller owns it (a registry takes it over).
technology::shared::ClassInfo* makeClassRecord(agent::BaseAgent& agent, const char* name, int32_t loader,
                                               const char* superName = "java/lang/Object",
                                               const std::vector<const char*>& interfaces = {},
                                               uint8_t keyByte = 1, uint16_t flags = 0x21);

}  // namespace testsupport
