// JSON documents on disk: forgiving reads, whole-file atomic writes in the
// desk's two-space layout.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace desk {

using json = nlohmann::json;

// The document, or nothing when the file is missing, unreadable, not UTF-8,
// empty, starts with a byte-order mark, or is not exactly one JSON value.
[[nodiscard]] std::optional<json> read_json(const std::filesystem::path& path);

// Replaces the document in one step: the text goes to a temporary file beside
// it, which is flushed to disk and then renamed over the document.
[[nodiscard]] std::expected<void, std::string> write_json_atomic(const std::filesystem::path& path,
                                                                 const json& value);

// The on-disk layout: two-space indentation, members in key order, non-ASCII
// text as plain UTF-8, no line feed at the end.
[[nodiscard]] std::string format_document(const json& value);

// The temporary file a write goes through: the extension replaced by "tmp",
// or ".tmp" appended when the name has none (".torvin" has none).
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace desk
