/*
 * Builds the settings summary from both CLI files, read anew on each call. Each parsed document
 * goes through a helper that falls back to a default when the value is missing or has the wrong
 * type, so the text always has the same lines.
 */
#include "settings/config_summary.h"

#include "platform/utf8.h"
#include "settings/cli_settings_files.h"
#include "storage/json_document.h"

namespace desk {
namespace {

// Types are checked before each step because get<std::string>() throws on anything else: a
// defaultMode of 3 gives "default".
std::string default_mode(const std::optional<json>& settings) {
  if (!settings || !settings->is_object()) return "default";
  const auto permissions = settings->find("permissions");
  if (permissions == settings->end() || !permissions->is_object()) return "default";
  const auto mode = permissions->find("defaultMode");
  if (mode == permissions->end() || !mode->is_string()) return "default";
  return mode->get<std::string>();
}

bool browser_enabled(const std::optional<json>& global) {
  if (!global || !global->is_object()) return false;
  const auto flag = global->find("brisalInChromeDefaultEnabled");
  // The string "true" and the number 1 both count as false.
  return flag != global->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::string config_summary_text() {
  // A relative configuration folder is no place of the CLI's: nothing is
  // read from the folder the desk happens to run in.
  const bool placed = torvin_home().is_absolute();
  const auto settings = placed ? read_json(cli_settings_path()) : std::nullopt;
  const auto global = placed ? read_json(cli_global_config_path()) : std::nullopt;
  std::string text = "torvin 配置摘要:";
  text += "\n- 配置目录: " + lossy_utf8(torvin_home().native());
  text += "\n- defaultMode: " + default_mode(settings);
  text += std::string("\n- 浏览器默认: ") + (browser_enabled(global) ? "true" : "false");
  // Tells whether a document was read, not its shape: a file holding [] still shows true.
  text += std::string("\n- settings.json: ") + (settings ? "true" : "false");
  return text;
}

}  // namespace desk
