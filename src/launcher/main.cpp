#include <cstdio>

// The launcher's entry point. Bootstrapping and running the agent service are not there yet:
// the program only tells so.
int main(int argc, char** argv) {
    (void)argc;
    std::fprintf(stderr, "%s: the launcher cannot bootstrap an agent yet\n",
                 argv[0] ? argv[0] : "qvagentlauncher");
    return 1;
}
