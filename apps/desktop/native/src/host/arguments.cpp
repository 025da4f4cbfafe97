#include "host/arguments.h"

namespace desk::args {
namespace {

using nlohmann::json;

// The value under key, or nullptr when it is missing or null.
const json* given(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string wrong_type(std::string_view command, std::string_view key, const json& value,
                       std::string_view expected) {
  return invalid_argument(command, key,
                          "expected " + std::string(expected) + ", got " + type_name(value));
}

std::string missing(std::string_view command, std::string_view key) {
  return invalid_argument(command, key, "missing required key `" + std::string(key) + "`");
}

}  // namespace

Decoded<std::string> required_string(const json& args, std::string_view command,
                                     std::string_view key) {
  const json* value = given(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_string()) return std::unexpected(wrong_type(command, key, *value, "a string"));
  return value->get<std::string>();
}

Decoded<std::optional<std::string>> optional_string(const json& args, std::string_view command,
                                                    std::string_view key) {
  const json* value = given(args, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(wrong_type(command, key, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Decoded<bool> required_bool(const json& args, std::string_view command, std::string_view key) {
  const json* value = given(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_boolean()) return std::unexpected(wrong_type(command, key, *value, "a boolean"));
  return value->get<bool>();
}

Decoded<std::optional<std::uint32_t>> optional_u32(const json& args, std::string_view command,
                                                   std::string_view key) {
  const json* value = given(args, key);
  if (value == nullptr) return std::optional<std::uint32_t>();
  constexpr std::string_view kExpected = "a whole number from 0 to 4294967295";
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
    return std::unexpected(invalid_argument(command, key, "number out of range, expected " +
                                                              std::string(kExpected)));
  }
  if (value->is_number_integer()) {
    return std::unexpected(invalid_argument(command, key, "negative number, expected " +
                                                              std::string(kExpected)));
  }
  return std::unexpected(wrong_type(command, key, *value, kExpected));
}

Decoded<std::optional<std::uint64_t>> optional_whole_number(const json& args,
                                                             std::string_view command,
                                                             std::string_view key,
                                                             std::uint64_t min, std::uint64_t max) {
  const json* value = given(args, key);
  if (value == nullptr) return std::optional<std::uint64_t>();
  const std::string expected =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n >= min && n <= max) return std::optional<std::uint64_t>(n);
    return std::unexpected(
        invalid_argument(command, key, "number out of range, expected " + expected));
  }
  if (value->is_number_integer()) {
    return std::unexpected(invalid_argument(command, key, "negative number, expected " + expected));
  }
  return std::unexpected(wrong_type(command, key, *value, expected));
}

Decoded<std::uint64_t> required_whole_number(const json& args, std::string_view command,
                                             std::string_view key, std::uint64_t min,
                                             std::uint64_t max) {
  auto value = optional_whole_number(args, command, key, min, max);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(missing(command, key));
  return **value;
}

Decoded<json> required_object(const json& args, std::string_view command, std::string_view key) {
  const json* value = given(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_object()) return std::unexpected(wrong_type(command, key, *value, "an object"));
  return *value;
}

}  // namespace desk::args
