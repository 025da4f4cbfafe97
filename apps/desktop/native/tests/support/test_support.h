// Helpers shared by the native test suites.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "platform/process.h"

namespace desk::test {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);
// The process id a fixture wrote to `file` as a line, once the line is
// complete; -1 when none comes within 10 s.
pid_t read_pid(const std::filesystem::path& file);
// Writes an executable script (mode 0755).
void write_script(const std::filesystem::path& path, std::string_view text);

// An application handle that records every event.
class RecordingApp final : public AppHandle {
 public:
  std::optional<std::filesystem::path> resource_root;
  std::size_t size_hint = AppHandle::event_size_hint({});

  std::optional<std::filesystem::path> resource_dir() const override { return resource_root; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_in_lane(std::string_view lane, std::string_view event, const nlohmann::ordered_json& payload) override;
  std::size_t event_size_hint(std::string_view) const override { return size_hint; }

  // Waits until `count` events have arrived; false on time-out.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit);
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events();
  // The lane of each event, in the same order (empty: the shared one).
  std::vector<std::string> lanes();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::string> lanes_;
};

// torvin-desk-invoke as a child, driven line by line as the page would.
class InvokeHost {
 public:
  // env: added to the test's own environment.
  explicit InvokeHost(std::vector<std::pair<std::string, std::string>> env = {});
  ~InvokeHost();

  // Sends one raw line.
  void send_line(const std::string& line);
  // Sends a request with a fresh id and returns that id.
  int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Reads the next output line (reply or event); nullopt at end or time-out.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends a request and returns its reply line, keeping any events seen on the way.
  nlohmann::json call(const std::string& cmd,
                      const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Closes stdin and returns the exit status once the host has ended.
  ExitStatus finish();
  // The host's process id, for a test that kills it.
  [[nodiscard]] pid_t pid() const { return child_.pid(); }

  std::vector<nlohmann::json> events;  // events seen by call()

 private:
  Child child_;
  UniqueFd in_, out_;
  std::string buffer_;
  int next_id_ = 1;
};

}  // namespace desk::test
