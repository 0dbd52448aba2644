// The file system probe program (qvfsprobe): the agent starts it, shipped beside the agent core or the
// launcher, to look at mounted file systems outside the agent's process. A look at a file system that does
// not answer then waits in this process, which the agent can leave behind and kill, and never in a thread of
// the agent, which would keep the agent's process from ending until the file system answers.
//
// Descriptor 0 is the agent's socket (requests in, answers out on descriptor 1, the same socket); the
// exchange is FileSystemLookWire's. The program greets, then answers the requests in order until the agent
// closes the socket (exit 0), a request is invalid (exit 2) or the socket fails (exit 1).
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "metrics/FileSystemLook.h"
#include "metrics/FileSystemLookWire.h"

namespace {

using util::FileSystemLook;
using util::FileSystemLookWire;

constexpr int kRequests = 0;
constexpr int kAnswers = 1;

bool writeAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(kAnswers, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

int serve() {
    if (!writeAll(FileSystemLookWire::kGreeting, FileSystemLookWire::kGreetingSize)) {
        return 1;
    }
    static char buffer[FileSystemLookWire::kMaxRequestBytes];
    size_t held = 0;
    std::string answer;
    for (;;) {
        uint32_t sequence = 0;
        FileSystemLook::Target target;
        size_t consumed = 0;
        const FileSystemLookWire::Parse parsed =
            FileSystemLookWire::parseRequest(buffer, held, sequence, target, consumed);
        if (parsed == FileSystemLookWire::Parse::kInvalid) {
            return 2;
        }
        if (parsed == FileSystemLookWire::Parse::kIncomplete) {
            // A request never exceeds the buffer: one that still lacks bytes when it is full is invalid.
            if (held == sizeof buffer) {
                return 2;
            }
            const ssize_t got = read(kRequests, buffer + held, sizeof buffer - held);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0) {
                return held == 0 ? 0 : 2;
            }
            if (got < 0) {
                return 1;
            }
            held += static_cast<size_t>(got);
            continue;
        }
        answer.clear();
        FileSystemLookWire::encodeAnswer(sequence, FileSystemLook::of(target), answer);
        if (!writeAll(answer.data(), answer.size())) {
            return 1;
        }
        std::memmove(buffer, buffer + consumed, held - consumed);
        held -= consumed;
    }
}

}  // namespace

int main() {
    try {
        return serve();
    } catch (...) {
        // Out of memory: the agent reads the closed socket as a failed look.
        return 1;
    }
}
