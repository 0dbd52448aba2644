#pragma once

#include <string>

namespace testsupport {

// A made-up file tree below a fresh temporary root, for readers that take a root (the /proc, /sys and /etc
// readers): files, directories, links and FIFOs at absolute paths below the root. Everything is removed with
// the object. Needs neither GoogleTest nor the agent, so that benchmarks build fixtures with it too. Failures
// throw std::runtime_error.
class FixtureTree {
public:
    // The root is $TMPDIR (or /tmp) + "/" + prefix + ".XXXXXX".
    explicit FixtureTree(const char* prefix = "qvtree");
    virtual ~FixtureTree();
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& root() const { return m_root; }
    // root() + absolutePath
    std::string path(const std::string& absolutePath) const { return m_root + absolutePath; }

    // Writes (replaces) the file at absolutePath below the root, making its directories.
    void write(const std::string& absolutePath, const std::string& content) const;
    // Removes the file, link or whole directory at absolutePath (nothing when absent).
    void remove(const std::string& absolutePath) const;
    // A symbolic link at absolutePath (below the root) pointing to target as given.
    void link(const std::string& absolutePath, const std::string& target) const;
    void makeDirectory(const std::string& absolutePath) const;
    void makeFifo(const std::string& absolutePath) const;

private:
    std::string m_root;
};

}  // namespace testsupport
