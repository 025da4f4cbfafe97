#include "storage/json_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <vector>

#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace desk {
namespace fs = std::filesystem;


Result<json> parse_document_text(std::string_view text, Numbers numbers) {
  // The parser would skip a byte-order mark; a document must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error::parse("文档以字节顺序标记开头"));
  }
  return parse_json_text(text, numbers);
}

Result<json> read_json_document(const fs::path& path) {
  const std::string text = DESK_TRY(read_regular_file(path, LinkPolicy::Follow, kMaxDocumentBytes));
  return parse_document_text(text);
}

std::optional<json> read_json(const fs::path& path) {
  auto document = read_json_document(path);
  if (!document) return std::nullopt;
  return std::move(*document);
}

namespace {

// What the two-space layout of the value would take, counted without writing
// it, and given up once past `limit`. Indentation grows with depth, so a small
// file of deeply nested values can lay out a thousand times its size.
std::size_t indented_size(const json& value, std::size_t limit) {
  struct Item {
    const json* value;
    std::size_t level;
  };
  std::vector<Item> stack{{&value, 0}};
  std::size_t size = 0;
  while (!stack.empty() && size <= limit) {
    const Item item = stack.back();
    stack.pop_back();
    const json& v = *item.value;
    if (v.is_object()) {
      size += 2 * item.level + 3;
      for (const auto& [key, member] : v.items()) {
        size += 2 * (item.level + 1) + key.size() + 6;
        stack.push_back({&member, item.level + 1});
      }
    } else if (v.is_array()) {
      size += 2 * item.level + 3;
      for (const auto& element : v) {
        size += 2 * (item.level + 1) + 2;
        stack.push_back({&element, item.level + 1});
      }
    } else if (v.is_string()) {
      size += v.get_ref<const std::string&>().size() + 2;
    } else if (v.is_binary()) {
      size += v.get_binary().size();
    } else {
      size += 24;
    }
  }
  return size;
}

std::string scalar_text(const json& value) {
  if (auto number = kept_number_text(value)) return std::string(*number);
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// The library's own two-space output, but with kept numbers written as
// their text. Nesting is bounded by the reader, so recursion stays shallow.
void append_document(const json& value, std::size_t level, std::string& out) {
  const bool object = value.is_object();
  if (!object && !value.is_array()) {
    out += scalar_text(value);
    return;
  }
  if (value.empty()) {
    out += object ? "{}" : "[]";
    return;
  }
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += first ? "\n" : ",\n";
    first = false;
    out.append(2 * (level + 1), ' ');
    if (object) {
      out += scalar_text(json(it.key()));
      out += ": ";
    }
    append_document(*it, level + 1, out);
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
}

}  // namespace

std::string format_document(const json& value) {
  std::string out;
  append_document(value, 0, out);
  return out;
}

Result<> write_json_atomic(const fs::path& path, const json& value) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::os(ec.value(), "mkdir"));
  }
  if (indented_size(value, kMaxDocumentBytes) > kMaxDocumentBytes) {
    return std::unexpected(Error::limit("文档写出后将超过 " +
                                        std::to_string(kMaxDocumentBytes / (1024 * 1024)) +
                                        " MiB，已拒绝写入"));
  }
  // A document kept elsewhere and linked into place is edited where it is:
  // the link stays, and the target is replaced in its own directory.
  const fs::path target = DESK_TRY(resolve_links(path));
  // Only a file is replaced: a link that leads to a device or a directory
  // is not the document it claims to be.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return std::unexpected(Error::not_a_file(lossy_utf8(path.native()) + " 不是普通文件，未写入"));
  }
  const fs::path target_dir = target.parent_path();
  UniqueFd dir_fd(::open(target_dir.empty() ? "." : target_dir.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(Error::last_os("open"));
  return replace_file_at(dir_fd.get(), target.filename().string(), format_document(value),
                         FileMode::KeepExisting);
}

}  // namespace desk
