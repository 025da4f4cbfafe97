#include "storage/json_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace desk {
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens the temporary file without following a symlink planted at its name;
// such a link is removed and the file created afresh.
std::expected<UniqueFd, std::string> open_temporary(const fs::path& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0666));
  if (!fd && errno == ELOOP) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    fd.reset(::open(path.c_str(), kFlags, 0666));
  }
  if (!fd) return std::unexpected(last_os_error());
  return fd;
}

}  // namespace

std::optional<json> read_json(const fs::path& path) {
  auto text = read_regular_file(path, LinkPolicy::Follow);
  if (!text) return std::nullopt;
  // The parser would skip a byte-order mark; a document must not have one.
  if (text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string format_document(const json& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

fs::path temporary_path_for(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) {
    temp_name = name + ".tmp";
  } else {
    temp_name = name.substr(0, dot) + ".tmp";
  }
  return path.parent_path() / temp_name;
}

std::expected<void, std::string> write_json_atomic(const fs::path& path, const json& value) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  const fs::path temp = temporary_path_for(path);
  const std::string text = format_document(value);

  auto fd = open_temporary(temp);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_all(fd->get(), text); !written) return written;
  // Flushed before the rename, so that a power loss cannot leave an empty or
  // half-written document behind the new name.
  if (::fsync(fd->get()) != 0) return std::unexpected(last_os_error());
  if (::close(fd->release()) != 0) return std::unexpected(last_os_error());

  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_os_error());

  // Make the rename itself durable; a failure here does not undo the write.
  UniqueFd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) (void)::fsync(dir_fd.get());
  return {};
}

}  // namespace desk
