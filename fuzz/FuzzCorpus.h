// The corpus directory a fuzz target was started with, for targets that seed an empty corpus in
// LLVMFuzzerInitialize.
#pragma once

#include <dirent.h>

#include <cstring>

namespace fuzz {

// The first directory argument (libFuzzer's options start with '-') when it is an empty directory, else
// nullptr: a corpus that has inputs, or no corpus at all, is left as it is.
inline const char* emptyCorpusDirectory(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            continue;
        }
        DIR* dir = opendir(argv[i]);
        if (dir == nullptr) {
            return nullptr;
        }
        bool empty = true;
        while (const struct dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                empty = false;
                break;
            }
        }
        closedir(dir);
        return empty ? argv[i] : nullptr;
    }
    return nullptr;
}

}  // namespace fuzz
