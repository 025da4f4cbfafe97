// The embedded CLI session held by the application: the child's stdin write
// end and the child itself, each behind its own lock.
#pragma once

namespace desk {

class TerminalState {
 public:
  TerminalState() = default;
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;
};

}  // namespace desk
