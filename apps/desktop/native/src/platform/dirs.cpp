/*
 * Finds the user's, the application's and the build's locations from the environment, the user
 * database and build constants. The data directory falls back to the home directory, and the
 * resource directory is derived from the executable's path. Nothing is cached, so each call looks
 * again, and a location that cannot be found comes back as nullopt.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "build_config.h"
#include "platform/utf8.h"

namespace desk {

std::optional<std::filesystem::path> home_dir() {
  // A relative HOME would put the user's files under whatever folder the
  // desk was started in; it counts as unset, as the XDG rule has it for its
  // own variables.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error: the call returns 0 and leaves found null. The strings
  // of the entry live in buffer, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
#ifdef __APPLE__
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
#else
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> app_resource_dir() {
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  // Normalised as text only, so ".." parts are folded without looking at the disk.
  return (exe->parent_path() / build::kResourceDir).lexically_normal();
}

const char* platform_tag() { return build::kPlatformTag; }

std::optional<std::filesystem::path> applications_folder_ghostty() {
#ifdef __APPLE__
  std::filesystem::path app = "/Applications/Ghostty.app/Contents/MacOS/ghostty";
  std::error_code ec;
  if (std::filesystem::exists(app, ec)) return app;
#endif
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (lossy_utf8(text) != text) return std::nullopt;
  return text;
}

std::optional<std::string> overridable_setting(const char* env_name, const char* built_in) {
  // With a built-in "a", an unset variable gives "a", "b" gives "b", and an empty one gives
  // nullopt.
  std::string value = env_text(env_name).value_or(built_in);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace desk
