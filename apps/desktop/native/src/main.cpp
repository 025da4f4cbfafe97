// torvin-desk: the desktop application.
#include <csignal>
#include <cstdio>

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::fputs("torvin-desk: the window is not built yet; use torvin-desk-invoke.\n", stderr);
  return 1;
}
