/*
 * Looks up single arguments and checks their JSON type and range for the decoders in the header.
 * decode_one calls given first, so the checkers see only values that are present and not null.
 * Each then returns a copy of the value or a rejection built through invalid_argument.
 */
#include "host/arguments.h"

namespace desk::args {

using nlohmann::json;

std::string missing_argument(std::string_view command, std::string_view key) {
  return invalid_argument(command, key, "missing required key `" + std::string(key) + "`");
}

std::string wrong_type(std::string_view command, std::string_view key, const json& value,
                       std::string_view expected) {
  return invalid_argument(command, key,
                          "expected " + std::string(expected) + ", got " + type_name(value));
}

// The pointer refers into `args`, so it is valid only while that document lives unchanged. Null
// arguments, which invoke_entry lets through, make every key count as not given.
const json* given(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

Decoded<std::string> string_value(const json& value, std::string_view command,
                                  std::string_view key) {
  if (!value.is_string()) return std::unexpected(wrong_type(command, key, value, "a string"));
  return value.get<std::string>();
}

Decoded<bool> bool_value(const json& value, std::string_view command, std::string_view key) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(command, key, value, "a boolean"));
  return value.get<bool>();
}

Decoded<std::uint64_t> whole_number_value(const json& value, std::string_view command,
                                          std::string_view key, std::uint64_t min,
                                          std::uint64_t max) {
  const std::string expected =
      "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= min && n <= max) return n;
    return std::unexpected(
        invalid_argument(command, key, "number out of range, expected " + expected));
  }
  // Must follow the unsigned test, because is_number_integer is true for unsigned values too. The
  // JSON parser stores non-negative integers as unsigned, so a parsed integer arriving here is
  // below zero, such as -1.
  if (value.is_number_integer()) {
    return std::unexpected(invalid_argument(command, key, "negative number, expected " + expected));
  }
  // A float is rejected even when whole: 80.0 gives "got a floating-point number".
  return std::unexpected(wrong_type(command, key, value, expected));
}

Decoded<json> object_value(const json& value, std::string_view command, std::string_view key) {
  if (!value.is_object()) return std::unexpected(wrong_type(command, key, value, "an object"));
  return value;
}

}  // namespace desk::args
