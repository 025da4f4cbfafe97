#include "workspace/workspace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include "platform/dirs.h"
#include "core/error.h"
#include "platform/utf8.h"
#include "storage/json_document.h"
#include "storage/paths.h"

namespace desk {
namespace fs = std::filesystem;

namespace {

// Entries read from one directory; hidden and skipped names count too.
constexpr std::size_t kEntriesPerDirectory = 200;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_skipped_name(std::string_view name) {
  return name.starts_with('.') || name == "target" || name == "node_modules";
}

// A directory's identity, whatever path reaches it.
struct DirId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const DirId&) const = default;
};

// Symbolic links to directories count as directories and are followed.
bool is_directory(const fs::path& path, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class Walker {
 public:
  Walker(std::uint32_t max_level, std::size_t max_entries, WorkspaceListing& out)
      : max_level_(max_level), max_entries_(max_entries), out_(out) {}

  // `relative` is the directory's path below the root; empty for the root.
  Result<> walk(const fs::path& dir, const fs::path& relative, std::uint32_t level) {
    if (level > max_level_ || out_.cut) return {};
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) return std::unexpected(Error::last_os("opendir"));
    // A directory that links reach a second time is listed under the name
    // that leads there, but not walked again: links back to an ancestor, or
    // many links to one folder of many links, would otherwise multiply the
    // walk at every level (200 links to a folder of 200 links to a folder of
    // 200 files are eight million paths).
    struct stat opened {};
    if (::fstat(::dirfd(handle.get()), &opened) != 0) return std::unexpected(Error::last_os("fstat"));
    if (!walked_.insert(DirId{opened.st_dev, opened.st_ino}).second) return {};
    return read_entries(handle.get(), dir, relative, level);
  }

 private:
  Result<> read_entries(DIR* handle, const fs::path& dir, const fs::path& relative,
                        std::uint32_t level) {
    std::size_t seen = 0;
    while (seen < kEntriesPerDirectory) {
      const dirent* entry = ::readdir(handle);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++seen;
      if (is_skipped_name(lossy_utf8(name))) continue;

      if (out_.paths.size() == max_entries_) {
        out_.cut = true;
        return {};
      }
      const fs::path listed = relative.empty() ? fs::path(name) : relative / name;
      out_.paths.push_back(lossy_utf8(listed.native()));
      if (level + 1 > max_level_) continue;
      const fs::path full = dir / name;
      if (is_directory(full, entry->d_type)) {
        DESK_TRY(walk(full, listed, level + 1));
        if (out_.cut) return {};
      }
    }
    return {};
  }

  std::uint32_t max_level_;
  std::size_t max_entries_;
  WorkspaceListing& out_;
  std::set<DirId> walked_;  // every directory opened so far, across the whole walk
};

}  // namespace

fs::path workspace_document_path() { return desk_support_dir() / "workspace.json"; }

fs::path get_workspace_cwd_inner() {
  if (auto document = read_json(workspace_document_path()); document && document->is_object()) {
    if (auto cwd = document->find("cwd"); cwd != document->end() && cwd->is_string()) {
      return fs::path(cwd->get<std::string>());
    }
  }
  return home_dir().value_or(fs::path());
}

Result<WorkspaceListing> list_directory_entries(const fs::path& root, std::uint32_t depth,
                                                std::size_t max_entries) {
  WorkspaceListing listing;
  Walker walker(depth, max_entries, listing);
  DESK_TRY(walker.walk(root, fs::path(), 0));
  return listing;
}

Result<WorkspaceListing> list_workspace_entries(std::uint32_t depth) {
  // The root is read once, so a concurrent change of the workspace cannot
  // mix paths of two roots in one listing.
  return list_directory_entries(get_workspace_cwd_inner(), depth);
}

}  // namespace desk
