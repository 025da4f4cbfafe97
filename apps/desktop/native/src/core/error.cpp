#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace desk {

Error Error::os(int code, std::string_view operation) {
  return {ErrorKind::Os, code, std::string(operation), {}};
}

Error Error::last_os(std::string_view operation) { return os(errno, operation); }

std::string Error::text() const { return kind_ == ErrorKind::Os ? os_error_text(code_) : text_; }

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace desk
