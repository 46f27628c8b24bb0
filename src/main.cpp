#include "shell/run.h"

#include <csignal>

int main() {
  // A write to a closed socket or pipe fails at the writer instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  shell::run();
}
