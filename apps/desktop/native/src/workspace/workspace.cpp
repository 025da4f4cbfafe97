#include "workspace/workspace.h"

#include "platform/dirs.h"

namespace desk {

std::filesystem::path get_workspace_cwd_inner() { return home_dir().value_or("."); }

std::expected<std::vector<std::string>, std::string> list_workspace_entries(std::uint32_t) {
  return std::unexpected(std::string("尚未实现"));
}

}  // namespace desk
