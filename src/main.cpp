#include "shell/run.h"
#include "transcription/cpu.h"

int main(int argc, char** argv) {
  parlowen::transcription::cpu::restore_environment();
  return parlowen::shell::run(argc, argv);
}
