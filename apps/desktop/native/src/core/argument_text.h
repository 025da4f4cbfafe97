// The bridge's wording for an argument it cannot decode. The command table
// and the subsystems that decode records of their own (the assistant's
// profile) reject in one voice, so the page and its tests see one form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desk::args {

// "invalid argument `key` for command `command`: reason".
[[nodiscard]] std::string invalid_argument(std::string_view command, std::string_view key,
                                           std::string_view reason);

// The JSON type's name as a rejection text shows it: "a boolean", "an integer", ...
[[nodiscard]] std::string type_name(const nlohmann::json& value);

}  // namespace desk::args
