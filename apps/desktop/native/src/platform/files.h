// Reading small local files that the desk does not fully trust to be files.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace desk {

enum class LinkPolicy { Follow, Refuse };

// The whole content of a regular file. The desk's one reader of small files:
// it never blocks on a FIFO or device planted at the name (they are refused
// before any read), and it holds no more than `max_bytes`. The failure says
// why: an OS error (ENOENT when missing, ELOOP for a link with
// LinkPolicy::Refuse, EISDIR for a directory), NotAFile for any other kind of
// file, Limit when larger than `max_bytes`.
[[nodiscard]] Result<std::string> read_regular_file(
    const std::filesystem::path& path, LinkPolicy links,
    std::size_t max_bytes = std::size_t{64} * 1024 * 1024);

// How the permissions of a replaced file are chosen.
enum class FileMode {
  KeepExisting,  // the old file's mode and owner; a new file gets 0666 minus the umask
  OwnerOnly,     // always 0600, whatever was there and whatever the umask
};

// Puts a file holding `text` in place of `name` inside the directory `dir_fd`,
// in one rename, so a reader sees the old file or the new one. The text goes
// to a file that no other writer can open or truncate: an unnamed file where
// the file system has them, else a new file with a random name. It gets a
// name only for the instant before the rename. `name` itself is never opened
// or written through, whatever it is.
[[nodiscard]] Result<> replace_file_at(int dir_fd, const std::string& name,
                                                               std::string_view text, FileMode mode);

// What `path` finally names once its symbolic links are followed (relative
// targets from the link's own directory), or `path` itself when it is not a
// link. A dangling link yields its missing target. More than 40 links is the
// operating system's ELOOP error.
[[nodiscard]] Result<std::filesystem::path> resolve_links(
    const std::filesystem::path& path);

// Temporary files that writers of `name` left behind when they were killed
// between naming the file and the rename: those that no writer holds locked
// (where a file system has no locks, those older than a few seconds) are
// removed, whatever their age.
void sweep_stale_temporaries(int dir_fd, const std::string& name);

}  // namespace desk
