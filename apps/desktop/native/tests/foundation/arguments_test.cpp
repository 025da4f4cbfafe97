// The declared argument kinds, decoded the way every command decodes them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "host/arguments.h"

namespace desk {
namespace {

using nlohmann::json;
using namespace args;

using Outcome = std::expected<json, std::string>;

// For a std::optional both overloads match and partial ordering picks the more specialised one
// below, so this one gets the plain values.
template <typename T>
json shown(const T& value) {
  return json(value);
}

template <typename T>
json shown(const std::optional<T>& value) {
  // A default-constructed json is null, so an absent optional still takes its place in the array
  // and later values do not shift.
  return value ? json(*value) : json();
}

// Decodes `Params` under the command name "cmd" and shows the values as one
// JSON array (an absent optional as null), so that cases of every kind fit
// one table.
template <typename... Params>
Outcome decode_as_json(const json& given_args) {
  // Decoding gives either every value or one error text; the error is passed on unchanged so the
  // table can compare its exact wording.
  auto values = decode<Params...>(given_args, "cmd");
  if (!values) return std::unexpected(values.error());
  json all = json::array();
  // The comma fold runs left to right, so the array follows the order of `Params` and not the
  // order of keys in the arguments: Text "first" and Flag "second" give ["a", true].
  std::apply([&](const auto&... v) { (all.push_back(shown(v)), ...); }, *values);
  return all;
}

TEST(Arguments, EachKindDecodesOrRejectsWithItsText) {
  // One row: a decoder, the raw arguments, and either the array of decoded values or the complete
  // error text.
  struct Case {
    const char* what;
    std::function<Outcome(const json&)> decode;
    json args;
    Outcome expected;
  };
  const auto text = decode_as_json<Text<"name">>;
  const auto optional_text = decode_as_json<Optional<Text<"name">>>;
  const auto flag = decode_as_json<Flag<"on">>;
  // Both bounds are inclusive: 10 is accepted, while 0 and 11 are out of range.
  const auto number = decode_as_json<WholeNumber<"n", 1, 10>>;
  // The upper bound is the largest unsigned 32-bit value, so 4294967296 in the table is the
  // smallest number above it.
  const auto optional_number = decode_as_json<Optional<WholeNumber<"n", 0, 4294967295>>>;
  // The 7 stands in only for an absent key; a given value still has to pass the range, so 0 is
  // rejected and not replaced.
  const auto defaulted_number = decode_as_json<Defaulted<WholeNumber<"n", 1, 10>, 7>>;
  const auto record = decode_as_json<Record<"profile">>;
  const auto two = decode_as_json<Text<"first">, Flag<"second">>;
  // Builds the whole message around a reason. The command name must equal the one `decode_as_json`
  // passes, so bad("on", "x") gives "invalid argument `on` for command `cmd`: x".
  const auto bad = [](const std::string& key, const std::string& reason) -> Outcome {
    return std::unexpected("invalid argument `" + key + "` for command `cmd`: " + reason);
  };
  // In nlohmann's brace syntax json{"x"} is the array ["x"] and json{nullptr} is [null], matching
  // what `decode_as_json` returns, while {{"name", "x"}} is an object. Numbers go through
  // json::parse because the parser stores non-negative integers as unsigned and negative ones as
  // signed, whereas an int literal would be stored as signed.
  const std::vector<Case> cases = {
      {"text", text, {{"name", "x"}}, json{"x"}},
      {"text, unknown keys ignored", text, {{"name", ""}, {"other", 1}}, json{""}},
      {"text missing", text, json::object(), bad("name", "missing required key `name`")},
      {"text null is missing", text, {{"name", nullptr}}, bad("name", "missing required key `name`")},
      {"no argument object", text, json(), bad("name", "missing required key `name`")},
      {"text of a number", text, {{"name", 3}}, bad("name", "expected a string, got an integer")},
      {"optional text absent", optional_text, json::object(), json{nullptr}},
      {"optional text", optional_text, {{"name", "x"}}, json{"x"}},
      {"optional text of an array", optional_text, {{"name", json::array()}},
       bad("name", "expected a string, got an array")},
      {"flag", flag, {{"on", false}}, json{false}},
      {"flag of a string", flag, {{"on", "true"}}, bad("on", "expected a boolean, got a string")},
      {"flag missing", flag, json::object(), bad("on", "missing required key `on`")},
      {"number at its bounds", number, json::parse(R"({"n": 10})"), json{10}},
      {"number below", number, json::parse(R"({"n": 0})"),
       bad("n", "number out of range, expected a whole number from 1 to 10")},
      {"number above", number, json::parse(R"({"n": 11})"),
       bad("n", "number out of range, expected a whole number from 1 to 10")},
      {"number negative", number, json::parse(R"({"n": -1})"),
       bad("n", "negative number, expected a whole number from 1 to 10")},
      {"number with a fraction", number, json::parse(R"({"n": 2.5})"),
       bad("n", "expected a whole number from 1 to 10, got a floating-point number")},
      {"number missing", number, json::object(), bad("n", "missing required key `n`")},
      {"optional number absent", optional_number, json::object(), json{nullptr}},
      {"optional number past 32 bits", optional_number, json::parse(R"({"n": 4294967296})"),
       bad("n", "number out of range, expected a whole number from 0 to 4294967295")},
      {"defaulted number absent", defaulted_number, json::object(), json{7}},
      {"defaulted number given", defaulted_number, json::parse(R"({"n": 2})"), json{2}},
      {"defaulted number still checked", defaulted_number, json::parse(R"({"n": 0})"),
       bad("n", "number out of range, expected a whole number from 1 to 10")},
      {"record", record, {{"profile", {{"a", 1}}}}, json{{{"a", 1}}}},
      {"record of a boolean", record, {{"profile", true}},
       bad("profile", "expected an object, got a boolean")},
      {"declared order", two, {{"first", "a"}, {"second", true}}, json{"a", true}},
      {"the first failure in declared order", two, {{"first", 1}, {"second", 2}},
       bad("first", "expected a string, got an integer")},
      {"a later failure", two, {{"first", "a"}}, bad("second", "missing required key `second`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing two std::expected objects first requires both to hold a value or both an error,
    // then compares the contents, so one check covers successes and failures.
    EXPECT_EQ(c.decode(c.args), c.expected);
  }
}

}  // namespace
}  // namespace desk
