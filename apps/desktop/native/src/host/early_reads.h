// Reads run before anyone asks for them. The window runs the start load's
// reads while it and its page are still starting, and the page then finds
// their answers waiting instead of waiting for them.
//
// An answer serves one call of its command without arguments, and only calls
// made before any other command: a later command may write what the answer
// read, so from the first other call on every unclaimed answer is dropped
// and the reads run as usual.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_runner.h"

namespace desk {

class EarlyReads {
 public:
  using Completion = CommandRunner::Completion;

  // Submits every command of `names` to `runner` at once, with no arguments.
  // Each must be a read: it runs beside whatever else the runner has.
  EarlyReads(CommandRunner& runner, std::span<const std::string_view> names);
  ~EarlyReads();
  EarlyReads(const EarlyReads&) = delete;
  EarlyReads& operator=(const EarlyReads&) = delete;

  // The answers that have arrived and are still unclaimed, in the order of
  // `names`; they are claimed by this.
  [[nodiscard]] std::vector<std::pair<std::string, CommandResult>> claim_arrived();

  // A call of `name` with `args`. When it is an unclaimed read and `args` is
  // empty, the call claims it: `done` gets its answer, at once or on the
  // runner's thread once it arrives, and this returns true. Any other call
  // drops every unclaimed read and returns false: it is the caller's to run.
  [[nodiscard]] bool serve(std::string_view name, const nlohmann::json& args, Completion& done);

  // Drops every unclaimed read: the page they were for has gone.
  void drop_unclaimed();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the reads still running
};

}  // namespace desk
