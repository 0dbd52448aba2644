/*
 * Decides which hypervisor and which cloud the process runs on and keeps both answers as kinds
 * that the controller can ask for. The hypervisor search runs through its sources in a fixed order
 * and stops at the first one that gives a known kind; a source that cannot be read counts as
 * unknown, so the next one is tried. The cloud search looks at the environment first and starts a
 * probe thread only when that gives nothing. The probe thread works on a member of the detector,
 * so it has to be joined before the detector goes, either by reportDetection or by the destructor.
 */
#include "metrics/VirtualizationDetectorCommon.h"

#include <sys/klog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/communication/EventSender.h"
#include "metrics/KernelFile.h"
#include "util/AprThread.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/TextRef.h"

namespace util {

namespace {

constexpr int32_t kLogColumn = 30;
constexpr int16_t kCcsidAscii = 367;
// Bit 31 of ECX in CPUID leaf 1, which a hypervisor sets for its guests; the hypervisor leaves
// mean something only when it is set.
constexpr uint32_t kHypervisorPresentBit = 1u << 31;
constexpr uint32_t kHypervisorLeaf = 0x40000000u;
constexpr int kKernelLogSizeAll = 10;  // SYSLOG_ACTION_SIZE_BUFFER
constexpr int kKernelLogReadAll = 3;   // SYSLOG_ACTION_READ_ALL
// One byte more than is asked of the kernel, since readKernelLog passes length - 1: at least 16384
// bytes are requested.
constexpr size_t kMinKernelLogBuffer = 16385;

// The length is compared first, so memcmp never reads past text. That matters for the kernel log,
// whose lines are slices of one buffer without a NUL of their own.
bool startsWith(const char* text, size_t length, const char* prefix) {
    const size_t prefixLength = std::strlen(prefix);
    return length >= prefixLength && std::memcmp(text, prefix, prefixLength) == 0;
}

bool startsWith(const String& text, const char* prefix) {
    return startsWith(text.c_str(), static_cast<size_t>(text.length()), prefix);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// [begin, end) without its leading and trailing blanks.
void trim(const char*& begin, const char*& end) {
    while (begin < end && isBlank(*begin)) {
        ++begin;
    }
    while (end > begin && isBlank(end[-1])) {
        --end;
    }
}

bool equals(const char* begin, const char* end, const char* text) {
    const size_t length = std::strlen(text);
    return static_cast<size_t>(end - begin) == length && std::memcmp(begin, text, length) == 0;
}

// Compares the register's four bytes as they lie in memory. On a little-endian CPU the lowest byte
// comes first, so 0x61774D56 (bytes 56 4D 77 61) equals "VMwa".
bool registerIs(uint32_t value, const char* text) {
    return std::memcmp(&value, text, 4) == 0;
}

}  // namespace

VirtualizationDetectorCommon::VirtualizationDetectorCommon(Log* log, const Settings& settings)
    : m_log(log),
      m_settings(settings),
      m_cloudType(kCloudNotDetected),
      m_hypervisorType(kHypervisorUnknown),
      m_ec2Detector(settings.ec2) {
    // An empty root is taken as the real file system.
    if (m_settings.root.isEmpty()) {
        m_settings.root = "/";
    }
}

// The probe thread holds a pointer to m_ec2Detector, so it must have ended before the members are
// destroyed. With a null sender reportDetection sends nothing and only joins a thread that has
// already finished; one still running is joined below.
VirtualizationDetectorCommon::~VirtualizationDetectorCommon() {
    reportDetection(nullptr);
    if (m_probeThread) {
        // The probe's time-outs bound this wait.
        try {
            m_probeThread->join();
        } catch (...) {
            // A destructor never throws; the thread is gone either way.
        }
        m_probeThread.reset();
    }
}

const char* VirtualizationDetectorCommon::cloudName(int32_t kind) {
    switch (kind) {
        case kCloudNotDetected:
            return "not detected";
        case kCloudEc2:
            return "EC2";
        case kCloudAzure:
            return "Azure";
        default:
            return "unknown";
    }
}

const char* VirtualizationDetectorCommon::hypervisorName(int32_t kind) {
    switch (kind) {
        case kHypervisorVmware:
            return "VMware";
        case kHypervisorXen:
            return "Xen";
        case kHypervisorHyperV:
            return "Hyper-V";
        case kHypervisorVirtualBox:
            return "VirtualBox";
        default:
            return "unknown";
    }
}

void VirtualizationDetectorCommon::detect() {
    m_hypervisorType = detectHypervisor();
    if (m_log != nullptr && m_log->isLoggable(Log::kInfo)) {
        m_log->logAligned(Log::kInfo, kLogColumn, "Hypervisor", "%s", getHypervisorName());
    }
    m_cloudType = startEC2Detection();
    if (m_cloudType != kCloudNotDetected && m_log != nullptr && m_log->isLoggable(Log::kInfo)) {
        m_log->logAligned(Log::kInfo, kLogColumn, "Cloud", "%s", getCloudName());
    }
}

// Unknown means only that a source did not decide, not that there is no hypervisor. A guest whose
// CPUID signature is none of those in signatureKind therefore still goes through the BIOS, /sys
// and kernel log checks.
int32_t VirtualizationDetectorCommon::detectHypervisor() {
    int32_t kind = detectHypervisorByCpuid();
    if (kind == kHypervisorUnknown) {
        kind = detectHypervisorByBios();
    }
    if (kind == kHypervisorUnknown) {
        kind = detectHypervisorBySysfs();
    }
    if (kind == kHypervisorUnknown) {
        kind = detectHypervisorByKernelLog();
    }
    return kind;
}

// The twelve characters of the signature are spread over EBX, ECX and EDX in this order:
// "XenVMMXenVMM" arrives as "XenV", "MMXe" and "nVMM". All three must match. Microsoft's signature
// gives a marker instead of a kind, which the caller must resolve; hypervisorName would call it
// "unknown".
int32_t VirtualizationDetectorCommon::signatureKind(uint32_t ebx, uint32_t ecx, uint32_t edx) {
    if (registerIs(ebx, "VMwa") && registerIs(ecx, "reVM") && registerIs(edx, "ware")) {
        return kHypervisorVmware;
    }
    if (registerIs(ebx, "XenV") && registerIs(ecx, "MMXe") && registerIs(edx, "nVMM")) {
        return kHypervisorXen;
    }
    if (registerIs(ebx, "Micr") && registerIs(ecx, "osof") && registerIs(edx, "t Hv")) {
        return kMicrosoftSignature;
    }
    return kHypervisorUnknown;
}

int32_t VirtualizationDetectorCommon::detectHypervisorByCpuid() {
    uint32_t regs[4] = {0, 0, 0, 0};
    // The order of the three tests matters: leaf 1 fills regs, its ECX (regs[2]) is checked, and
    // only then is regs overwritten with the signature leaf.
    if (!cpuid(1, regs) || (regs[2] & kHypervisorPresentBit) == 0 || !cpuid(kHypervisorLeaf, regs)) {
        return kHypervisorUnknown;
    }
    const int32_t kind = signatureKind(regs[1], regs[2], regs[3]);
    if (kind != kMicrosoftSignature) {
        return kind;
    }
    // Xen may present Microsoft's interface first and its own in a later leaf.
    for (uint32_t leaf = kHypervisorLeaf + 0x100; leaf < kHypervisorLeaf + 0x1000; leaf += 0x100) {
        // Tries 0x40000100, 0x40000200 and so on up to 0x40000F00. A leaf that cannot be read is
        // passed over and does not end the search.
        if (cpuid(leaf, regs) && signatureKind(regs[1], regs[2], regs[3]) == kHypervisorXen) {
            return kHypervisorXen;
        }
    }
    return kHypervisorHyperV;
}

// A file that cannot be read gives an empty string, which starts with none of these prefixes, so
// the search simply moves on. The vendor is read only when the version has not decided.
int32_t VirtualizationDetectorCommon::detectHypervisorByBios() {
    const String version = readFirstLine("/sys/class/dmi/id/bios_version");
    if (startsWith(version, "VMware-") || startsWith(version, "VMW")) {
        return kHypervisorVmware;
    }
    if (startsWith(version, "Xen - ")) {
        return kHypervisorXen;
    }
    if (startsWith(version, "VRTUAL - ")) {
        return kHypervisorHyperV;
    }
    if (startsWith(version, "VirtualBox") || startsWith(version, "VBOX")) {
        return kHypervisorVirtualBox;
    }
    const String vendor = readFirstLine("/sys/class/dmi/id/bios_vendor");
    if (startsWith(vendor, "VMWare") || startsWith(vendor, "VMware")) {
        return kHypervisorVmware;
    }
    return kHypervisorUnknown;
}

int32_t VirtualizationDetectorCommon::detectHypervisorBySysfs() {
    // The whole trimmed line must be "xen" here, whereas the DMI files below need only begin with
    // "VMware".
    if (readFirstLine("/sys/hypervisor/type").equals(String("xen"))) {
        return kHypervisorXen;
    }
    if (startsWith(readFirstLine("/sys/class/dmi/id/product_name"), "VMware") ||
        startsWith(readFirstLine("/sys/class/dmi/id/sys_vendor"), "VMware")) {
        return kHypervisorVmware;
    }
    return kHypervisorUnknown;
}

int32_t VirtualizationDetectorCommon::detectHypervisorByKernelLog() {
    std::string text;
    if (!readKernelLog(text)) {
        return kHypervisorUnknown;
    }
    return scanKernelLog(text.data(), text.size());
}

int32_t VirtualizationDetectorCommon::scanKernelLog(const char* text, size_t length) {
    if (text == nullptr) {
        return kHypervisorUnknown;
    }
    const char* end = text + length;
    // The first line that yields a kind ends the scan. A last line without a line feed is checked
    // too, as its end is then the end of the text.
    for (const char* line = text; line < end;) {
        const char* lineFeed =
            static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* lineEnd = lineFeed != nullptr ? lineFeed : end;
        if (lineEnd > line) {
            const int32_t kind = checkKernelLogLine(line, static_cast<size_t>(lineEnd - line));
            if (kind != kHypervisorUnknown) {
                return kind;
            }
        }
        line = lineEnd + 1;
    }
    return kHypervisorUnknown;
}

int32_t VirtualizationDetectorCommon::checkKernelLogLine(const char* line, size_t length) {
    if (line == nullptr) {
        return kHypervisorUnknown;
    }
    const char* rest = line;
    const char* end = line + length;
    // "<priority>" and "[time stamp]" before the message.
    const struct {
        char open;
        char close;
    } prefixes[] = {{'<', '>'}, {'[', ']'}};
    // Each prefix is optional, but the priority is looked for before the time stamp. "<6>[0.0]
    // DMI: VMware, Inc." loses "<6>" and then "[0.0]", leaving " DMI: VMware, Inc."; the blank in
    // front goes when the key is trimmed.
    for (const auto& prefix : prefixes) {
        if (rest < end && *rest == prefix.open) {
            const char* close =
                static_cast<const char*>(std::memchr(rest, prefix.close, static_cast<size_t>(end - rest)));
            // An opening bracket without its partner leaves no way to tell where the message
            // begins, so the line is given up.
            if (close == nullptr) {
                return kHypervisorUnknown;
            }
            rest = close + 1;
        }
    }
    const size_t restLength = static_cast<size_t>(end - rest);
    // A line beginning with "VMware vmxnet" does not count as a marker by itself; it goes on to
    // the key checks below.
    if (startsWith(rest, restLength, "VMware") && !startsWith(rest, restLength, "VMware vmxnet")) {
        return kHypervisorVmware;
    }
    if (startsWith(rest, restLength, "Vendor: VMware")) {
        return kHypervisorVmware;
    }
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', restLength));
    const char* keyBegin = rest;
    // Without a colon the whole message is the key, so a line that says just "Xen" is recognized
    // as well.
    const char* keyEnd = colon != nullptr ? colon : end;
    trim(keyBegin, keyEnd);
    if (keyBegin == keyEnd) {
        return kHypervisorUnknown;
    }
    if (equals(keyBegin, keyEnd, "Xen") || equals(keyBegin, keyEnd, "Xen version")) {
        return kHypervisorXen;
    }
    const bool hypervisorKey = equals(keyBegin, keyEnd, "Hypervisor detected");
    const bool dmiKey = equals(keyBegin, keyEnd, "DMI");
    // The two remaining keys need a value, and the code below steps past the colon, so it must not
    // be null here.
    if ((!hypervisorKey && !dmiKey) || colon == nullptr) {
        return kHypervisorUnknown;
    }
    // The value is the next piece: up to the following ':' or the end of the line.
    const char* valueBegin = colon + 1;
    const char* nextColon =
        static_cast<const char*>(std::memchr(valueBegin, ':', static_cast<size_t>(end - valueBegin)));
    const char* valueEnd = nextColon != nullptr ? nextColon : end;
    trim(valueBegin, valueEnd);
    const size_t valueLength = static_cast<size_t>(valueEnd - valueBegin);
    // "Hypervisor detected" must name exactly "VMware", while a DMI value need only begin with it:
    // "VMware, Inc." counts after "DMI:" but not after "Hypervisor detected:".
    if (hypervisorKey) {
        return equals(valueBegin, valueEnd, "VMware") ? kHypervisorVmware : kHypervisorUnknown;
    }
    return startsWith(valueBegin, valueLength, "VMware") || startsWith(valueBegin, valueLength, "VMWare")
               ? kHypervisorVmware
               : kHypervisorUnknown;
}

// Stores the cloud kind itself, so a direct call takes effect without detect. On failure the kind
// found earlier is left as it is.
apr_status_t VirtualizationDetectorCommon::detectAzure() {
    if (!isEnvironmentSet(kAzureVariable)) {
        return APR_EGENERAL;
    }
    m_cloudType = kCloudAzure;
    return APR_SUCCESS;
}

// Azure is tried first because it needs only a look at the environment; when it is found, no
// thread is started and there is no wait.
int32_t VirtualizationDetectorCommon::startEC2Detection() {
    if (detectAzure() == APR_SUCCESS) {
        return kCloudAzure;
    }
    if (m_probeThread) {
        // One probe per detector.
        return m_ec2Detector.getResult() ? kCloudEc2 : kCloudNotDetected;
    }
    try {
        // The thread is given the address of the member, so the detector object must stay in place
        // until the thread is joined.
        m_probeThread.reset(AprThread::spawn(&m_ec2Detector, nullptr, nullptr));
    } catch (const std::exception& e) {
        if (m_log != nullptr && m_log->isLoggable(Log::kWarning)) {
            m_log->logFormatted(Log::kWarning, "Could not start the cloud detection: %s", e.what());
        }
        // A thread that cannot be started is not fatal: the cloud counts as not detected and
        // m_probeThread stays empty, so later calls of reportDetection do nothing.
        return kCloudNotDetected;
    }
    // Holds up the caller for the probe wait, 100000 microseconds (0.1 s) by default. The probe is
    // not stopped when the wait runs out; its thread stays in m_probeThread to be joined later.
    m_ec2Detector.waitFinished(m_settings.probeWaitMicros);
    return m_ec2Detector.getResult() ? kCloudEc2 : kCloudNotDetected;
}

void VirtualizationDetectorCommon::reportDetection(agent::communication::EventSender* sender) {
    // Asking for the finished flag first keeps the join below short, so this can be called
    // repeatedly from the controller thread. The thread is dropped at the end, so a further call
    // returns here and the event is not sent twice for one probe.
    if (!m_probeThread || !isEc2ProbeFinished()) {
        return;
    }
    sendCloudDetected(sender);
    try {
        m_probeThread->join();
    } catch (...) {
        // The thread has finished its body; nothing is left to wait for.
    }
    m_probeThread.reset();
}

void VirtualizationDetectorCommon::sendCloudDetected(agent::communication::EventSender* sender) {
    if (sender == nullptr) {
        return;
    }
    const char* name = getCloudName();
    // The text refers to one of the string constants of cloudName, which outlive the call; the
    // length leaves out the terminating NUL.
    const TextRef text(name, static_cast<int32_t>(std::strlen(name)), kCcsidAscii);
    sender->sendCloudDetected(&text);
}

bool VirtualizationDetectorCommon::cpuid(uint32_t leaf, uint32_t regs[4]) {
    return PlatformInfo::cpuid(leaf, regs[0], regs[1], regs[2], regs[3]);
}

// Asks the kernel for the size of its log and then copies the log without clearing it, so other
// readers still find everything. Either call can fail, for instance when the process lacks the
// permission, and the kernel log then decides nothing.
bool VirtualizationDetectorCommon::readKernelLog(std::string& text) {
    const int size = klogctl(kKernelLogSizeAll, nullptr, 0);
    if (size < 0) {
        return false;
    }
    // READ_ALL gives the newest bytes of the log when the buffer is shorter than the log.
    size_t length = static_cast<size_t>(size) + 1;
    if (length < kMinKernelLogBuffer) {
        length = kMinKernelLogBuffer;
    }
    // The cap bounds the memory used and keeps the length within an int for the call below. A 4
    // MiB log gives a buffer of 1048577 bytes, of which 1048576 are requested.
    if (length > kMaxKernelLog + 1) {
        length = kMaxKernelLog + 1;
    }
    text.assign(length, '\0');
    const int read = klogctl(kKernelLogReadAll, &text[0], static_cast<int>(length - 1));
    if (read < 0) {
        text.clear();
        return false;
    }
    // Cuts the text to the bytes really delivered; otherwise the zero bytes of the unused rest
    // would be scanned as part of the last line.
    text.resize(static_cast<size_t>(read));
    return true;
}

bool VirtualizationDetectorCommon::isEnvironmentSet(const char* name) {
    return std::getenv(name) != nullptr;
}

// The path must begin with a slash. A root that ends in one takes the path without it, so "/" and
// "/sys/hypervisor/type" give "/sys/hypervisor/type", while "/tmp/r" gives
// "/tmp/r/sys/hypervisor/type".
String VirtualizationDetectorCommon::readFirstLine(const char* path) const {
    String fullPath(m_settings.root);
    if (fullPath.length() > 0 && fullPath.c_str()[fullPath.length() - 1] == '/') {
        fullPath.append(path + 1);
    } else {
        fullPath.append(path);
    }
    char line[kLineSize];
    if (!KernelFile::readRegularFirstLine(fullPath.c_str(), line, sizeof line)) {
        return String();
    }
    const char* begin = line;
    const char* end = line + std::strlen(line);
    // Trimming lets callers compare the whole text, as the check for "xen" does, without regard to
    // blanks or a line end around it.
    trim(begin, end);
    return String(begin, static_cast<int>(end - begin));
}

}  // namespace util
