#pragma once

#include <apr_errno.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "metrics/EC2Detector.h"
#include "util/String.h"

namespace agent {
namespace communication {
class EventSender;
}
}  // namespace agent

namespace util {

class AprThread;
class Log;

// What a detector of virtualization and clouds looks at.
struct VirtualizationDetectorSettings {
    // Every file is looked up below this root.
    String root = String("/");
    EC2Endpoint ec2;
    // How long the detection waits for the EC2 probe.
    int64_t probeWaitMicros = 100000;
};

// Finds out, once, under which hypervisor the agent's process runs and in which cloud. The hypervisor comes
// from the first source that decides: the CPUID hypervisor signature, the BIOS version and vendor, the DMI
// and hypervisor files of /sys, and the kernel log. The cloud is Azure when the environment names an Azure
// instance, else EC2 when the instance metadata service answers (EC2Detector, on a probe thread of its own)
// within the probe wait. The controller asks for both kinds (command 102) and, once the probe has finished,
// has the cloud-detected event sent (reportDetection at the next NOOP command).
//
// Every file is read below the root, opened non-blocking, and only when it is a regular file, so that a FIFO
// or a device at one of these paths never stalls the controller thread. The platform sources (CPUID, the
// kernel log, the environment) are virtual, so that tests give their own.
//
// Threads: detect and reportDetection run on the controller thread; the probe thread shares only the EC2
// detector's flags.
class VirtualizationDetectorCommon {
public:
    // Cloud kinds.
    static constexpr int32_t kCloudNotDetected = 0;
    static constexpr int32_t kCloudEc2 = 1;
    static constexpr int32_t kCloudAzure = 2;
    // Hypervisor kinds.
    static constexpr int32_t kHypervisorUnknown = 0;
    static constexpr int32_t kHypervisorVmware = 1;
    static constexpr int32_t kHypervisorXen = 2;
    static constexpr int32_t kHypervisorHyperV = 3;
    static constexpr int32_t kHypervisorVirtualBox = 4;

    static constexpr const char* kAzureVariable = "QV_AZURE_INSTANCEID";
    // The kernel log is read up to this many bytes (its newest part).
    static constexpr size_t kMaxKernelLog = 1024 * 1024;
    // The line buffer of the files read.
    static constexpr size_t kLineSize = 1024;

    using Settings = VirtualizationDetectorSettings;

    // log (not owned) may be null.
    explicit VirtualizationDetectorCommon(Log* log, const Settings& settings = Settings());
    // Deletes a finished probe thread; waits for one still running.
    virtual ~VirtualizationDetectorCommon();
    VirtualizationDetectorCommon(const VirtualizationDetectorCommon&) = delete;
    VirtualizationDetectorCommon& operator=(const VirtualizationDetectorCommon&) = delete;

    // Both kinds, each logged ("Hypervisor", and "Cloud" when one was found).
    void detect();
    int32_t getCloudType() const { return m_cloudType; }
    int32_t getHypervisorType() const { return m_hypervisorType; }
    const char* getCloudName() const { return cloudName(m_cloudType); }
    const char* getHypervisorName() const { return hypervisorName(m_hypervisorType); }
    static const char* cloudName(int32_t kind);
    static const char* hypervisorName(int32_t kind);

    int32_t detectHypervisor();
    int32_t detectHypervisorByCpuid();
    int32_t detectHypervisorByBios();
    int32_t detectHypervisorBySysfs();
    int32_t detectHypervisorByKernelLog();
    // Azure from the environment, else the EC2 probe on its thread with the probe wait.
    int32_t startEC2Detection();
    // 0 and the cloud kind Azure when the variable is set (to anything); APR_EGENERAL otherwise.
    apr_status_t detectAzure();
    bool hasProbeThread() const { return m_probeThread != nullptr; }
    bool isEc2ProbeFinished() const { return m_ec2Detector.isFinished(); }
    const EC2Detector& getEc2Detector() const { return m_ec2Detector; }
    // Once the probe thread finished: the cloud-detected event (when there is a sender), then the thread
    // goes. Nothing without a thread or while it runs.
    void reportDetection(agent::communication::EventSender* sender);
    // The cloud-detected event with the name of the cloud kind (CCSID 367); nothing without a sender.
    void sendCloudDetected(agent::communication::EventSender* sender);

    // The kernel log's lines (empty ones skipped): the first nonzero kind of checkKernelLogLine, else 0.
    static int32_t scanKernelLog(const char* text, size_t length);
    // One kernel log line (without its line feed): its priority "<n>" and time stamp "[...]" dropped, the
    // VMware and Xen markers and the keys "Hypervisor detected" and "DMI".
    static int32_t checkKernelLogLine(const char* line, size_t length);
    // The kind of the CPUID hypervisor signature in EBX, ECX and EDX (0 for none of ours); for Microsoft's
    // signature the caller looks for Xen's in the following leaves.
    static int32_t signatureKind(uint32_t ebx, uint32_t ecx, uint32_t edx);

protected:
    // The CPUID leaf into regs (eax, ebx, ecx, edx); false when it cannot be read.
    virtual bool cpuid(uint32_t leaf, uint32_t regs[4]);
    // The kernel log (at most kMaxKernelLog bytes, the newest ones) into text; false when it cannot be read.
    virtual bool readKernelLog(std::string& text);
    // Whether the environment variable is set.
    virtual bool isEnvironmentSet(const char* name);
    // The first line of the file below the root, trimmed; "" when it is not a readable regular file.
    String readFirstLine(const char* path) const;

private:
    static constexpr int32_t kMicrosoftSignature = -1;

    Log* m_log;
    Settings m_settings;
    int32_t m_cloudType;
    int32_t m_hypervisorType;
    EC2Detector m_ec2Detector;
    std::unique_ptr<AprThread> m_probeThread;
};

}  // namespace util
