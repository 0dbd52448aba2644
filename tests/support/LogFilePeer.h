#pragma once

// The Collector's reading of the log file answers of the control channel (listing and file), with the
// independent codec of WireCodec.h. The readers read an answer from the channel and hand back the bytes they
// read, so that a test decodes them afterwards with parseLogFileListing and parseLogFile.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/FakeCollector.h"

namespace testsupport {

// One entry of a listing.
struct ListedLogFile {
    WireText path;
    int64_t statusChangeTime = 0;
    int64_t modificationTime = 0;
    int64_t size = 0;
};

// A file answer: found 0 ends it; else the header and the blob (length, parity, content).
struct FetchedLogFile {
    bool found = false;
    WireText path;
    int64_t statusChangeTime = 0;
    int64_t modificationTime = 0;
    int64_t size = 0;
    uint32_t length = 0;
    uint32_t parity = 0;
    std::string content;
};

// Reads a listing: int32 count, then count entries (text, three int64).
std::string readLogFileListing(CollectorChannel& channel);
std::vector<ListedLogFile> parseLogFileListing(const std::string& bytes);

// Reads a file answer; afterHeader (may be empty) runs once the blob's length is read, before its content.
std::function<std::string(CollectorChannel&)> logFileReader(std::function<void()> afterHeader = {});
std::string readLogFile(CollectorChannel& channel);
// Throws WireError when the parity does not match the length or bytes remain.
FetchedLogFile parseLogFile(const std::string& bytes);

}  // namespace testsupport
