// The record of a failed start: "startup-error.log" in the desk's data
// directory holds the text of the last failure and one line feed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace desk {

[[nodiscard]] std::filesystem::path startup_log_path();

// The message of a failed start around the window shell's own description.
[[nodiscard]] std::string startup_failure_message(std::string_view description);

// Creates the data directory when needed and replaces the log's content with
// the message and one line feed. Failures are ignored: the caller still
// reports the message on standard error.
void log_startup_error(std::string_view message);

}  // namespace desk
