#include "launcher/Launcher.h"

// The launcher program, installed as qvhostagent, qvwsagent and qvzagent: the name selects the agent kind.
int main(int argc, char** argv) {
    return launcher::runLauncher(argc, argv);
}
