// torvin-desk-invoke: the desk's command table without a window, for tests
// and scripting. See shell/headless_host.h for the line protocol.
#include <csignal>
#include <iostream>

#include "shell/headless_host.h"

int main() {
  // A write to a pipe whose reader has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return desk::run_headless_host(std::cin, stdout);
}
