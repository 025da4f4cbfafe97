#include "update/update_commands.h"

#include <cstdint>

#include "build_config.h"
#include "platform/dirs.h"
#include "platform/json_text.h"
#include "update/desk_update.h"

namespace desk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

ordered_json string_member(const json* object, const char* key) {
  const json* value = object ? member(*object, key) : nullptr;
  return value && value->is_string() ? ordered_json(value->get<std::string>())
                                     : ordered_json(nullptr);
}

ordered_json non_empty_string_member(const json* object, const char* key) {
  ordered_json value = string_member(object, key);
  return value.is_string() && value.get<std::string>().empty() ? ordered_json(nullptr) : value;
}

// A byte count: a whole number above zero that fits in 64 bits unsigned.
ordered_json size_member(const json* object, const char* key) {
  const json* value = object ? member(*object, key) : nullptr;
  if (!value || !value->is_number_unsigned()) return nullptr;
  const auto size = value->get<std::uint64_t>();
  return size == 0 ? ordered_json(nullptr) : ordered_json(size);
}

// The value at /downloads/macos/zeprin when there is one, else at
// /downloads/macos; there is no fall-back once the inner one exists.
const json* download_entry(const json& manifest) {
  const json* downloads = member(manifest, "downloads");
  const json* macos = downloads ? member(*downloads, "macos") : nullptr;
  if (!macos) return nullptr;
  if (const json* zeprin = member(*macos, "zeprin")) return zeprin;
  return macos;
}

std::string manifest_url(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base + "/downloads/latest.json";
}

}  // namespace

std::optional<std::string> download_base() {
  return overridable_setting("TORVIN_DESK_DOWNLOAD_BASE", build::kDownloadBase);
}

ordered_json desk_update_info(const json& manifest) {
  const std::string current = build::kVersion;
  const json* entry = download_entry(manifest);
  const ordered_json latest = string_member(&manifest, "version");

  ordered_json info = ordered_json::object();
  info["currentVersion"] = current;
  info["latestVersion"] = latest;
  // Versions are not ordered: any other text counts as an update.
  info["updateAvailable"] = latest.is_string() && latest.get<std::string>() != current;
  info["downloadUrl"] = string_member(entry, "url");
  info["platform"] = "macos";
  info["sha256"] = non_empty_string_member(entry, "sha256");
  info["size"] = size_member(entry, "size");
  info["notes"] = string_member(&manifest, "notes");
  return info;
}

CommandResult check_desk_update_at(const std::string& base, const HttpLimits& limits) {
  const HttpResponse response = DESK_TRY(http_get(manifest_url(base), limits));
  // The status is not examined: an error page that is JSON still counts.
  return desk_update_info(DESK_TRY(parse_json_text(response.body)));
}

ordered_json desk_update_without_site() {
  ordered_json info = desk_update_info(json::object());
  info["siteConfigured"] = false;
  return info;
}

CommandResult check_desk_update() {
  // A build without a download site has nothing to check: that is no failure.
  auto base = download_base();
  if (!base) return desk_update_without_site();
  return check_desk_update_at(*base, HttpLimits{});
}

}  // namespace desk
