#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/random.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace desk {

namespace {

Error too_large(std::size_t max_bytes) {
  return Error::limit("文件超过 " + std::to_string(max_bytes) + " 字节");
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, LinkPolicy links,
                                      std::size_t max_bytes) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == LinkPolicy::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(Error::last_os("open"));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::last_os("fstat"));
  if (S_ISDIR(info.st_mode)) return std::unexpected(Error::os(EISDIR, "read"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(Error::not_a_file("不是普通文件"));
  if (static_cast<std::size_t>(info.st_size) > max_bytes) return std::unexpected(too_large(max_bytes));
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const std::size_t n = DESK_TRY(read_some(fd.get(), buffer, sizeof buffer));
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (text.size() + n > max_bytes) return std::unexpected(too_large(max_bytes));
    text.append(buffer, n);
  }
  return text;
}

namespace {

constexpr int kMaxLinkHops = 40;
constexpr std::size_t kRandomHexDigits = 12;
// Where a temporary file cannot be locked (a file system without locks), one
// this old was left by a writer that was killed: a writer holds a named
// temporary file only between two system calls.
constexpr time_t kStaleTemporarySeconds = 10;

std::string random_hex() {
  std::uint8_t bytes[kRandomHexDigits / 2] = {};
  fill_random(bytes, sizeof bytes);
  std::string text;
  constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

// ".<name>.<12 hex digits>.tmp": hidden, and recognisable as ours.
std::string temporary_name(const std::string& name) { return "." + name + "." + random_hex() + ".tmp"; }

bool is_temporary_name_of(std::string_view candidate, const std::string& name) {
  const std::string prefix = "." + name + ".";
  if (!candidate.starts_with(prefix) || !candidate.ends_with(".tmp")) return false;
  const std::string_view middle =
      candidate.substr(prefix.size(), candidate.size() - prefix.size() - 4);
  if (middle.size() != kRandomHexDigits) return false;
  for (char c : middle) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file being written, and the name it has (none while it is unnamed).
// Its writer holds a lock on it until the rename is done: a temporary file
// that nobody holds locked was left by a writer that was killed.
struct Temporary {
  UniqueFd fd;
  std::string name;
};

Temporary locked(UniqueFd fd, std::string name) {
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  return Temporary{std::move(fd), std::move(name)};
}

Result<Temporary> create_temporary(int dir_fd, const std::string& name,
                                                       mode_t mode) {
  UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (fd) return locked(std::move(fd), {});
  // File systems without unnamed files: a fresh name that no one else has.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return std::unexpected(Error::last_os("open"));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temporary_name(name);
    fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
    if (fd) return locked(std::move(fd), std::move(temp));
    if (errno != EEXIST) return std::unexpected(Error::last_os("open"));
  }
  return std::unexpected(Error::os(EEXIST, "open"));
}

// Gives an unnamed file a fresh random name in its directory.
Result<std::string> name_temporary(int dir_fd, int fd, const std::string& name) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temporary_name(name);
    if (::linkat(AT_FDCWD, proc_path, dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) {
      // No /proc: linking by descriptor needs a privilege, but may be there.
      if (::linkat(fd, "", dir_fd, temp.c_str(), AT_EMPTY_PATH) == 0) return temp;
      if (errno == EEXIST) continue;
    }
    return std::unexpected(Error::last_os("link"));
  }
  return std::unexpected(Error::os(EEXIST, "link"));
}

Result<> apply_mode(int fd, const struct stat* existing, FileMode mode) {
  if (mode == FileMode::OwnerOnly) {
    if (::fchmod(fd, 0600) != 0) return std::unexpected(Error::last_os("fchmod"));
    return {};
  }
  if (existing == nullptr) return {};
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(Error::last_os("fstat"));
  // The owner first: a change of owner clears set-id bits that the mode
  // below then puts back. Only a privileged process may give the file away;
  // anyone else keeps their own ownership without complaint.
  if (now.st_uid != existing->st_uid || now.st_gid != existing->st_gid) {
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0 && errno != EPERM) {
      return std::unexpected(Error::last_os("fchown"));
    }
  }
  if (::fchmod(fd, existing->st_mode & 07777) != 0) return std::unexpected(Error::last_os("fchmod"));
  return {};
}

}  // namespace

Result<> replace_file_at(int dir_fd, const std::string& name, std::string_view text,
                         FileMode mode) {
  struct stat existing {};
  const bool has_existing = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(existing.st_mode);
  Temporary temp = DESK_TRY(create_temporary(dir_fd, name, mode == FileMode::OwnerOnly ? 0600 : 0666));
  auto fail = [&](Error error) -> Result<> {
    if (!temp.name.empty()) (void)::unlinkat(dir_fd, temp.name.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto moded = apply_mode(temp.fd.get(), has_existing ? &existing : nullptr, mode); !moded) {
    return fail(moded.error());
  }
  if (auto written = write_all(temp.fd.get(), text); !written) return fail(written.error());
  // Flushed before the rename, so that a power loss cannot leave an empty or
  // half-written file behind the name.
  if (::fsync(temp.fd.get()) != 0) return fail(Error::last_os("fsync"));
  if (temp.name.empty()) temp.name = DESK_TRY(name_temporary(dir_fd, temp.fd.get(), name));
  if (::renameat(dir_fd, temp.name.c_str(), dir_fd, name.c_str()) != 0) {
    return fail(Error::last_os("rename"));
  }
  // Closed (and its lock let go) only now that it has no temporary name left;
  // the flush above has already reported any failure to write it.
  temp.fd.reset();
  // Makes the rename itself durable; a failure here does not undo the write.
  (void)::fsync(dir_fd);
  sweep_stale_temporaries(dir_fd, name);
  return {};
}

void sweep_stale_temporaries(int dir_fd, const std::string& name) {
  const int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return;
  DIR* dir = ::fdopendir(scan_fd);
  if (dir == nullptr) {
    ::close(scan_fd);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_name_of(entry->d_name, name)) continue;
    UniqueFd held(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!held || ::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer in flight holds its file locked; one that was killed does not.
    // Should the file be renamed into place meanwhile, its temporary name
    // is gone and the removal below misses.
    if (::flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    } else if (errno != EWOULDBLOCK && now - st.st_mtime >= kStaleTemporarySeconds) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(Error::last_os("lstat"));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(Error::last_os("readlink"));
    target.resize(static_cast<std::size_t>(n));
    const std::filesystem::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(Error::os(ELOOP, "readlink"));
}

}  // namespace desk
