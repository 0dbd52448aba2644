#pragma once

#include <string>

#include "support/TestHelpers.h"
#include "util/Log.h"
#include "util/String.h"

namespace testsupport {

// Makes a test's log write every level, and nothing to the console, to a file in the test's directory, so
// that the test can read its lines.
class FileLog {
public:
    FileLog(util::Log* log, const TempDir& dir) : m_log(log) {
        m_log->setConsoleLevel(util::Log::kNone);
        m_log->setFileLevel(util::Log::kFinest);
        m_log->setFile(false, util::String(dir.file("qv_test.log").c_str()), 0, false, false);
    }

    // Everything logged so far.
    std::string text() {
        m_log->flush();
        return readFile(m_log->getFileName().c_str());
    }
    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }

private:
    util::Log* m_log;
};

}  // namespace testsupport
