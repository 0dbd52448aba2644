// A stand-in for an nginx process in the getpid hook's tests, run under a chosen program name with the hook
// preloaded: it asks for its process id twice, as nginx does early in its start, and prints both answers,
// the answer of the system call, the agent option text the hook left in QV_NGINX_OPTIONS and every descriptor
// it then holds beyond the standard three (as the workers nginx forks would inherit them), with the flag that
// closes it at an exec.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

int main() {
    const pid_t first = getpid();
    const pid_t second = getpid();
    const long system = syscall(SYS_getpid);
    const char* options = getenv("QV_NGINX_OPTIONS");
    printf("pids %d %d %ld\noptions %s\n", static_cast<int>(first), static_cast<int>(second), system,
           options != nullptr ? options : "(none)");
    DIR* fds = opendir("/proc/self/fd");
    if (fds != nullptr) {
        for (dirent* entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
            const int fd = atoi(entry->d_name);
            char link[64];
            char target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t length = readlink(link, target, sizeof target - 1);
            if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(fds) || length < 0) {
                continue;
            }
            target[length] = '\0';
            printf("fd %d %s%s\n", fd, target, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? " cloexec" : "");
        }
        closedir(fds);
    }
    return first == second && first == system ? 0 : 1;
}
