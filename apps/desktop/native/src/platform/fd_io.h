// Reads and writes on file descriptors that a signal cannot cut short: the
// desk's one place for the EINTR loops around read(2) and write(2).
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace desk {

// One read of up to `size` bytes: how many came, 0 at the end of the input.
// A non-blocking descriptor with nothing to read fails with the OS error
// EAGAIN, which the caller may wait on.
[[nodiscard]] Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);

// One write of as much of `data` as the descriptor takes at once: how many
// bytes it took. A full non-blocking descriptor fails with EAGAIN.
[[nodiscard]] Result<std::size_t> write_some(int fd, std::string_view data);

// All of `data`, for a blocking descriptor.
[[nodiscard]] Result<> write_all(int fd, std::string_view data);

}  // namespace desk
