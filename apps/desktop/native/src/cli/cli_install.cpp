#include "cli/cli_install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "cli/launch.h"
#include "cli/torvin_info.h"
#include "core/app_handle.h"
#include "core/error.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "storage/paths.h"

namespace desk {
namespace fs = std::filesystem;

namespace {

using nlohmann::ordered_json;

// npm resolving and fetching a package of a few files takes seconds; a
// registry that stops answering midway is given up on after this.
constexpr std::chrono::minutes kInstallLimit{30};
// What the failure text keeps of npm's stderr when it names no error itself.
constexpr std::size_t kFailureTail = 4096;

constexpr const char* kPrefixName = "torvin-cli";
constexpr const char* kStagingPrefix = ".torvin-cli-install-";
constexpr const char* kRetiredPrefix = ".torvin-cli-old-";
constexpr const char* kLockName = ".torvin-cli-install.lock";

constexpr const char* kCancelledText = "已取消安装";
constexpr const char* kNoNpmText =
    "未找到 npm：安装 torvin 需要 Node.js 和 npm（Debian 与 Ubuntu 上为 sudo apt install nodejs npm），"
    "装好后再试。";

// The one install of this process. The group id is set only while npm runs
// and is cleared before npm is reaped, so a kill under the lock never reaches
// a group whose id was handed to someone else.
struct RunningInstall {
  std::mutex mutex;
  bool running = false;
  bool cancelled = false;
  pid_t group = 0;
};

RunningInstall& running_install() {
  static RunningInstall install;
  return install;
}

// npm's group, and whatever of it still runs, is ended, and its id given up:
// called before npm is reaped, however the run is left.
void give_up_npm_group(RunningInstall& install) {
  std::lock_guard lock(install.mutex);
  if (install.group > 0) ::kill(-install.group, SIGKILL);
  install.group = 0;
}

void end_running_npm(RunningInstall& install) {
  std::lock_guard lock(install.mutex);
  install.cancelled = true;
  if (install.group > 0) ::kill(-install.group, SIGKILL);
}

// Removes a folder of the install's own; nothing to report when it fails,
// since the next install sweeps what is left.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Folders that an install killed with the desk left behind. Only called with
// the install lock held, so none of them belongs to a running install.
void sweep_leftovers(const fs::path& data) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(data, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) || name.starts_with(kRetiredPrefix)) remove_tree(it->path());
  }
}

Result<fs::path> make_temporary_folder(const fs::path& data, const char* prefix) {
  std::string name = (data / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(Error::last_os("mkdtemp"));
  return fs::path(name);
}

// Held for the whole install: another desk process (or torvin-desk-invoke)
// sharing the data directory must not sweep or rename under it.
Result<UniqueFd> lock_installs(const fs::path& data) {
  UniqueFd fd(::open((data / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(Error::last_os("open"));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(Error::message("另一个 Torvin Desk 正在安装 torvin"));
    return std::unexpected(Error::last_os("flock"));
  }
  return fd;
}

ProcessSpec npm_install(const fs::path& staging) {
  ProcessSpec npm;
  npm.program = "npm";
  npm.args = {"install", "--prefix", staging.string(), "--omit=dev", "--ignore-scripts",
              "--no-audit", "--no-fund", "--no-update-notifier", "--progress=false",
              // One line for each request: the progress the page shows.
              "--loglevel=http",
              // npm's cache and logs stay inside the folder that is removed
              // or renamed, so nothing is written outside the data directory.
              "--cache", (staging / ".npm-cache").string(), "--logs-max=0"};
  // The registry the status view asks for the latest version; without one,
  // npm's own configuration decides.
  if (auto registry = npm_registry_base()) npm.args.push_back("--registry=" + *registry);
  npm.args.push_back("torvin@latest");
  npm.cwd = staging;
  npm.stdin_mode = StdioMode::Null;
  npm.stdout_mode = StdioMode::Pipe;
  npm.stderr_mode = StdioMode::Pipe;
  npm.group = ProcessGroup::OwnGroup;
  // A desk that is killed ends npm too: left alone, it would go on filling a
  // staging folder that the next install sweeps away under it. The install's
  // thread waits for npm, so the signal is not sent early.
  npm.parent_death = ParentDeath::Kill;
  return npm;
}

// npm's own words for a failure: its error lines (npm 9 writes "npm ERR!",
// later versions "npm error"), without what it says about the log it was
// told not to keep; else the end of what it wrote.
std::string npm_failure_text(const ExitStatus& status, const std::string& err) {
  std::string lines;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string_view line(err.data() + start, end - start);
    const bool error_line = line.starts_with("npm error") || line.starts_with("npm ERR!");
    if (error_line && line.find("complete log") == std::string_view::npos &&
        line.find("_logs") == std::string_view::npos && line.find("logs-max") == std::string_view::npos) {
      lines.append(line).push_back('\n');
    }
    start = end + 1;
  }
  if (lines.empty()) {
    lines = err.size() > kFailureTail ? err.substr(err.size() - kFailureTail) : err;
  }
  while (!lines.empty() && (lines.back() == '\n' || lines.back() == ' ')) lines.pop_back();
  const std::string how = status.kind == ExitStatus::Kind::Exited
                              ? "退出码 " + std::to_string(status.value)
                              : "信号 " + std::to_string(status.value);
  return "npm install 失败（" + how + "）" + (lines.empty() ? std::string() : "：\n" + lines);
}

struct NpmRun {
  ExitStatus status;
  std::string err;  // the end of stderr, for the failure text
  bool timed_out = false;
};

// Runs npm, handing each piece of its output to the page as it comes.
Result<NpmRun> run_npm(AppHandle& app, RunningInstall& install, const fs::path& staging) {
  auto started = spawn_process(npm_install(staging));
  if (!started) {
    // The desk's PATH holds no npm: say what to install.
    return std::unexpected(Error::message(std::string(kNoNpmText) + "（" + started.error() + "）"));
  }
  Child npm = std::move(*started);
  {
    std::lock_guard lock(install.mutex);
    install.group = npm.pid();
    // A cancel that came while npm was starting.
    if (install.cancelled) ::kill(-install.group, SIGKILL);
  }
  // Left early (an emission that throws), npm is dropped and reaped in the
  // background: its group's id must be given up first, or a later cancel
  // could reach a group that took the number since. Declared after npm, so
  // it goes first.
  struct GroupRelease {
    RunningInstall& install;
    ~GroupRelease() { give_up_npm_group(install); }
  } release{install};
  UniqueFd out = npm.take_stdout();
  UniqueFd err = npm.take_stderr();
  Utf8StreamDecoder out_text, err_text;
  NpmRun run;
  const auto deadline = std::chrono::steady_clock::now() + kInstallLimit;
  const auto send = [&app](const char* stream, const std::string& data) {
    if (data.empty()) return;
    ordered_json payload;
    payload["stream"] = stream;
    payload["data"] = data;
    app.emit(kInstallOutputEvent, payload);
  };
  char buffer[16384];
  while (out || err) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out) fds[count++] = {out.get(), POLLIN, 0};
    if (err) fds[count++] = {err.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      end_running_npm(install);
      break;
    }
    if (::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) < 0) {
      if (errno == EINTR) continue;
      end_running_npm(install);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out.get();
      UniqueFd& fd = is_out ? out : err;
      const auto n = read_some(fd.get(), buffer, sizeof buffer);
      if (!n || *n == 0) {
        send(is_out ? "stdout" : "stderr", is_out ? out_text.finish() : err_text.finish());
        fd.reset();
        continue;
      }
      const std::string_view bytes(buffer, *n);
      if (!is_out) {
        run.err.append(bytes);
        if (run.err.size() > 4 * kFailureTail) run.err.erase(0, run.err.size() - 2 * kFailureTail);
      }
      send(is_out ? "stdout" : "stderr", (is_out ? out_text : err_text).feed(bytes));
    }
  }
  // npm's streams are closed; anything of its group still running is ended
  // with it, and the group id is given up before npm is reaped.
  give_up_npm_group(install);
  run.status = npm.wait();
  return run;
}

// Puts the finished copy in place of whatever was at the prefix (a copy the
// lookup did not take, since it had no script).
Result<> move_into_place(const fs::path& data, const fs::path& staging, const fs::path& prefix) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(prefix, ec))) {
    const fs::path retired = DESK_TRY(make_temporary_folder(data, kRetiredPrefix));
    if (::rename(prefix.c_str(), (retired / "old").c_str()) != 0) {
      return std::unexpected(Error::last_os("rename"));
    }
    if (::rename(staging.c_str(), prefix.c_str()) != 0) return std::unexpected(Error::last_os("rename"));
    remove_tree(retired);
    return {};
  }
  if (::rename(staging.c_str(), prefix.c_str()) != 0) return std::unexpected(Error::last_os("rename"));
  return {};
}

Result<fs::path> install_into(AppHandle& app, RunningInstall& install) {
  const fs::path data = desk_support_dir();
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::unexpected(Error::os(ec.value(), "mkdir"));
  const UniqueFd lock = DESK_TRY(lock_installs(data));
  sweep_leftovers(data);
  const fs::path staging = DESK_TRY(make_temporary_folder(data, kStagingPrefix));
  auto run = run_npm(app, install, staging);
  const auto fail = [&staging](Error error) -> Result<fs::path> {
    remove_tree(staging);
    return std::unexpected(std::move(error));
  };
  if (!run) return fail(std::move(run.error()));
  bool cancelled = false;
  {
    std::lock_guard guard(install.mutex);
    cancelled = install.cancelled;
  }
  if (run->timed_out) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kInstallLimit).count();
    return fail(Error::message("npm 运行超时（超过 " + std::to_string(minutes) + " 分钟），已终止"));
  }
  if (cancelled) return fail(Error::message(kCancelledText));
  if (!run->status.success()) return fail(Error::message(npm_failure_text(run->status, run->err)));
  if (!exists_following_links(desk_cli_script(staging))) {
    return fail(Error::message(std::string("npm 安装的 torvin 包中没有 dist/cli.js，无法作为 CLI 使用")));
  }
  remove_tree(staging / ".npm-cache");
  const fs::path prefix = data / kPrefixName;
  if (auto placed = move_into_place(data, staging, prefix); !placed) return fail(std::move(placed.error()));
  return desk_cli_script(prefix);
}

}  // namespace

fs::path desk_cli_prefix() { return desk_support_dir() / kPrefixName; }

fs::path desk_cli_script(const fs::path& prefix) {
  return prefix / "node_modules" / "torvin" / "dist" / "cli.js";
}

CommandResult install_torvin_cli(AppHandle& app) {
  RunningInstall& install = running_install();
  {
    std::lock_guard lock(install.mutex);
    if (install.running) return std::unexpected(std::string("torvin 正在安装中"));
    install.running = true;
    install.cancelled = false;
  }
  // Cleared however the install ends, an exception included: a flag left
  // set would refuse every later install until the desk restarts.
  struct ClearRunning {
    RunningInstall& install;
    ~ClearRunning() {
      std::lock_guard lock(install.mutex);
      install.running = false;
    }
  } clear_running{install};
  auto installed = install_into(app, install);
  if (!installed) return std::unexpected(installed.error().text());
  return ordered_json(path_text(*installed));
}

CommandResult cancel_torvin_install() {
  RunningInstall& install = running_install();
  {
    std::lock_guard lock(install.mutex);
    if (!install.running) return ordered_json(false);
  }
  end_running_npm(install);
  return ordered_json(true);
}

void end_cli_install_at_quit() { end_running_npm(running_install()); }

}  // namespace desk
