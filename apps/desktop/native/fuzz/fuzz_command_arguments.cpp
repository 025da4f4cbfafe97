// A command's arguments as the page or a request line sends them, decoded by
// every kind the command table declares. The session commands' kinds (tab,
// program, mode, size) are decoded by the table itself, with a real
// terminal state bound: each command runs, and none of them can start a
// program (the start is given a folder the system refuses).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "host/arguments.h"
#include "host/command_table.h"
#include "platform/json_text.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

namespace {

using namespace desk::args;

void decode_all(const nlohmann::json& args) {
  (void)decode<Text<"mode">>(args, "update_permissions");
  (void)decode<Flag<"enabled">>(args, "update_browser_enabled");
  (void)decode<Optional<Text<"cwd">>, Optional<WholeNumber<"session", 1, 0xFFFFFFFF>>>(
      args, "spawn_torvin_terminal");
  (void)decode<Defaulted<WholeNumber<"cols", 1, 0xFFFF>, 80>,
               Defaulted<WholeNumber<"rows", 1, 0xFFFF>, 24>>(args, "resize_torvin_terminal");
  (void)decode<Optional<WholeNumber<"depth", 0, 0xFFFFFFFF>>>(args, "list_workspace_files");
  (void)decode<Record<"input">, Text<"data">>(args, "save_assistant_profile");
  if (const auto* mode = given(args, "mode"); mode && mode->is_string()) {
    (void)desk::parse_terminal_mode(mode->get<std::string>());
  }
}

// Events go nowhere; a session command that reaches a program is a fault.
class QuietApp final : public desk::AppHandle {
 public:
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

void run_session_commands(const nlohmann::json& given_args) {
  if (!given_args.is_object()) return;
  QuietApp app;
  desk::TerminalState terminal;
  desk::CommandContext context{app, terminal};
  for (const char* name : {"write_torvin_terminal", "stop_torvin_terminal", "resize_torvin_terminal",
                           "set_shown_terminal_tab", "spawn_torvin_terminal"}) {
    nlohmann::json args = given_args;
    // A folder name with a NUL: the start fails after its arguments are
    // decoded and before anything runs.
    if (std::string_view(name) == "spawn_torvin_terminal") args["cwd"] = std::string("fuzz\0", 5);
    const auto result = desk::invoke_command(context, name, args);
    if (std::string_view(name) == "spawn_torvin_terminal" && result) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = desk::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args) return 0;
  decode_all(*args);
  run_session_commands(*args);
  // The same arguments one level down, as a record member carries them.
  if (args->is_object()) {
    for (const auto& [key, value] : args->items()) decode_all(value);
  }
  return 0;
}
