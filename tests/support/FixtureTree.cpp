/*
 * Builds a throw-away directory tree on the real file system and deletes it with the object.
 * Writing, linking and FIFO creation first map the path below the root, then create the parent
 * directories, then the entry itself. Creation errors end in an exception carrying errno's text,
 * whereas removal ignores errors, which suits its use in the destructor.
 */
#include "support/FixtureTree.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

void makeDirectories(const std::string& path) {
    size_t position = 0;
    // The search starts one past the last slash, so a leading slash yields no empty name: "/a/b"
    // makes "/a", then "/a/b". The pass where find() returns npos handles the full path and ends
    // the loop.
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        const std::string current = path.substr(0, position);
        if (!current.empty() && mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            fail("mkdir", current);
        }
    }
}

void removeTree(const std::string& path) {
    struct stat status;
    // lstat() does not follow links, so a link to a directory is unlinked and the target's
    // contents are left alone.
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (const struct dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string parentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace

FixtureTree::FixtureTree(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    const std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp() overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        fail("mkdtemp", pattern);
    }
    m_root = name.data();
}

FixtureTree::~FixtureTree() {
    removeTree(m_root);
}

void FixtureTree::write(const std::string& absolutePath, const std::string& content) const {
    const std::string full = path(absolutePath);
    makeDirectories(parentOf(full));
    FILE* file = fopen(full.c_str(), "wb");
    if (file == nullptr) {
        fail("fopen", full);
    }
    // The file is closed even after a short write; fclose() can itself report buffered data that
    // failed to reach the file.
    const bool written = fwrite(content.data(), 1, content.size(), file) == content.size();
    if (fclose(file) != 0 || !written) {
        fail("write", full);
    }
}

void FixtureTree::remove(const std::string& absolutePath) const {
    removeTree(path(absolutePath));
}

void FixtureTree::link(const std::string& absolutePath, const std::string& target) const {
    const std::string full = path(absolutePath);
    makeDirectories(parentOf(full));
    if (symlink(target.c_str(), full.c_str()) != 0) {
        fail("symlink", full);
    }
}

void FixtureTree::makeDirectory(const std::string& absolutePath) const {
    makeDirectories(path(absolutePath));
}

void FixtureTree::makeFifo(const std::string& absolutePath) const {
    const std::string full = path(absolutePath);
    makeDirectories(parentOf(full));
    if (mkfifo(full.c_str(), 0600) != 0) {
        fail("mkfifo", full);
    }
}

}  // namespace testsupport
