#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/Log.h"

namespace configtest {

// One captured log entry: its level (trimmed name) and its text.
struct Entry {
    std::string level;
    std::string text;
    bool operator==(const Entry& other) const { return level == other.level && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << entry.level << ": " << entry.text;
}

// The entries of captured console output.
inline std::vector<Entry> parseEntries(const std::string& output) {
    static const std::regex kLine(
        R"(UTC.*?(finest |finer  |fine   |config |info   |warning|severe |debug  |none   ) \[[a-z ]*\] (.*))");
    std::vector<Entry> entries;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, kLine)) {
            std::string level = match[1].str();
            level.erase(level.find_last_not_of(' ') + 1);
            entries.push_back(Entry{level, match[2].str()});
        }
    }
    return entries;
}

// Runs body with standard error captured and returns the log entries it wrote.
inline std::vector<Entry> capture(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return parseEntries(testing::internal::GetCapturedStderr());
}

// The texts of the entries of one level.
inline std::vector<std::string> textsAt(const std::vector<Entry>& entries, const std::string& level) {
    std::vector<std::string> texts;
    for (const Entry& entry : entries) {
        if (entry.level == level) {
            texts.push_back(entry.text);
        }
    }
    return texts;
}

// A fresh log that writes everything from the given console level to standard error.
inline std::unique_ptr<util::Log> makeLog(int32_t consoleLevel = util::Log::kFinest) {
    std::unique_ptr<util::Log> log(new util::Log(nullptr));
    log->setConsoleLevel(consoleLevel);
    log->setFileLevel(util::Log::kNone);
    return log;
}

}  // namespace configtest
