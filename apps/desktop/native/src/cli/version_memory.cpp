#include "cli/version_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "cli/launch.h"
#include "platform/process.h"
#include "storage/json_document.h"
#include "storage/paths.h"

namespace desk {
namespace fs = std::filesystem;

namespace {

// A version is a short line; anything longer in the document is not ours.
constexpr std::size_t kMaxVersionBytes = 256;

long long nanoseconds(const timespec& at) {
  return static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec;
}

// Who a file is: its resolved path and what changes whenever it is written,
// replaced or touched. The change time cannot be set back by a program, so
// an update that keeps the size and the modification time (package managers
// set fixed times) still shows.
std::optional<nlohmann::json> file_identity(const fs::path& file) {
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return nlohmann::json{{"path", resolved.string()},
                        {"device", static_cast<unsigned long long>(info.st_dev)},
                        {"inode", static_cast<unsigned long long>(info.st_ino)},
                        {"size", static_cast<long long>(info.st_size)},
                        {"modified", nanoseconds(info.st_mtim)},
                        {"changed", nanoseconds(info.st_ctim)}};
}

}  // namespace

std::optional<nlohmann::json> version_key(const AppHandle& app, const fs::path& cli) {
  // A bare name is looked up on the PATH at every start; that lookup is what
  // would have to be remembered, so nothing is.
  if (!cli.has_parent_path()) return std::nullopt;
  auto cli_identity = file_identity(cli);
  if (!cli_identity) return std::nullopt;
  nlohmann::json key{{"cli", *cli_identity}, {"runtime", nullptr}};
  if (is_js_script(cli)) {
    const auto runtime = find_on_path(resolve_node_bin(app));
    auto runtime_identity = runtime ? file_identity(*runtime) : std::nullopt;
    if (!runtime_identity) return std::nullopt;
    key["runtime"] = *runtime_identity;
  }
  return key;
}

fs::path version_memory_path() { return desk_support_dir() / "cli-version.json"; }

std::optional<std::string> remembered_version(const nlohmann::json& key) {
  const auto document = read_json(version_memory_path());
  if (!document || !document->is_object()) return std::nullopt;
  const auto stored_key = document->find("key");
  const auto version = document->find("version");
  if (stored_key == document->end() || version == document->end() || !version->is_string()) {
    return std::nullopt;
  }
  if (*stored_key != key) return std::nullopt;
  const auto& text = version->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  return text;
}

void remember_version(const nlohmann::json& key, const std::string& version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return;
  if (remembered_version(key) == version) return;  // nothing new: no write
  (void)write_json_atomic(version_memory_path(), nlohmann::json{{"key", key}, {"version", version}});
}

}  // namespace desk
