#include "shell/startup_log.h"

#include <fstream>
#include <system_error>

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
  std::ofstream log(dir / "startup-error.log", std::ios::binary | std::ios::trunc);
  if (!log) return;
  log.write(message.data(), static_cast<std::streamsize>(message.size()));
  log.put('\n');
}

}  // namespace desk
