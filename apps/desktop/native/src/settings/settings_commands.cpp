#include "settings/settings_commands.h"

#include <cerrno>

#include "core/error.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/utf8.h"
#include "settings/cli_settings_files.h"
#include "settings/config_summary.h"
#include "storage/json_document.h"

namespace desk {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

std::string unreadable_text(const fs::path& path, const std::string& os_error) {
  return "无法读取 " + shown(path) + "：" + os_error + "，文件未作修改";
}

std::string not_json_text(const fs::path& path) {
  return shown(path) + " 不是有效的 JSON，为免丢失其内容，文件未作修改";
}

// `where` names the value: "的顶层" or "中的 permissions ".
std::string not_object_text(const fs::path& path, const std::string& where,
                            const std::string& key) {
  return shown(path) + " " + where + "不是 JSON 对象，无法写入 " + key + "，文件未作修改";
}

// The document an update starts from. A missing file is an empty object; a
// file that exists but cannot be read or parsed stops the update, because
// rewriting it would throw away what the user keeps there.
std::expected<json, std::string> load_for_update(const fs::path& path, const std::string& key) {
  // A relative TORVIN_CONFIG_DIR (or no home at all) names no folder of its
  // own: the edit would land in whatever folder the desk runs in.
  if (!path.is_absolute()) {
    return std::unexpected("CLI 的配置目录“" + shown(path.parent_path()) +
                           "”不是绝对路径（请检查 TORVIN_CONFIG_DIR），为免写到当前目录，未作修改");
  }
  // One read that never blocks: a FIFO planted at the name fails here
  // instead of holding the command lane until something writes to it.
  auto text = read_regular_file(path, LinkPolicy::Follow, kMaxDocumentBytes);
  if (!text) {
    const Error& error = text.error();
    if (error.is_os(ENOENT)) return json::object();
    if (error.kind() == ErrorKind::Os || error.kind() == ErrorKind::NotAFile) {
      return std::unexpected(unreadable_text(path, error.text()));
    }
    return std::unexpected(not_json_text(path));
  }
  // Numbers as written: the value type would turn 123456789012345678901234567890
  // into 1.2345678901234568e+29, and the CLI's file is not the desk's to change.
  auto document = parse_document_text(*text, Numbers::AsWritten);
  if (!document) {
    if (document.error().kind() == ErrorKind::Limit) {
      return std::unexpected(shown(path) + " 的 JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) +
                             " 层，文件未作修改");
    }
    return std::unexpected(not_json_text(path));
  }
  if (document->is_null()) return json::object();
  if (!document->is_object()) return std::unexpected(not_object_text(path, "的顶层", key));
  return std::move(*document);
}

CommandResult save(const fs::path& path, const json& document) {
  DESK_TRY(write_json_atomic(path, document));
  return nullptr;
}

}  // namespace

CommandResult read_config_summary() { return nlohmann::ordered_json(config_summary_text()); }

CommandResult update_permissions(const std::string& mode) {
  const fs::path path = cli_settings_path();
  json document = DESK_TRY(load_for_update(path, "defaultMode"));

  json& permissions = document["permissions"];
  if (permissions.is_null()) permissions = json::object();
  if (!permissions.is_object()) {
    return std::unexpected(not_object_text(path, "中的 permissions ", "defaultMode"));
  }
  permissions["defaultMode"] = mode;
  return save(path, document);
}

CommandResult update_browser_enabled(bool enabled) {
  const fs::path path = cli_global_config_path();
  json document = DESK_TRY(load_for_update(path, "brisalInChromeDefaultEnabled"));
  document["brisalInChromeDefaultEnabled"] = enabled;
  return save(path, document);
}

}  // namespace desk
