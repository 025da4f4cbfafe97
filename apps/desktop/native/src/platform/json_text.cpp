#include "platform/json_text.h"

namespace desk {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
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
