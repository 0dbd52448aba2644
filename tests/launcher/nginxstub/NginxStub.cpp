// A stand-in for an nginx process in the getpid hook's tests, run under a chosen program name with the hook
// preloaded: it asks for its process id twice, as nginx does early in its start, and prints both answers,
// the answer of the system call and the agent option text the hook left in QV_NGINX_OPTIONS.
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
    return first == second && first == system ? 0 : 1;
}
