// qvtesthungfs <directory>: mounts a FUSE file system whose statfs never answers (support/HungFileSystem.h)
// on the directory and serves it until SIGTERM or SIGINT; then it answers the calls that waited, says how
// many there were and unmounts. scripts/hung-mount-run.sh runs a command beside it, in a mount namespace of
// its own.
#include <signal.h>

#include <cstdio>

#include "support/HungFileSystem.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    // The signals that end it are taken by sigwait alone, also by the file system's thread.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    testsupport::HungFileSystem fs;
    const std::string mounted = fs.mount(argv[1]);
    if (!mounted.empty()) {
        std::fprintf(stderr, "qvtesthungfs: %s\n", mounted.c_str());
        return 1;
    }
    std::printf("qvtesthungfs: mounted on %s; its statfs does not answer\n", argv[1]);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ending, &signal);
    std::printf("qvtesthungfs: %d statfs calls waited\n", fs.waitingCalls());
    std::fflush(stdout);
    fs.unmount();
    return 0;
}
