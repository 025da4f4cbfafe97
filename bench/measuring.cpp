/*
 * Supplies the arithmetic, /proc lookups and scratch directory that a measuring program needs to
 * start copies of itself and clean up after them. A run enters through run_program, which goes
 * either to the measured child or to the parent that launches the samples. The parent creates a
 * Sandbox before its first sample, because that also makes orphaned descendants fall to this
 * process, where reap_leftovers can wait for them. Removing the sandbox reaps first and deletes
 * the directory afterwards.
 */
#include "measuring.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/dirs.h"

namespace desk::bench {

namespace fs = std::filesystem;

// Wall-clock time, not steady time, because the caller subtracts it from epoch times taken inside
// the page.
double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Nearest rank, without interpolation: for 7 values at 95 percent, ceil(6.65) is 7, so the largest
// value is returned. The clamp keeps 0 percent on the smallest value.
double percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(percent / 100 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Percentiles percentiles(const std::vector<double>& samples_ms) {
  return {median(samples_ms), percentile(samples_ms, 95)};
}

void print_figure(std::string_view figure, std::string_view desk, std::string_view reference,
                  std::string_view against, std::string_view goal) {
  // A string_view need not end in a null byte, so each field is printed by its explicit length.
  std::printf("figure | %.*s | %.*s | %.*s | %.*s | %.*s\n", static_cast<int>(figure.size()),
              figure.data(), static_cast<int>(desk.size()), desk.data(),
              static_cast<int>(reference.size()), reference.data(), static_cast<int>(against.size()),
              against.data(), static_cast<int>(goal.size()), goal.data());
  std::fflush(stdout);
}

// Gives nullopt once the process has gone: the unopened file reads as empty text, which has no
// closing parenthesis.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may itself hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

// The kernel cuts this name to 15 characters, so callers must compare with the shortened form,
// such as WebKitWebProces. It is empty if the process has gone.
std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

namespace {

// Signals direct children only. Their own children are re-parented here as they die and are caught
// by a later pass of reap_leftovers.
void kill_own_children() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = std::stoi(name);
    if (parent_of(child) != getpid()) continue;
    std::fprintf(stderr, "bench: killing a leftover %s (%d)\n", command_name(child).c_str(), child);
    ::kill(child, SIGKILL);
  }
}

}  // namespace

// The limit is when killing starts, not when the function returns: it loops until no child is
// left. It takes the exit status of any child, so it must not run while other code still has to
// wait for one.
void reap_leftovers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno != EINTR) return;  // ECHILD: none is left
    // Whatever is re-parented here after the limit is killed as well.
    if (std::chrono::steady_clock::now() >= deadline) kill_own_children();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<Sandbox, std::string> Sandbox::create(const std::string& label) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return std::unexpected(std::string("cannot become the subreaper: ") + std::strerror(errno));
  }
  std::string pattern = (fs::temp_directory_path() / ("torvin-desk-" + label + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X characters in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("cannot create " + pattern + ": " + std::strerror(errno));
  }
  // From here the object owns the directory, so the error return below removes it too.
  Sandbox sandbox{fs::path(pattern)};
  std::error_code ec;
  fs::create_directories(sandbox.root_ / "home", ec);
  if (ec) return std::unexpected("cannot create the sandbox's home: " + ec.message());
  return sandbox;
}

Sandbox::~Sandbox() {
  if (auto removed = remove(); !removed) std::fprintf(stderr, "bench: %s\n", removed.error().c_str());
}

Environment Sandbox::environment() const {
  return {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_CONFIG_HOME", (root_ / "config-home").string()},
      {"TORVIN_CONFIG_DIR", (root_ / "config").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-session-bus").string()},
      {"NO_AT_BRIDGE", "1"},
  };
}

// The root is cleared on failure as well, so the destructor neither repeats the wait nor reports
// the same error again.
std::expected<void, std::string> Sandbox::remove() {
  if (root_.empty()) return {};
  reap_leftovers(std::chrono::seconds(10));
  // Every process started from here has ended; a few more tries cover one
  // that was not ours and still closes its files.
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ec.clear();
    fs::remove_all(root_, ec);
    if (!ec) {
      root_.clear();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string left = root_.string();
  root_.clear();
  return std::unexpected("the sandbox " + left + " was not removed: " + ec.message());
}

int run_program(int argc, char** argv, const ChildMain& child, const ParentMain& parent) {
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  const auto self = executable_path();
  if (!self) {
    std::fprintf(stderr, "bench: cannot find this program's own path\n");
    return 1;
  }
  return parent(*self, std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace desk::bench
