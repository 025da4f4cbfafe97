// Decoding of command arguments by the bridge's rules: a missing key or a
// null value means "not given"; a value of the wrong JSON type is rejected
// with a text that names the command and the key; unknown keys are ignored.
//
// A command declares its arguments as kinds, in the order they are decoded:
//
//   args::Text<"cwd">                        a string, required
//   args::Optional<args::Text<"cwd">>        std::optional, empty when not given
//   args::Defaulted<args::Flag<"on">, true>  the default when not given
//
// and `args::decode<...>` yields their values, or the first rejection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/argument_text.h"

namespace desk::args {

template <typename T>
using Decoded = std::expected<T, std::string>;

// An argument's key, spelled where the command declares it.
template <std::size_t N>
struct Key {
  constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// invalid_argument and type_name come from core/argument_text.h.
[[nodiscard]] std::string missing_argument(std::string_view command, std::string_view key);
// "expected <expected>, got <the value's JSON type>"
[[nodiscard]] std::string wrong_type(std::string_view command, std::string_view key,
                                     const nlohmann::json& value, std::string_view expected);

[[nodiscard]] Decoded<std::string> string_value(const nlohmann::json& value,
                                                std::string_view command, std::string_view key);
[[nodiscard]] Decoded<bool> bool_value(const nlohmann::json& value, std::string_view command,
                                       std::string_view key);
// A whole number from `min` to `max`; the rejection text names the range.
[[nodiscard]] Decoded<std::uint64_t> whole_number_value(const nlohmann::json& value,
                                                        std::string_view command,
                                                        std::string_view key, std::uint64_t min,
                                                        std::uint64_t max);
[[nodiscard]] Decoded<nlohmann::json> object_value(const nlohmann::json& value,
                                                   std::string_view command, std::string_view key);

// The value under `key`, or nullptr when it is missing or null.
[[nodiscard]] const nlohmann::json* given(const nlohmann::json& args, std::string_view key);

// ---- Kinds ------------------------------------------------------------------
// A kind names its key and decodes a value that was given. Its own kinds can
// be written beside a command the same way (a `key`, a `value_type` and
// `from`).

// One kind: its key, the type of its value, and the decoder of a given value
// (one of the functions above, or anything called the same way).
template <Key K, typename T, auto Decode>
struct Kind {
  static constexpr std::string_view key = K.view();
  using value_type = T;
  static Decoded<value_type> from(const nlohmann::json& v, std::string_view command) {
    return Decode(v, command, key);
  }
};

template <Key K>
using Text = Kind<K, std::string, string_value>;

template <Key K>
using Flag = Kind<K, bool, bool_value>;

template <Key K, std::uint64_t Min, std::uint64_t Max>
using WholeNumber =
    Kind<K, std::uint64_t,
         [](const nlohmann::json& v, std::string_view command, std::string_view key) {
           return whole_number_value(v, command, key, Min, Max);
         }>;

// A record: a JSON object, handed on undecoded to its owner.
template <Key K>
using Record = Kind<K, nlohmann::json, object_value>;

// ---- Presence ---------------------------------------------------------------
// A bare kind is required; these two make it optional.

template <typename Kind>
struct Optional {
  static constexpr std::string_view key = Kind::key;
  using value_type = std::optional<typename Kind::value_type>;
};

template <typename Kind, auto Default>
struct Defaulted {
  static constexpr std::string_view key = Kind::key;
  using value_type = typename Kind::value_type;
};

template <typename Kind>
Decoded<typename Kind::value_type> decode_one(const nlohmann::json& args, std::string_view command,
                                              std::type_identity<Kind>) {
  const nlohmann::json* value = given(args, Kind::key);
  if (value == nullptr) return std::unexpected(missing_argument(command, Kind::key));
  return Kind::from(*value, command);
}

template <typename Kind>
Decoded<std::optional<typename Kind::value_type>> decode_one(const nlohmann::json& args,
                                                             std::string_view command,
                                                             std::type_identity<Optional<Kind>>) {
  const nlohmann::json* value = given(args, Kind::key);
  if (value == nullptr) return std::nullopt;
  return Kind::from(*value, command);
}

template <typename Kind, auto Default>
Decoded<typename Kind::value_type> decode_one(const nlohmann::json& args, std::string_view command,
                                              std::type_identity<Defaulted<Kind, Default>>) {
  const nlohmann::json* value = given(args, Kind::key);
  if (value == nullptr) return typename Kind::value_type(Default);
  return Kind::from(*value, command);
}

// Every declared argument in order; the first that cannot be decoded is the
// rejection.
template <typename... Params>
Decoded<std::tuple<typename Params::value_type...>> decode(const nlohmann::json& args,
                                                           std::string_view command) {
  std::tuple<typename Params::value_type...> values;
  std::string rejection;
  const bool decoded = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      auto value = decode_one(args, command, std::type_identity<Params>{});
      if (!value) {
        rejection = std::move(value.error());
        return false;
      }
      std::get<I>(values) = std::move(*value);
      return true;
    }() && ...);
  }(std::index_sequence_for<Params...>{});
  if (!decoded) return std::unexpected(std::move(rejection));
  return values;
}

}  // namespace desk::args
