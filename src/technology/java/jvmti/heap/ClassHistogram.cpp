/*
 * Turns the text of a class histogram into a map from external class name to instance and byte
 * counts, and brings two other spellings of a class name, the VM's internal one and the JVMTI
 * signature, to the form used as the map's key. A caller parses first, then converts a name and
 * looks it up; several parses add to the same map.
 */
#include "technology/java/jvmti/heap/ClassHistogram.h"

#include <cstdlib>
#include <cstring>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal number at text[at], moving at past it; false without one.
bool readNumber(const std::string& text, size_t& at, size_t end, int64_t& value) {
    const size_t start = at;
    value = 0;
    while (at < end && isDigit(text[at])) {
        // Checked before the multiplication, because signed overflow is undefined. A number given
        // up here leaves at among its digits and value partly built, and parse then drops the
        // whole line.
        if (value > (INT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return at > start;
}

void skipBlanks(const std::string& text, size_t& at, size_t end) {
    while (at < end && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
}

}  // namespace

size_t ClassHistogram::parse(const std::string& text) {
    size_t read = 0;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        size_t end = lineEnd;
        if (end > lineStart && text[end - 1] == '\r') {
            --end;
        }
        size_t at = lineStart;
        int64_t number = 0;
        Line line;
        skipBlanks(text, at, end);
        // A class line is known by its leading number and colon; a heading or total that starts
        // with a word fails here.
        if (readNumber(text, at, end, number) && at < end && text[at] == ':') {
            ++at;
            skipBlanks(text, at, end);
            if (readNumber(text, at, end, line.m_instances)) {
                skipBlanks(text, at, end);
                if (readNumber(text, at, end, line.m_bytes)) {
                    skipBlanks(text, at, end);
                    std::string name = text.substr(at, end - at);
                    // A class of a named module ends in " (module@version)".
                    const size_t module = name.rfind(" (");
                    if (module != std::string::npos && !name.empty() && name.back() == ')') {
                        name.erase(module);
                    }
                    if (!name.empty()) {
                        m_lines[name].push_back(line);
                        ++read;
                    }
                }
            }
        }
        lineStart = lineEnd + 1;
    }
    return read;
}

const std::vector<ClassHistogram::Line>* ClassHistogram::linesOf(const std::string& externalName) const {
    const auto found = m_lines.find(externalName);
    return found != m_lines.end() ? &found->second : nullptr;
}

int64_t ClassHistogram::instanceSize(const std::string& externalName, int64_t instances) const {
    const std::vector<Line>* lines = linesOf(externalName);
    if (lines == nullptr) {
        return 0;
    }
    const Line* best = nullptr;
    for (const Line& line : *lines) {
        // A line without instances would divide by zero below.
        if (line.m_instances <= 0) {
            continue;
        }
        // The strict comparison keeps the earlier line on a tie. With lines of 10 instances in 240
        // bytes and 1000 in 32000, asking for 990 picks the second and gives 32.
        if (best == nullptr ||
            std::llabs(line.m_instances - instances) < std::llabs(best->m_instances - instances)) {
            best = &line;
        }
    }
    return best != nullptr ? best->m_bytes / best->m_instances : 0;
}

std::string ClassHistogram::externalNameOfInternal(const std::string& internalName) {
    std::string name = internalName;
    // Has to run before the loop below, which puts in a '/' that must stay: a/Foo+0x1 becomes
    // a.Foo+0x1 and then a.Foo/0x1.
    for (char& c : name) {
        if (c == '/') {
            c = '.';
        }
    }
    // A hidden class: its name's suffix "+0x..." reads "/0x..." outside the VM.
    for (size_t at = name.find("+0x"); at != std::string::npos; at = name.find("+0x", at + 1)) {
        name[at] = '/';
    }
    return name;
}

std::string ClassHistogram::externalNameOfSignature(const std::string& signature) {
    std::string name = signature.size() >= 2 && signature[0] == 'L' && signature.back() == ';'
                           ? signature.substr(1, signature.size() - 2)
                           : signature;
    // A package separator reads '.' outside the VM; a '.' in a signature (a hidden class's "Name.0x...")
    // reads
    // '/'.
    for (char& c : name) {
        // Both swaps happen in one pass, since a second pass would turn back the results of the
        // first: La/Foo.0x1; gives a.Foo/0x1.
        if (c == '/') {
            c = '.';
        } else if (c == '.') {
            c = '/';
        }
    }
    return name;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
