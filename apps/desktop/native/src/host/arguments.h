// Decoding of command arguments by the bridge's rules: a missing key or a
// null value means "not given"; a value of the wrong JSON type is rejected
// with a text that names the command and the key; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/argument_text.h"

namespace desk::args {

template <typename T>
using Decoded = std::expected<T, std::string>;

[[nodiscard]] Decoded<std::string> required_string(const nlohmann::json& args,
                                                   std::string_view command, std::string_view key);
[[nodiscard]] Decoded<std::optional<std::string>> optional_string(const nlohmann::json& args,
                                                                  std::string_view command,
                                                                  std::string_view key);
[[nodiscard]] Decoded<bool> required_bool(const nlohmann::json& args, std::string_view command,
                                          std::string_view key);
[[nodiscard]] Decoded<std::optional<std::uint32_t>> optional_u32(const nlohmann::json& args,
                                                                 std::string_view command,
                                                                 std::string_view key);
// A whole number from `min` to `max`; the rejection text names the range.
[[nodiscard]] Decoded<std::optional<std::uint64_t>> optional_whole_number(
    const nlohmann::json& args, std::string_view command, std::string_view key, std::uint64_t min,
    std::uint64_t max);
[[nodiscard]] Decoded<std::uint64_t> required_whole_number(const nlohmann::json& args,
                                                           std::string_view command,
                                                           std::string_view key, std::uint64_t min,
                                                           std::uint64_t max);
// A record argument: a JSON object, handed on undecoded to its owner.
[[nodiscard]] Decoded<nlohmann::json> required_object(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key);

}  // namespace desk::args
