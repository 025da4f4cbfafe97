#include "assistant/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/fd_io.h"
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

std::string_view key_storage_name(KeyStorage storage) {
  return storage == KeyStorage::Keyring ? "keyring" : "file";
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

Result<> FileKeyStore::save(const std::string& id, const std::string& key) const {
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

Result<> FileKeyStore::erase(const std::string& id) const {
  auto path = assistant_key_path(id);
  if (!path) return {};
  UniqueFd fd(::open(path->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::last_os("open"));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::last_os("fstat"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::not_a_file(lossy_utf8(path->string())));
  // The bytes go before the name does: a copy of the disk taken later, or a
  // program that still holds the file open, finds zeros instead of the key.
  DESK_TRY(write_all(fd.get(), std::string(static_cast<std::size_t>(st.st_size), '\0')));
  if (::fsync(fd.get()) != 0) return std::unexpected(Error::last_os("fsync"));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::last_os("unlink"));
  return {};
}

std::vector<KeyState> AssistantKeys::states(const std::vector<std::string>& ids) const {
  std::vector<KeyState> result(ids.size());
  auto keyring = Keyring::open(limits_);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A key file not yet moved in is the key that counts.
    if (files_.has_key(ids[i])) {
      result[i] = {true, KeyStorage::File};
    } else if (keyring && is_usable_profile_id(ids[i])) {
      auto found = keyring->contains(ids[i]);
      result[i] = found ? KeyState{*found, KeyStorage::Keyring} : KeyState{false, KeyStorage::File};
    }
  }
  return result;
}

std::optional<std::string> AssistantKeys::move_into(Keyring& keyring, const std::string& id,
                                                    std::string_view profile_name) {
  std::lock_guard lock(writing_);
  // Read again under the lock: a save may have just replaced or moved it.
  auto key = files_.load(id);
  if (!key) return std::nullopt;
  if (auto written = keyring.write(id, keyring_label(profile_name), *key); !written) {
    return "API Key 未能移入系统钥匙环：" + written.error().text + "；密钥仍保存在本机文件中";
  }
  if (auto erased = files_.erase(id); !erased) {
    return "API Key 已存入系统钥匙环，但本机密钥文件未能删除：" + erased.error().text();
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> AssistantKeys::read(
    const std::string& id, std::string_view profile_name) {
  if (!is_usable_profile_id(id)) return std::optional<std::string>();
  auto keyring = Keyring::open(limits_);
  if (auto key = files_.load(id)) {
    // The chat goes ahead with the file's key whether or not the move
    // succeeds; the settings view keeps showing the file until it does.
    if (keyring) (void)move_into(*keyring, id, profile_name);
    return key;
  }
  if (!keyring) {
    if (keyring.error().problem == KeyringProblem::Unavailable) return std::optional<std::string>();
    return std::unexpected("无法读取 API Key：" + keyring.error().text);
  }
  auto key = keyring->read(id);
  if (!key) return std::unexpected("无法从系统钥匙环读取 API Key：" + key.error().text);
  if (*key && !is_valid_utf8(**key)) return std::optional<std::string>();
  return std::move(*key);
}

std::expected<KeyStorage, std::string> AssistantKeys::save(const std::string& id,
                                                           std::string_view profile_name,
                                                           const std::string& key) {
  if (!is_usable_profile_id(id)) return std::unexpected(std::string("无效的 Profile ID"));
  std::lock_guard lock(writing_);
  auto save_file = [&]() -> std::expected<KeyStorage, std::string> {
    DESK_TRY(files_.save(id, key));
    return KeyStorage::File;
  };
  auto keyring = Keyring::open(limits_);
  if (!keyring) {
    if (keyring.error().problem == KeyringProblem::TimedOut) {
      return std::unexpected("API Key 未保存：" + keyring.error().text);
    }
    return save_file();
  }
  if (auto written = keyring->write(id, keyring_label(profile_name), key); !written) {
    switch (written.error().problem) {
      case KeyringProblem::TimedOut:
      case KeyringProblem::Locked:
        return std::unexpected("API Key 未保存：" + written.error().text);
      case KeyringProblem::Unavailable:
      case KeyringProblem::Refused:
        return save_file();
    }
  }
  // The keyring holds the new key now; an older key file would shadow it.
  if (auto erased = files_.erase(id); !erased) {
    return std::unexpected("API Key 已存入系统钥匙环，但旧的本机密钥文件未能删除：" +
                           erased.error().text());
  }
  return KeyStorage::Keyring;
}

AssistantKeys::Settled AssistantKeys::settle(const std::string& id, std::string_view profile_name) {
  if (!is_usable_profile_id(id)) return {};
  auto keyring = Keyring::open(limits_);
  if (!keyring) return {{files_.has_key(id), KeyStorage::File}, std::nullopt};
  if (files_.has_key(id)) {
    if (auto failure = move_into(*keyring, id, profile_name)) {
      return {{true, KeyStorage::File}, std::move(failure)};
    }
  }
  if (files_.has_key(id)) return {{true, KeyStorage::File}, std::nullopt};
  auto found = keyring->contains(id);
  return {{found && *found, KeyStorage::Keyring}, std::nullopt};
}

AssistantKeys& assistant_keys() {
  static AssistantKeys keys;
  return keys;
}

std::optional<std::string> load_api_key(const std::string& id) {
  auto key = assistant_keys().read(id, {});
  return key ? std::move(*key) : std::nullopt;
}

}  // namespace desk
