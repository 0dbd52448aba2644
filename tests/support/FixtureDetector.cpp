/*
 * Answers the detector's platform queries from maps and fields the test fills in beforehand, so
 * any hypervisor or cloud can be imitated without real hardware.
 */
#include "support/FixtureDetector.h"

#include <cstring>

namespace testsupport {

// Reads exactly 12 bytes, so a terminator is not needed; EAX stays 0, and an earlier entry for the
// leaf is replaced.
void FixtureDetector::setSignatureLeaf(uint32_t leaf, const char* signature) {
    Registers registers;
    std::memcpy(&registers.ebx, signature, 4);
    std::memcpy(&registers.ecx, signature + 4, 4);
    std::memcpy(&registers.edx, signature + 8, 4);
    m_leaves[leaf] = registers;
}

void FixtureDetector::setHypervisorSignature(const char* signature) {
    Registers leaf1;
    leaf1.ecx = 1u << 31;
    m_leaves[1] = leaf1;
    setSignatureLeaf(0x40000000u, signature);
}

bool FixtureDetector::cpuid(uint32_t leaf, uint32_t regs[4]) {
    ++m_cpuidCalls;
    auto found = m_leaves.find(leaf);
    // regs stays untouched when the leaf is absent.
    if (found == m_leaves.end()) {
        return false;
    }
    regs[0] = found->second.eax;
    regs[1] = found->second.ebx;
    regs[2] = found->second.ecx;
    regs[3] = found->second.edx;
    return true;
}

bool FixtureDetector::readKernelLog(std::string& text) {
    text = m_kernelLog;
    return m_hasKernelLog;
}

bool FixtureDetector::isEnvironmentSet(const char* name) {
    return m_azure && std::strcmp(name, kAzureVariable) == 0;
}

}  // namespace testsupport
