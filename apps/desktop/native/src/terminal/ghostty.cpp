/*
 * Locates a Ghostty program and builds the command line that runs the CLI in it; no process is
 * started here. The text from ghostty_script goes through ghostty_arguments to a login shell as a
 * single argument, and the paths inside it are quoted for that shell.
 */
#include "terminal/ghostty.h"

#include "cli/launch.h"
#include "core/app_handle.h"
#include "platform/dirs.h"
#include "storage/paths.h"

namespace desk {
namespace fs = std::filesystem;

std::optional<fs::path> find_ghostty_program(const AppHandle& app) {
  const fs::path bundled = fs::path("ghostty") / platform_tag() / "ghostty";
  if (auto found = resolve_resource_path(app.resource_dir(), bundled)) return found;
  if (auto found = find_command_path("ghostty")) return fs::path(*found);
  return applications_folder_ghostty();
}

std::optional<std::string> find_ghostty_path(const AppHandle& app) {
  if (auto program = find_ghostty_program(app)) return path_text(*program);
  return std::nullopt;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single-quoted word cannot contain a quote, so the word is closed, an escaped quote added
      // and the word reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// The steps are chained with &&, so the CLI does not start when `dir` cannot be entered.
std::string ghostty_script(std::string_view dir, const std::optional<std::string>& node,
                           std::string_view cli) {
  // "--": a directory named like an option ("-P", "-") is still a directory.
  std::string script = "cd -- " + shell_quote(dir) +
                       " && export TORVIN_DESK=1 && export BRISAL_CODE_ENTRYPOINT=torvin-desk && ";
  if (node) script += shell_quote(*node) + " ";
  script += shell_quote(cli);
  return script;
}

std::vector<std::string> ghostty_arguments(std::string script) {
  return {"-e", "sh", "-lc", std::move(script)};
}

}  // namespace desk
