/*
 * Walks a class path folder depth first and reads each class file it reaches into memory under its
 * dotted name.
 */
#include "support/AgentJavaClasses.h"

#include <algorithm>

#include "support/TestHelpers.h"

namespace testsupport {

namespace {

constexpr const char* kPackage = "com/vantorell/diagnostics/agent";
constexpr const char* kClassSuffix = ".class";

void collect(const std::string& root, const std::string& relative, std::vector<AgentClassEntry>& out) {
    std::vector<std::string> names = listDir(root + "/" + relative);
    // Sorting each folder's names makes the result independent of the order in which the file
    // system lists them.
    std::sort(names.begin(), names.end());
    const std::string suffix = kClassSuffix;
    for (const std::string& name : names) {
        if (relative == kPackage && name == "testing") {
            continue;
        }
        const std::string path = relative + "/" + name;
        // Whatever lacks the suffix is taken for a folder and descended into, so the tree should
        // hold only folders and class files.
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            collect(root, path, out);
            continue;
        }
        // For example, "a/b/C.class" becomes "a/b/C" and then "a.b.C".
        std::string dotted = path.substr(0, path.size() - suffix.size());
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        out.push_back({dotted, readFile(root + "/" + path)});
    }
}

}  // namespace

std::vector<AgentClassEntry> collectAgentJavaClasses(const std::string& root) {
    std::vector<AgentClassEntry> classes;
    collect(root, kPackage, classes);
    return classes;
}

}  // namespace testsupport
