#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "metrics/VirtualizationDetectorCommon.h"

namespace testsupport {

// A detector of virtualization and clouds whose platform sources are the test's: CPUID leaves (a leaf not
// given cannot be read), the kernel log (none unless given) and the Azure variable; files come from the
// settings' root (a fixture tree).
class FixtureDetector : public util::VirtualizationDetectorCommon {
public:
    struct Registers {
        uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    };

    explicit FixtureDetector(const Settings& settings, util::Log* log = nullptr)
        : VirtualizationDetectorCommon(log, settings) {}
    // The hypervisor leaf and bit 31 of leaf 1 for a hypervisor with this signature (12 ASCII bytes).
    void setHypervisorSignature(const char* signature);
    // A leaf given as its signature (12 ASCII bytes in EBX, ECX, EDX).
    void setSignatureLeaf(uint32_t leaf, const char* signature);

    std::map<uint32_t, Registers> m_leaves;
    bool m_hasKernelLog = false;
    std::string m_kernelLog;
    bool m_azure = false;
    int m_cpuidCalls = 0;

protected:
    bool cpuid(uint32_t leaf, uint32_t regs[4]) override;
    bool readKernelLog(std::string& text) override;
    bool isEnvironmentSet(const char* name) override;
};

}  // namespace testsupport
