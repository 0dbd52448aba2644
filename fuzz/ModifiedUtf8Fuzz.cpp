// Feeds arbitrary bytes to both conversions between the VM's modified UTF-8 and the Collector's standard
// UTF-8: the text towards the Collector is always well-formed UTF-8 without a NUL byte, the text towards the
// VM always well-formed modified UTF-8 (no 00 byte, no four-byte sequence), the NUL-terminated forms agree
// with the counted ones, and a well-formed text without NUL comes back from the VM's form as it went.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzAgent.h"
#include "metrics/Utf8Text.h"
#include "support/Utf8Forms.h"
#include "technology/java/ModifiedUtf8.h"

namespace {

using fuzzsupport::require;
using technology::java::needsModifiedUtf8;
using technology::java::needsStandardUtf8;
using technology::java::StandardUtf8Text;
using technology::java::toModifiedUtf8;
using technology::java::toStandardUtf8;
using testsupport::isVmText;
using testsupport::isWireText;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string standard = toStandardUtf8(text.data(), text.size());
    require(isWireText(standard));
    require(needsStandardUtf8(text.data(), text.size()) == (standard != text));
    const std::string modified = toModifiedUtf8(text.data(), text.size());
    require(isVmText(modified));
    require(needsModifiedUtf8(text.data(), text.size()) == (modified != text));
    // The NUL-terminated forms read up to the first NUL.
    const std::string head = text.substr(0, text.find('\0'));
    require(toStandardUtf8(head.c_str()) == toStandardUtf8(head.data(), head.size()));
    require(toModifiedUtf8(head.c_str()) == toModifiedUtf8(head.data(), head.size()));
    const StandardUtf8Text held(head.c_str());
    require(toStandardUtf8(head.c_str()) == held.get());
    if (isWireText(text)) {
        require(!needsStandardUtf8(text.data(), text.size()));
        require(toStandardUtf8(modified.data(), modified.size()) == text);
    }
    require(toStandardUtf8(toModifiedUtf8(standard.c_str()).c_str()) == standard);
    return 0;
}
