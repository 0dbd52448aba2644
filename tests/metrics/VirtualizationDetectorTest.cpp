/*
 * Checks which hypervisor and cloud the detector reports for made-up hosts. The kernel log parser
 * is called directly on texts, while FixtureDetector supplies scripted CPUID leaves, a kernel log
 * and an Azure flag, and ProcFixture provides the files below a private root. detectHypervisor()
 * goes through its sources until one decides; detect() also looks for a cloud, logs the outcome
 * and, unless the host is Azure, probes for EC2 on a second thread. The probe is pointed at
 * loopback ports, so the outcome does not depend on the machine that runs the tests.
 */
#include "metrics/VirtualizationDetectorCommon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/ConfigTestSupport.h"
#include "support/FixtureDetector.h"
#include "support/HttpTunnelPeer.h"
#include "support/LoopbackServer.h"
#include "support/ProcFixture.h"
#include "util/Log.h"

using testsupport::FixtureDetector;
using testsupport::LoopbackServer;
using testsupport::PeerSocket;
using testsupport::ProcFixture;
using util::VirtualizationDetectorCommon;

namespace {

// The last test uses kUnknown and kVirtualBox as the lower and upper bound of all kinds, so a new
// kind above kVirtualBox needs that bound moved.
constexpr int32_t kUnknown = VirtualizationDetectorCommon::kHypervisorUnknown;
constexpr int32_t kVmware = VirtualizationDetectorCommon::kHypervisorVmware;
constexpr int32_t kXen = VirtualizationDetectorCommon::kHypervisorXen;
constexpr int32_t kHyperV = VirtualizationDetectorCommon::kHypervisorHyperV;
constexpr int32_t kVirtualBox = VirtualizationDetectorCommon::kHypervisorVirtualBox;

// A detector on a made-up host whose probe goes to a loopback port nobody listens on.
class VirtualizationDetectorTest : public ::testing::Test {
protected:
    // A base for the tests to adjust: files come from m_host, and the probe fails unless a test
    // puts in the port of a peer. The wait of 5 s is an upper limit, not a delay that each test
    // pays.
    VirtualizationDetectorCommon::Settings settings() {
        VirtualizationDetectorCommon::Settings s;
        s.root = m_host.root().c_str();
        s.ec2.host = "127.0.0.1";
        s.ec2.port = closedPort();
        s.probeWaitMicros = 5000000;
        return s;
    }
    // The server lives just until the return. It yields a port number that could be bound a moment
    // ago and that no server of the test listens on afterwards, so a connection attempt fails
    // instead of hanging.
    static uint16_t closedPort() {
        LoopbackServer server(LoopbackServer::silent());
        return server.port();
    }

    ProcFixture m_host;
};

// A line is split at its colon after an optional "<level>[time]" prefix, and blanks around both
// parts are ignored. The key must fit as a whole: "Xen" counts, "XenBus" does not. "Hypervisor
// detected" wants exactly "VMware", so "VMware Inc" is unknown, while a DMI line may go on after
// the name and may spell it "VMWare". A prefix whose bracket is not closed makes the line
// undecided even though "DMI: VMware" follows.
TEST_F(VirtualizationDetectorTest, KernelLogLines) {
    struct Case {
        const char* line;
        int32_t kind;
    };
    const std::vector<Case> cases = {
        {"Hypervisor detected: VMware", kVmware},
        {"Hypervisor detected: KVM", kUnknown},
        {"Hypervisor detected: VMware Inc", kUnknown},
        {"<6>[    0.000000] DMI: VMware, Inc. VMware Virtual Platform/440BX", kVmware},
        {"<6>[    0.000000] DMI: VMWare Virtual Platform", kVmware},
        {"[    0.000000] DMI: QEMU Standard PC (i440FX + PIIX, 1996)", kUnknown},
        {"<6>[0.0] Xen version: 4.11", kXen},
        {"Xen: using vcpuop timer interface", kXen},
        {"XenBus: something", kUnknown},
        {"VMware memory control driver initialized", kVmware},
        {"VMware vmxnet3 virtual NIC driver", kUnknown},
        {"Vendor: VMware    Model: Virtual disk", kVmware},
        {" Hypervisor detected : VMware ", kVmware},
        {"<6 no closing bracket DMI: VMware", kUnknown},
        {"<6>[ no closing bracket DMI: VMware", kUnknown},
        {": VMware", kUnknown},
        {"", kUnknown},
        {"DMI", kUnknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kind, VirtualizationDetectorCommon::checkKernelLogLine(c.line, std::strlen(c.line)))
            << c.line;
    }
}

// The KVM line is recognized as a line but names no known kind, so the scan goes on past it and
// the empty lines to the DMI line. The Xen line comes too late to count.
TEST_F(VirtualizationDetectorTest, TheKernelLogScanTakesTheFirstLineThatDecides) {
    const std::string log = "\n<6>[0.0] Hypervisor detected: KVM\n\n<6>[0.1] DMI: VMware, Inc.\nXen: late";
    EXPECT_EQ(kVmware, VirtualizationDetectorCommon::scanKernelLog(log.data(), log.size()));
    // The line's end is where the text ends: the next bytes of the buffer are not looked at.
    const std::string cut = "Xen: one";
    // With a length of 2 the scan sees "Xe", although the buffer goes on with "n: one".
    EXPECT_EQ(kUnknown, VirtualizationDetectorCommon::scanKernelLog(cut.data(), 2));
    EXPECT_EQ(kXen, VirtualizationDetectorCommon::scanKernelLog(cut.data(), cut.size()));
    // A null buffer gives unknown even when a length is passed with it.
    EXPECT_EQ(kUnknown, VirtualizationDetectorCommon::scanKernelLog(nullptr, 5));
}

// The signature is the 12 bytes that CPUID returns in three registers, which is why the KVM text
// is filled up with zero bytes. Xen can present Microsoft's signature at the first hypervisor leaf
// and its own at a higher one, so "Microsoft Hv" alone means Hyper-V only after the higher leaves
// have been searched.
TEST_F(VirtualizationDetectorTest, CpuidSignatures) {
    struct Case {
        const char* name;
        const char* signature;  // null: no hypervisor bit
        uint32_t xenLeaf;       // 0: none
        int32_t kind;
    };
    const std::vector<Case> cases = {
        {"VMware", "VMwareVMware", 0, kVmware},
        {"Xen", "XenVMMXenVMM", 0, kXen},
        {"Hyper-V", "Microsoft Hv", 0, kHyperV},
        {"Xen behind Microsoft's interface", "Microsoft Hv", 0x40000300u, kXen},
        {"Xen at the last leaf looked at", "Microsoft Hv", 0x40000f00u, kXen},
        {"KVM", "KVMKVMKVM\0\0\0", 0, kUnknown},
        {"no hypervisor bit", nullptr, 0, kUnknown},
    };
    for (const Case& c : cases) {
        FixtureDetector detector(settings());
        if (c.signature != nullptr) {
            detector.setHypervisorSignature(c.signature);
        } else {
            // Leaf 1 holds the bit that announces a hypervisor. With it cleared, the VMware
            // signature set next must be ignored, because the hypervisor leaves mean nothing
            // without that bit.
            detector.m_leaves[1] = FixtureDetector::Registers();
            detector.setSignatureLeaf(0x40000000u, "VMwareVMware");
        }
        if (c.xenLeaf != 0) {
            // Added to the Microsoft signature at the first leaf, not in place of it: a detector
            // that stopped at the first leaf would report Hyper-V here.
            detector.setSignatureLeaf(c.xenLeaf, "XenVMMXenVMM");
            detector.setSignatureLeaf(0x40001000u, "VMwareVMware");  // beyond the range looked at
        }
        EXPECT_EQ(c.kind, detector.detectHypervisorByCpuid()) << c.name;
    }
}

// The BIOS version is compared by its beginning, after leading blanks, so "  VRTUAL - 1" is
// Hyper-V. The hypervisor type must be "xen" as a whole once the newline is gone, which rules out
// "xenial". With both files present the BIOS version wins. The "nothing known" case also shows
// that the fixture adds no kind by itself.
TEST_F(VirtualizationDetectorTest, FilesDecideInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        int32_t kind;
    };
    const std::vector<Case> cases = {
        {"BIOS version VMware-", {{"/sys/class/dmi/id/bios_version", "VMware-56 4d\n"}}, kVmware},
        {"BIOS version VMW", {{"/sys/class/dmi/id/bios_version", "VMW71.00V\n"}}, kVmware},
        {"BIOS version Xen", {{"/sys/class/dmi/id/bios_version", "Xen - 4.2\n"}}, kXen},
        {"BIOS version Hyper-V", {{"/sys/class/dmi/id/bios_version", "  VRTUAL - 1\n"}}, kHyperV},
        {"BIOS version VirtualBox", {{"/sys/class/dmi/id/bios_version", "VirtualBox\n"}}, kVirtualBox},
        {"BIOS version VBOX", {{"/sys/class/dmi/id/bios_version", "VBOX   - 1\n"}}, kVirtualBox},
        {"BIOS vendor", {{"/sys/class/dmi/id/bios_vendor", "VMWare, Inc.\n"}}, kVmware},
        {"hypervisor type", {{"/sys/hypervisor/type", "xen\n"}}, kXen},
        {"hypervisor type not exactly xen", {{"/sys/hypervisor/type", "xenial\n"}}, kUnknown},
        {"product name", {{"/sys/class/dmi/id/product_name", "VMware Virtual Platform\n"}}, kVmware},
        {"system vendor", {{"/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}}, kVmware},
        {"the BIOS decides before sysfs",
         {{"/sys/class/dmi/id/bios_version", "VirtualBox\n"}, {"/sys/hypervisor/type", "xen\n"}},
         kVirtualBox},
        {"nothing known", {{"/sys/class/dmi/id/bios_version", "1.16.0-debian\n"}}, kUnknown},
    };
    for (const Case& c : cases) {
        // A new host for each case, since a file left over from an earlier case could decide a
        // later one. It is declared before the detector and so outlives it.
        ProcFixture host;
        for (const auto& file : c.files) {
            host.write(file.first, file.second);
        }
        VirtualizationDetectorCommon::Settings s = settings();
        s.root = host.root().c_str();
        FixtureDetector detector(s);
        EXPECT_EQ(c.kind, detector.detectHypervisor()) << c.name;
    }
}

// The three unusable paths must each count as "no answer" and let the search go on, because the
// system vendor is the one file here that can decide.
TEST_F(VirtualizationDetectorTest, AFifoOrADirectoryAtAFilePathIsPassedOver) {
    m_host.makeFifo("/sys/class/dmi/id/bios_version");
    m_host.makeFifo("/sys/hypervisor/type");
    m_host.makeDirectory("/sys/class/dmi/id/product_name");
    m_host.write("/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n");
    FixtureDetector detector(settings());
    // Nobody writes to the FIFOs: a blocking open or read would never return.
    EXPECT_EQ(kVmware, detector.detectHypervisor());
}

TEST_F(VirtualizationDetectorTest, TheKernelLogDecidesLast) {
    FixtureDetector detector(settings());
    detector.m_hasKernelLog = true;
    detector.m_kernelLog = "<6>[0.0] Hypervisor detected: VMware\n";
    EXPECT_EQ(kVmware, detector.detectHypervisor());
    // The log still says VMware, yet the same detector now answers Xen: the CPUID signature ranks
    // above the log, and the earlier answer is not kept.
    detector.setHypervisorSignature("XenVMMXenVMM");
    EXPECT_EQ(kXen, detector.detectHypervisor());
}

TEST_F(VirtualizationDetectorTest, NothingFoundIsLoggedAsUnknown) {
    std::unique_ptr<util::Log> log = configtest::makeLog(util::Log::kInfo);
    FixtureDetector detector(settings(), log.get());
    std::vector<configtest::Entry> entries = configtest::capture([&] { detector.detect(); });
    EXPECT_EQ(kUnknown, detector.getHypervisorType());
    EXPECT_EQ(VirtualizationDetectorCommon::kCloudNotDetected, detector.getCloudType());
    const std::vector<std::string> lines = configtest::textsAt(entries, "info");
    // One line, for the hypervisor: when no cloud is found, no cloud line is written at info
    // level. A find() result of 0 means that the line begins with the word.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Hypervisor")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(" unknown")) << lines[0];
}

TEST_F(VirtualizationDetectorTest, AnAzureInstanceStartsNoProbe) {
    std::unique_ptr<util::Log> log = configtest::makeLog(util::Log::kInfo);
    FixtureDetector detector(settings(), log.get());
    // Azure is settled before the probe, so no thread may exist afterwards. A cloud that was found
    // adds a second info line after the one for the hypervisor.
    detector.m_azure = true;
    std::vector<configtest::Entry> entries = configtest::capture([&] { detector.detect(); });
    EXPECT_EQ(VirtualizationDetectorCommon::kCloudAzure, detector.getCloudType());
    EXPECT_STREQ("Azure", detector.getCloudName());
    EXPECT_FALSE(detector.hasProbeThread());
    const std::vector<std::string> lines = configtest::textsAt(entries, "info");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[1].find("Cloud")) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("Azure")) << lines[1];
}

TEST_F(VirtualizationDetectorTest, AProbeAnsweredInTimeIsEc2) {
    // Reads the request before it answers, then keeps the connection open for a while so that the
    // client can take the whole response and close first.
    LoopbackServer peer([](PeerSocket& socket) {
        testsupport::readHttpRequest(socket);
        socket.writeAll(testsupport::httpResponse("i-1"));
        socket.waitForEof(2000);
    });
    VirtualizationDetectorCommon::Settings s = settings();
    s.ec2.port = peer.port();
    // Connecting and reading may take 2 s each, together 4 s, which stays below the 5 s that
    // settings() allows for the probe.
    s.ec2.socketTimeoutMicros = 2000000;
    s.ec2.connectTimeoutMicros = 2000000;
    FixtureDetector detector(s);
    detector.detect();
    EXPECT_EQ(VirtualizationDetectorCommon::kCloudEc2, detector.getCloudType());
    // The thread object is still held after detect(), although the probe has finished;
    // reportDetection() is what lets go of it, and it accepts a null argument.
    EXPECT_TRUE(detector.hasProbeThread());
    EXPECT_TRUE(detector.isEc2ProbeFinished());
    detector.reportDetection(nullptr);
    EXPECT_FALSE(detector.hasProbeThread());
}

TEST_F(VirtualizationDetectorTest, AFailedProbeIsNoCloud) {
    VirtualizationDetectorCommon::Settings s = settings();
    FixtureDetector detector(s);
    detector.detect();
    EXPECT_EQ(VirtualizationDetectorCommon::kCloudNotDetected, detector.getCloudType());
    // Finished and successful are separate things: a refused connection ends the probe too, and
    // this tells "no cloud" apart from a probe that is still running.
    EXPECT_TRUE(detector.isEc2ProbeFinished());
}

// Values outside the range, below as well as above, must give "unknown" instead of reading past
// the names. Zero differs between the two: "not detected" for clouds, "unknown" for hypervisors.
TEST_F(VirtualizationDetectorTest, Names) {
    const std::vector<std::pair<int32_t, const char*>> clouds = {
        {0, "not detected"}, {1, "EC2"}, {2, "Azure"}, {3, "unknown"}, {-1, "unknown"}};
    for (const auto& c : clouds) {
        EXPECT_STREQ(c.second, VirtualizationDetectorCommon::cloudName(c.first)) << c.first;
    }
    const std::vector<std::pair<int32_t, const char*>> hypervisors = {
        {0, "unknown"}, {1, "VMware"}, {2, "Xen"}, {3, "Hyper-V"}, {4, "VirtualBox"}, {5, "unknown"}};
    for (const auto& h : hypervisors) {
        EXPECT_STREQ(h.second, VirtualizationDetectorCommon::hypervisorName(h.first)) << h.first;
    }
}

TEST_F(VirtualizationDetectorTest, TheRealKernelLogIsReadOrRefusedWithoutHarm) {
    // Reading needs a privilege the test may lack; either way the scan ends with a kind.
    VirtualizationDetectorCommon detector(nullptr, settings());
    const int32_t kind = detector.detectHypervisorByKernelLog();
    EXPECT_GE(kind, kUnknown);
    EXPECT_LE(kind, kVirtualBox);
}

}  // namespace
