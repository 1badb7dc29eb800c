#include "shell/run.h"

int main(int argc, char** argv) { return parlowen::shell::run(argc, argv); }
