#pragma once

namespace apputil {

// File-system helpers of the console application frame.
class DirTool {
public:
    // True when APR can stat the path (a null path is false).
    static bool exists(const char* path);
};

}  // namespace apputil
