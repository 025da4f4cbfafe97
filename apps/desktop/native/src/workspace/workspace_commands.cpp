#include "workspace/workspace_commands.h"

#include <cerrno>

#include "core/error.h"
#include "platform/utf8.h"
#include "storage/json_document.h"
#include "workspace/workspace.h"

namespace desk {

CommandResult get_workspace_cwd() {
  return nlohmann::ordered_json(lossy_utf8(get_workspace_cwd_inner().native()));
}

CommandResult set_workspace_cwd(const std::string& cwd) {
  // Stored as given: the directory is checked only when it is used. A NUL
  // cannot be part of a path: the system would read only the part before it.
  if (cwd.find('\0') != std::string::npos) {
    return std::unexpected(os_error_text(EINVAL));
  }
  const json document = {{"cwd", cwd}};
  DESK_TRY(write_json_atomic(workspace_document_path(), document));
  return nullptr;
}

CommandResult list_workspace_files(std::optional<std::uint32_t> depth) {
  WorkspaceListing listing = DESK_TRY(list_workspace_entries(depth.value_or(kDefaultListingDepth)));
  // The listing stays an array of paths for every caller; a cut one ends in
  // one entry more than the bound, the text that says so. No path can be
  // mistaken for it: there are never more than kMaxListedEntries of them.
  if (listing.cut) listing.paths.emplace_back(kListingCutText);
  return nlohmann::ordered_json(std::move(listing.paths));
}

}  // namespace desk
