// torvin-desk: the desktop application.
#include <csignal>

#include "shell/desk_app.h"

namespace {

// Before main: a write to a pipe whose reader has gone (the stdin of an ended
// session) must fail with an error instead of ending the desk. Children get
// the default disposition back when they start.
const bool kBrokenPipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

// The command line takes no arguments; anything given is ignored.
int main() { desk::run(); }
