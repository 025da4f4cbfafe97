#include "tasks/git_output.h"

#include <charconv>
#include <unordered_map>
#include <utility>

namespace desk::git {
namespace {

// Cuts the next NUL-terminated field off the front of `rest`; nothing when
// the text ends without its NUL, which git never does.
std::optional<std::string_view> next_field(std::string_view& rest) {
  const auto end = rest.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return field;
}

// Cuts `count` space-separated words off the front of `line`.
bool skip_words(std::string_view& line, int count) {
  for (int i = 0; i < count; ++i) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    line.remove_prefix(space + 1);
  }
  return true;
}

// A count of numstat: decimal digits, or "-" for a binary file.
std::optional<std::optional<unsigned long long>> line_count(std::string_view text) {
  if (text == "-") return std::optional<unsigned long long>{};
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return std::optional<unsigned long long>{value};
}

std::unexpected<std::string> malformed(std::string_view what) {
  return std::unexpected("无法读取 git 的输出（" + std::string(what) + "）");
}

}  // namespace

std::expected<std::vector<DiffEntry>, std::string> parse_raw_numstat(std::string_view out) {
  std::vector<DiffEntry> entries;
  std::unordered_map<std::string, std::size_t> by_path;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto head = next_field(rest);
    if (!head) return malformed("记录未结束");
    if (!head->empty() && head->front() == ':') {
      // ":<mode> <mode> <object> <object> <status>[score]", then the path
      // (two paths for a rename or copy: the new one counts).
      std::string_view words = head->substr(1);
      if (!skip_words(words, 4) || words.empty()) return malformed("raw 记录");
      const char status = words.front();
      auto path = next_field(rest);
      if (!path) return malformed("raw 路径");
      if (status == 'R' || status == 'C') {
        path = next_field(rest);
        if (!path) return malformed("raw 新路径");
      }
      by_path.emplace(std::string(*path), entries.size());
      entries.push_back({std::string(*path), status, std::nullopt, std::nullopt});
      continue;
    }
    // "<added>\t<removed>\t<path>", or with an empty path the two paths of a
    // rename as fields of their own.
    const auto tab1 = head->find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : head->find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return malformed("numstat 记录");
    const auto added = line_count(head->substr(0, tab1));
    const auto removed = line_count(head->substr(tab1 + 1, tab2 - tab1 - 1));
    if (!added || !removed) return malformed("numstat 行数");
    std::string_view path = head->substr(tab2 + 1);
    if (path.empty()) {
      if (!next_field(rest)) return malformed("numstat 原路径");
      const auto renamed = next_field(rest);
      if (!renamed) return malformed("numstat 新路径");
      path = *renamed;
    }
    const auto found = by_path.find(std::string(path));
    if (found == by_path.end()) {
      by_path.emplace(std::string(path), entries.size());
      entries.push_back({std::string(path), 'M', *added, *removed});
    } else {
      entries[found->second].added = *added;
      entries[found->second].removed = *removed;
    }
  }
  return entries;
}

std::expected<std::vector<StatusEntry>, std::string> parse_status_v2(std::string_view out) {
  std::vector<StatusEntry> entries;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto field = next_field(rest);
    if (!field) return malformed("记录未结束");
    std::string_view line = *field;
    if (line.size() < 2 || line[1] != ' ') return malformed("status 记录");
    StatusEntry entry;
    entry.kind = line.front();
    line.remove_prefix(2);
    switch (entry.kind) {
      case '#':  // a header (--branch); nothing about a file
        continue;
      case '?':
      case '!':
        entry.path = std::string(line);
        break;
      case '1':
      case '2':
      case 'u': {
        entry.xy = std::string(line.substr(0, line.find(' ')));
        // Words before the path: 1 has XY sub mH mI mW hH hI; 2 adds the
        // score; u has XY sub m1 m2 m3 mW h1 h2 h3.
        const int words = entry.kind == '1' ? 7 : entry.kind == '2' ? 8 : 9;
        if (entry.xy.size() != 2 || !skip_words(line, words)) return malformed("status 字段");
        entry.path = std::string(line);
        if (entry.kind == '2') {
          const auto original = next_field(rest);
          if (!original) return malformed("status 原路径");
          entry.original = std::string(*original);
        }
        break;
      }
      default:
        return malformed("未知的 status 记录");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<std::vector<Worktree>, std::string> parse_worktree_list(std::string_view out) {
  std::vector<Worktree> worktrees;
  std::string_view rest = out;
  bool in_record = false;
  while (!rest.empty()) {
    const auto field = next_field(rest);
    if (!field) return malformed("记录未结束");
    if (field->empty()) {  // the end of one worktree's record
      in_record = false;
      continue;
    }
    const auto space = field->find(' ');
    const std::string_view label = field->substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view{} : field->substr(space + 1);
    if (label == "worktree") {
      worktrees.push_back({std::string(value)});
      in_record = true;
      continue;
    }
    if (!in_record) return malformed("worktree 记录");
    Worktree& current = worktrees.back();
    if (label == "HEAD") current.head = std::string(value);
    else if (label == "branch") current.branch = std::string(value);
    else if (label == "bare") current.bare = true;
    else if (label == "prunable") current.prunable = true;
    // Other labels (detached, locked) say nothing a task needs.
  }
  return worktrees;
}

std::vector<std::string> split_nul_list(std::string_view out) {
  std::vector<std::string> names;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    names.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace desk::git
