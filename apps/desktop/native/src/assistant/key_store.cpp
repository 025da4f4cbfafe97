#include "assistant/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "storage/paths.h"

namespace desk {

// A key is a short token; anything larger is not one.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;
namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirectoryMode = 0700;

fs::path key_directory() { return desk_support_dir() / "credentials" / "assistant"; }

std::string key_file_name(const std::string& id) { return id + ".key"; }

// Creates every missing directory down to dir, each for the owner only.
// Directories that are already there keep their modes; only the key
// directory itself is narrowed afterwards.
Result<> make_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(Error::last_os("lstat"));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirectoryMode) == 0) {
      // The umask may have taken the owner's own bits away.
      if (::chmod(it->c_str(), kDirectoryMode) != 0) return std::unexpected(Error::last_os("chmod"));
    } else if (errno != EEXIST) {
      return std::unexpected(Error::last_os("mkdir"));
    }
  }
  return {};
}

Result<UniqueFd> open_key_directory(const fs::path& dir) {
  DESK_TRY(make_private_directories(dir));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(Error::message("拒绝保存 API Key：" + lossy_utf8(dir.string()) +
                                            " 不是目录（可能是符号链接）"));
    }
    return std::unexpected(Error::last_os("open"));
  }
  if (::fchmod(fd.get(), kDirectoryMode) != 0) return std::unexpected(Error::last_os("fchmod"));
  return fd;
}

// The key goes to a file of this save's own that is renamed over the key
// file, so a chat request reading at the same moment sees the old key or the
// new one, and two desks saving at once never write into one file.
Result<> replace_key_file(int dir_fd, const std::string& name,
                                                  const std::string& key) {
  return replace_file_at(dir_fd, name, key, FileMode::OwnerOnly);
}

bool is_valid_utf8(std::string_view text) { return lossy_utf8(text) == text; }

}  // namespace

bool is_usable_profile_id(const std::string& id) {
  return id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

std::optional<fs::path> assistant_key_path(const std::string& id) {
  if (!is_usable_profile_id(id)) return std::nullopt;
  return key_directory() / key_file_name(id);
}

bool FileKeyStore::has_key(const std::string& id) const {
  auto path = assistant_key_path(id);
  if (!path) return false;
  struct stat st{};
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> FileKeyStore::load(const std::string& id) const {
  auto path = assistant_key_path(id);
  if (!path) return std::nullopt;
  // A link planted at the key's name must not send another file's contents
  // to the chat service, and a FIFO there must not hang the read.
  auto key = read_regular_file(*path, LinkPolicy::Refuse, kMaxKeyBytes);
  if (!key) return std::nullopt;
  if (!is_valid_utf8(*key)) return std::nullopt;
  return std::move(*key);
}

Result<> FileKeyStore::save(const std::string& id, const std::string& key) {
  auto path = assistant_key_path(id);
  if (!path) return std::unexpected(Error::message("无效的 Profile ID"));
  const UniqueFd dir_fd = DESK_TRY(open_key_directory(path->parent_path()));

  const std::string name = key_file_name(id);
  struct stat st{};
  if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return std::unexpected(
        Error::message("拒绝保存 API Key：" + lossy_utf8(path->string()) + " 是符号链接"));
  }
  return replace_key_file(dir_fd.get(), name, key);
}

KeyStore& assistant_key_store() {
  static FileKeyStore store;
  return store;
}

std::optional<std::string> load_api_key(const std::string& id) {
  return assistant_key_store().load(id);
}

}  // namespace desk
