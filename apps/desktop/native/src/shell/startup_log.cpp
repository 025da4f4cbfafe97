#include "shell/startup_log.h"

#include <fcntl.h>

#include <system_error>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "storage/paths.h"

namespace desk {

std::filesystem::path startup_log_path() { return desk_support_dir() / "startup-error.log"; }

std::string startup_failure_message(std::string_view description) {
  std::string message = "Torvin Desk failed to start.\n\n";
  message += description;
  message +=
      "\n\nIf WebView2 is missing, install Microsoft Edge WebView2 Runtime, then retry.\nLog: ";
  message += startup_log_path().string();
  return message;
}

void log_startup_error(std::string_view message) {
  const std::filesystem::path dir = desk_support_dir();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  // A new file put in place of the old one: a link planted at the log's name
  // is replaced, never written through.
  std::string text(message);
  text.push_back('\n');
  (void)replace_file_at(dir_fd.get(), "startup-error.log", text, FileMode::KeepExisting);
}

}  // namespace desk
