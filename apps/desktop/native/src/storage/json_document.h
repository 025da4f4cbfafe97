// JSON documents on disk: forgiving reads, whole-file atomic writes in the
// desk's two-space layout.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/json_text.h"

namespace desk {

using json = nlohmann::json;

// The largest document read or written: the desk's and the CLI's documents
// are a few kilobytes.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{64} * 1024 * 1024;

// The document, or why there is none: the file's own failure as
// read_regular_file (platform/files.h) reports it, Limit past
// kMaxDocumentBytes or the JSON reader's nesting limit (platform/json_text.h),
// Parse when it is not UTF-8, empty, starts with a byte-order mark or is not
// exactly one JSON value.
[[nodiscard]] Result<json> read_json_document(const std::filesystem::path& path);

// The same for readers that take any failure as "no document".
[[nodiscard]] std::optional<json> read_json(const std::filesystem::path& path);

// A document's text as read_json_document judges it. With Numbers::AsWritten
// every number keeps the text it was written as, and write_json_atomic
// writes that text back: a document the desk edits loses no digit of a
// number it does not touch.
[[nodiscard]] Result<json> parse_document_text(std::string_view text,
                                               Numbers numbers = Numbers::AsValues);

// Replaces the document in one step: the text goes to a fresh temporary file
// beside it (its own, never one another writer could reach), which is flushed
// and renamed over the document. The document keeps its mode and, where the
// process may set it, its owner; a symbolic link stays in place and its target
// is replaced.
[[nodiscard]] Result<> write_json_atomic(const std::filesystem::path& path, const json& value);

// The on-disk layout: two-space indentation, members in key order, non-ASCII
// text as plain UTF-8, no line feed at the end; a number read with
// Numbers::AsWritten as the text it was read as.
[[nodiscard]] std::string format_document(const json& value);

}  // namespace desk
