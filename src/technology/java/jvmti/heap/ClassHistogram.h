#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The VM's class histogram (the text of "GC.class_histogram"): per class its instance count and their bytes,
// one line each,
//   "   1:          5091         426072  [B (java.base@17.0.15)"
// with the class's external name (java.lang.String, [Ljava.lang.String;, Foo$$Lambda/0x...) and, for a class
// of a named module, the module. Classes of one name in several loaders have a line each, which the name
// alone cannot tell apart.
class ClassHistogram {
public:
    struct Line {
        int64_t m_instances = 0;
        int64_t m_bytes = 0;
    };

    // Reads the text; lines that are not class lines (the heading, the total) are passed over. The number of
    // class lines read.
    size_t parse(const std::string& text);
    // The lines of the class name (none: null).
    const std::vector<Line>* linesOf(const std::string& externalName) const;
    // The size of one instance of a class that is no array, which has instances of that name in the file:
    // the bytes per instance of its line, or, where several lines of the name differ, of the line whose count
    // is nearest. 0 when the histogram has no line of the name.
    int64_t instanceSize(const std::string& externalName, int64_t instances) const;
    size_t size() const { return m_lines.size(); }
    // Calls visit(externalName, line) for every class line read.
    template <typename Visit>
    void forEachLine(Visit visit) const {
        for (const auto& entry : m_lines) {
            for (const Line& line : entry.second) {
                visit(entry.first, line);
            }
        }
    }

    // The external name of a class name as the VM's symbols have it (the heap dump file's names:
    // java/lang/String, [Ljava/lang/String;, Foo$$Lambda+0x0000000801001234).
    static std::string externalNameOfInternal(const std::string& internalName);
    // The same of a JVMTI class signature (Ljava/lang/String;, [I, [Ljava/lang/String;, a hidden class's
    // LFoo$$Lambda.0x0000000801001234;).
    static std::string externalNameOfSignature(const std::string& signature);

private:
    std::unordered_map<std::string, std::vector<Line>> m_lines;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
