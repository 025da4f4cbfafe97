/*
 * Wraps read(2) and write(2), repeating a call that fails with EINTR and returning other failures
 * as errors.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace desk {

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last_os("read"));
  }
}

Result<std::size_t> write_some(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last_os("write"));
  }
}

// Each pass drops the bytes just taken from the front. An error ends the loop at once, and
// whatever was written before it stays written.
Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) data.remove_prefix(DESK_TRY(write_some(fd, data)));
  return {};
}

}  // namespace desk
