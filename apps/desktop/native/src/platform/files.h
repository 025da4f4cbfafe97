// Reading small local files that the desk does not fully trust to be files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace desk {

enum class LinkPolicy { Follow, Refuse };

// The whole content of a regular file, or nothing when it is missing,
// unreadable, not a regular file (a FIFO or device would block a plain read),
// larger than `max_bytes`, or (with LinkPolicy::Refuse) a symbolic link.
[[nodiscard]] std::optional<std::string> read_regular_file(
    const std::filesystem::path& path, LinkPolicy links,
    std::size_t max_bytes = std::size_t{64} * 1024 * 1024);

}  // namespace desk
