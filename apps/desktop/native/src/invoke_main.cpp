// torvin-desk-invoke: the desk's command table without a window, for tests
// and scripting. See shell/headless_host.h for the line protocol.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "shell/headless_host.h"
#include "storage/paths.h"

int main() {
  if (auto missing = desk::missing_home_text()) {
    std::fprintf(stderr, "torvin-desk-invoke: %s\n", missing->c_str());
    return 1;
  }
  // A write to a pipe whose reader has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  return desk::run_headless_host(std::cin, stdout);
}
