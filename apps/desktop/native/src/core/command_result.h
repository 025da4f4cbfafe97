// The outcome of one desk command: a JSON value for the page, or an error
// text that the page shows unchanged. Objects keep the member order their
// owner gives them.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace desk {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// The reply of a body that is not built yet.
inline CommandResult not_implemented() { return std::unexpected(std::string("尚未实现")); }

}  // namespace desk
