// Vórlix Fichiers: builds the application context and runs the desktop shell.
#include "shell/run.h"

int main(int argc, char** argv) { return vorlix::shell::run(argc, argv); }
