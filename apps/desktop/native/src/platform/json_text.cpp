#include "platform/json_text.h"

#include <charconv>
#include <system_error>
#include <vector>

namespace desk {

namespace {

// Tells, character by character, whether JSON text is inside a string (its
// quotes included), so that brackets and digits in strings are passed over.
class StringTracker {
 public:
  bool inside(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    in_string_ = c == '"';
    return in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  StringTracker strings;
  for (const char c : text) {
    if (strings.inside(c)) continue;
    switch (c) {
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::string too_deep_text() {
  return "JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层，已拒绝";
}

namespace {

using nlohmann::json;

// The next number token of JSON text from `at` on, strings skipped; empty
// when there is none. `at` ends up just past it.
std::string_view next_number_token(std::string_view text, std::size_t& at) {
  StringTracker strings;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (strings.inside(c)) continue;
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = at;
      while (at < text.size() &&
             std::string_view("+-.eE0123456789").find(text[at]) != std::string_view::npos) {
        ++at;
      }
      return text.substr(start, at - start);
    }
  }
  return {};
}

// Whether the token is a number as JSON writes one.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The text with every number past the range of a double (1E400) written as
// 0: the reader refuses numbers too large for one, but a number kept as text
// has no range. The tokens stay in the same order, so the builder still
// takes each one's text from the original.
std::string without_overflowing_numbers(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  for (;;) {
    const std::string_view token = next_number_token(text, at);
    if (token.empty()) break;
    if (!is_json_number(token)) continue;
    double value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // Out of range either way: past a double's largest, or below its
    // smallest (which the reader would take as 0 anyway).
    if (error != std::errc::result_out_of_range) continue;
    const std::size_t start = static_cast<std::size_t>(token.data() - text.data());
    out.append(text.substr(copied, start - copied));
    out += '0';
    copied = start + token.size();
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Builds the value from the reader's events like the library's own builder,
// but puts each number in as the text it was written as. The reader hands
// over the text of fractions and exponents only, so every number's text is
// taken from the input itself: number events come in the order of the
// number tokens, which a scan that skips strings finds one after another.
class KeptNumbersBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit KeptNumbersBuilder(std::string_view text) : text_(text) {}

  bool null() override { return put(json()) != nullptr; }
  bool boolean(bool value) override { return put(json(value)) != nullptr; }
  bool number_integer(number_integer_t) override { return put_number(); }
  bool number_unsigned(number_unsigned_t) override { return put_number(); }
  bool number_float(number_float_t, const string_t&) override { return put_number(); }
  bool string(string_t& value) override { return put(json(std::move(value))) != nullptr; }
  bool binary(binary_t& value) override { return put(json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] json take() { return std::move(root_); }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Where the value goes: the root, the open array's end, or the open
  // object's member of the last key (a repeated key keeps its last value).
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  bool put_number() {
    const std::string_view token = next_number_token(text_, scan_);
    return put(json::binary(json::binary_t::container_type(token.begin(), token.end()),
                            kNumberTextSubtype)) != nullptr;
  }

  bool open(json value) {
    // A container's members are complete before the next sibling comes, so
    // the pointer stays valid while it is open.
    open_.push_back(put(std::move(value)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  std::size_t scan_ = 0;
  json root_;
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

std::optional<std::string_view> kept_number_text(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<nlohmann::json> parse_json_text(std::string_view text, Numbers numbers) {
  if (numbers == Numbers::AsValues) return parse_json_text(text);
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return std::unexpected(Error::limit(too_deep_text()));
  }
  try {
    KeptNumbersBuilder builder(text);
    if (!json::sax_parse(without_overflowing_numbers(text), &builder)) {
      return std::unexpected(Error::parse(builder.error()));
    }
    return builder.take();
  } catch (const json::exception& e) {
    return std::unexpected(Error::parse(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::message("内存不足，无法读取 JSON"));
  }
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return std::unexpected(Error::limit(too_deep_text()));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::parse(e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::message("内存不足，无法读取 JSON"));
  }
}

}  // namespace desk
