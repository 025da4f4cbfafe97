/*
 * Gives tests temporary directories and environment changes that undo themselves, small file
 * helpers, an event recorder and a driver for the torvin-desk-invoke child. The recorder appends
 * under a mutex and then wakes waiters, so a test can wait on one thread while another emits. The
 * driver writes one JSON request per line to the child's stdin and gathers its stdout in a buffer
 * that it cuts at line feeds. call() pairs a reply with its request by id, and finish() closes
 * stdin and drains the output before it waits for the child.
 */
#include "support/test_support.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace desk::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "torvin-desk-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be a writable string, and afterwards it
  // holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the test program.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, because setenv can invalidate getenv's pointer. An
  // empty old_ means the variable was unset, which differs from set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t read_pid(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(file);
    // Without the final line feed the number may be half written: "12" could be the start of
    // "1234\n". A file that does not exist yet reads as empty and is tried again.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void write_file(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void write_script(const fs::path& path, std::string_view text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

void RecordingApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_in_lane({}, event, payload);
}

void RecordingApp::emit_in_lane(std::string_view lane, std::string_view event,
                                const nlohmann::ordered_json& payload) {
  {
    // Both lists grow under one lock, so the same index in each means the same event.
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    lanes_.emplace_back(lane);
  }
  arrived_.notify_all();
}

std::vector<std::string> RecordingApp::lanes() {
  std::lock_guard lock(mutex_);
  return lanes_;
}

bool RecordingApp::wait_for_events(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count covers all events since construction, not since the last wait, so events already
  // recorded satisfy it at once.
  return arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> RecordingApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

InvokeHost::InvokeHost(std::vector<std::pair<std::string, std::string>> env) {
  ProcessSpec launch;
  launch.program = TORVIN_DESK_INVOKE_PATH;
  launch.extra_env = std::move(env);
  launch.stdin_mode = StdioMode::Pipe;
  launch.stdout_mode = StdioMode::Pipe;
  auto started = spawn_process(launch);
  if (!started) throw std::runtime_error("cannot start torvin-desk-invoke: " + started.error());
  child_ = std::move(*started);
  in_ = child_.take_stdin();
  out_ = child_.take_stdout();
}

InvokeHost::~InvokeHost() {
  in_.reset();
  // After finish() the child has been waited for already, so its process id must not be signalled
  // again.
  if (!child_.reaped() && child_.pid() > 0) {
    (void)child_.kill();
    child_.wait();
  }
}

void InvokeHost::send_line(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  // A pipe may take less than the whole line, so the rest is sent in further writes.
  while (!rest.empty()) {
    const ssize_t n = ::write(in_.get(), rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("torvin-desk-invoke closed its input");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int InvokeHost::send(const std::string& cmd, const nlohmann::json& args) {
  const int id = next_id_++;
  send_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

std::optional<nlohmann::json> InvokeHost::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return nlohmann::json::parse(line);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_.get(), POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the fixed deadline above decides
    // when to give up.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    // At end of output an unfinished line stays in buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

nlohmann::json InvokeHost::call(const std::string& cmd, const nlohmann::json& args,
                                std::chrono::milliseconds limit) {
  const int id = send(cmd, args);
  for (;;) {
    // The limit starts afresh for each line, so a run of events can make the whole call last
    // longer than limit.
    auto line = next(limit);
    if (!line) throw std::runtime_error("no reply to " + cmd);
    if (line->contains("event")) {
      events.push_back(*line);
      continue;
    }
    if ((*line)["id"] == id) return *line;
  }
}

ExitStatus InvokeHost::finish() {
  in_.reset();
  // Draining first keeps the child from blocking on a full pipe while it is being waited for.
  while (next(std::chrono::seconds(30))) {
  }
  return child_.wait();
}

}  // namespace desk::test
