// The pieces of check_desk_update: where the manifest lives, how it is read,
// and the request with limits a test can shorten.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_result.h"
#include "platform/http.h"

namespace desk {

// The download site: $TORVIN_DESK_DOWNLOAD_BASE when set (an empty value
// means none), else the build setting; nothing when both are empty.
[[nodiscard]] std::optional<std::string> download_base();

// DeskUpdateInfo from a parsed manifest, members in the page's order.
[[nodiscard]] nlohmann::ordered_json desk_update_info(const nlohmann::json& manifest);

// DeskUpdateInfo when no download site is configured: nothing is available,
// and the extra member `siteConfigured: false` tells the page why. A record
// from a configured site never has that member.
[[nodiscard]] nlohmann::ordered_json desk_update_without_site();

// Fetches <base>/downloads/latest.json and reads it.
[[nodiscard]] CommandResult check_desk_update_at(const std::string& base, const HttpLimits& limits);

}  // namespace desk
