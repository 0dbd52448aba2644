#pragma once

#include <string>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or, with unset(), removes) an environment variable for the scope and restores the old state after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    static ScopedEnv unset(const char* name) { return ScopedEnv(name, nullptr); }
    ~ScopedEnv();
    ScopedEnv(ScopedEnv&& other) noexcept;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& operator=(ScopedEnv&&) = delete;

private:
    std::string m_name;
    std::string m_oldValue;
    bool m_hadValue = false;
    bool m_active = true;
};

// Writes a whole file (binary), creating or truncating it; returns false on failure.
bool writeFile(const std::string& path, const std::string& content);
// Reads a whole file; returns an empty string when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testsupport
