// Parsing JSON that came from outside the desk (the page, a request line, a
// file, a server) with a bound on its nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace desk {

// Deeper than any document, message or reply the desk reads (the deepest of
// them nests a handful of levels), yet small enough that the JSON library's
// recursive copy, comparison and output stay far inside a thread's stack, and
// that a document rewritten with two spaces a level stays within a few
// hundred bytes of indentation a line.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The text's value; a Parse error with the JSON reader's own description of
// what is wrong, or a Limit error when it nests deeper than kMaxJsonDepth
// (too_deep_text()), a Message when it does not fit in memory.
[[nodiscard]] Result<nlohmann::json> parse_json_text(std::string_view text);

// How a reader keeps numbers. `AsWritten` keeps each number as the text it
// was written as (a binary value of subtype kNumberTextSubtype, which JSON
// text itself never yields), so that a document read and written again
// keeps numbers the value type cannot hold exactly: 123456789012345678901234567890,
// 0.1000000000000000055511151231257827, -0, 1e400.
enum class Numbers { AsValues, AsWritten };

inline constexpr std::uint8_t kNumberTextSubtype = 0x4E;

[[nodiscard]] Result<nlohmann::json> parse_json_text(std::string_view text, Numbers numbers);

// The text of a number read with Numbers::AsWritten, or nothing for any
// other value.
[[nodiscard]] std::optional<std::string_view> kept_number_text(const nlohmann::json& value);

// The deepest nesting of arrays and objects in the text (strings are skipped),
// counted without parsing; stops counting once past `limit`.
[[nodiscard]] std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// The error text for a value nested too deeply.
[[nodiscard]] std::string too_deep_text();

}  // namespace desk
