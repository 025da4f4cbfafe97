// A command's arguments as the page or a request line sends them, decoded by
// every kind the command table declares.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/arguments.h"
#include "platform/json_text.h"
#include "terminal/terminal_session.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = desk::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!args) return 0;
  decode_all(*args);
  // The same arguments one level down, as a record member carries them.
  if (args->is_object()) {
    for (const auto& [key, value] : args->items()) decode_all(value);
  }
  return 0;
}
