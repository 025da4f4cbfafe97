// The end notices a recording application has been sent, for tests that
// wait for sessions to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "support/test_support.h"

namespace desk::test {

inline std::size_t session_notices(RecordingApp& app) {
  std::size_t count = 0;
  for (const auto& [name, payload] : app.events()) count += name == "terminal-output" && payload["stream"] == "system";
  return count;
}

// Whether `count` notices have come within 15 s.
inline bool wait_for_session_notices(RecordingApp& app, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (session_notices(app) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace desk::test
