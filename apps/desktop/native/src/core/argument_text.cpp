/*
 * Builds the texts that reject a command argument, with type_name supplying the wording for the
 * value's actual JSON type.
 */
#include "core/argument_text.h"

namespace desk::args {

using nlohmann::json;

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string type_name(const json& value) {
  // Signed and unsigned integers share one wording: 5 and -5 are both "an integer", but 5.0 is "a
  // floating-point number". Binary values fall to the default.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

}  // namespace desk::args
