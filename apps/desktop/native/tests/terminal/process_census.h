// What the desk process holds right now: open descriptors, threads and
// child processes, for checks that sessions leave nothing behind.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>

namespace desk::test {

struct ProcessCensus {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t children = 0;
  bool operator==(const ProcessCensus&) const = default;
};

inline std::size_t count_entries(const std::filesystem::path& dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Children are found by their parent id; zombies count too, since they are
// exactly what a missed wait leaves behind.
inline std::size_t count_children() {
  const pid_t self = ::getpid();
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

// The state letter of /proc/<pid>/stat ('Z': ended, not reaped); 0 when
// there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  const std::size_t at = line.rfind(')') + 2;
  return at < line.size() ? line[at] : 0;
}

inline ProcessCensus take_census() {
  // The directory iterator's own descriptor is open while /proc/self/fd is listed.
  return {count_entries("/proc/self/fd") - 1, count_entries("/proc/self/task"), count_children()};
}

// Threads and children go away a little after the pipes close; give them time.
inline ProcessCensus settled_census(const ProcessCensus& expected,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessCensus now = take_census();
  while (!(now == expected) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = take_census();
  }
  return now;
}

// The census once it has stopped changing for a moment, for a baseline
// taken after threads that libraries or tools start once, on first use.
inline ProcessCensus stable_census() {
  ProcessCensus last = take_census();
  for (int unchanged = 0, rounds = 0; unchanged < 5 && rounds < 500; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ProcessCensus now = take_census();
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  return last;
}

inline std::ostream& operator<<(std::ostream& out, const ProcessCensus& census) {
  return out << "{descriptors " << census.descriptors << ", threads " << census.threads
             << ", children " << census.children << "}";
}

}  // namespace desk::test
