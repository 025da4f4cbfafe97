/*
 * Computes directories from the environment and the user's home, and searches for packaged files,
 * keeping no state between calls. The directory functions report no failure: without a home they
 * return relative paths, so missing_home_text has to be asked first.
 */
#include "storage/paths.h"

#include <unistd.h>

#include "platform/dirs.h"

namespace desk {
namespace fs = std::filesystem;

fs::path torvin_home() {
  if (auto dir = env_text("TORVIN_CONFIG_DIR")) return fs::path(*dir);
  return home_dir().value_or(fs::path()) / ".torvin";
}

fs::path desk_support_dir() { return user_data_dir().value_or(fs::path(".")) / "Torvin Desk"; }

std::optional<std::string> missing_home_text() {
  // XDG_DATA_HOME alone is not enough: the CLI's settings still need TORVIN_CONFIG_DIR or a home.
  if (user_data_dir() && (env_text("TORVIN_CONFIG_DIR") || home_dir())) return std::nullopt;
  const auto home = env_text("HOME");
  const std::string why = home && !home->empty() ? "HOME (" + *home + ") is not an absolute path"
                                                  : std::string("HOME is not set");
  return "no home directory: " + why + " and the user database has no entry for user " +
         std::to_string(::getuid()) +
         ", so there is no place for the desk's data and keys nor for the CLI's settings. "
         "Set HOME and start again; nothing was written.";
}

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  // With `ec`, a lookup refused for lack of permission gives false instead of throwing.
  return fs::exists(fs::status(path, ec));
}

std::optional<fs::path> resolve_resource_path(const std::optional<fs::path>& resource_dir,
                                              const fs::path& relative) {
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    // For /opt/desk/app and "ui/a.js" this tries /opt/desk/ui/a.js, then
    // /opt/desk/resources/ui/a.js; an absolute `relative` would discard `dir`.
    for (const fs::path& candidate : {dir / relative, dir / "resources" / relative}) {
      if (exists_following_links(candidate)) return candidate;
    }
  }
  if (resource_dir) {
    fs::path candidate = *resource_dir / relative;
    if (exists_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace desk
