#include "terminal/tmux_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <tuple>

#include "platform/dirs.h"
#include "platform/unique_fd.h"
#include "storage/paths.h"

namespace desk {
namespace {

using namespace std::chrono_literals;

// A one-shot tmux command answers at once; more than this is a server that
// hangs, and the desk would rather say so than wait with it.
constexpr auto kCommandTimeLimit = 10s;

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Checks what `fd` (opened without following a link) names, for the path
// shown in the text.
Result<> check_owned_private(const struct stat& st, const std::filesystem::path& path,
                             bool want_socket) {
  const std::string shown = path.string();
  if (want_socket ? !S_ISSOCK(st.st_mode) : !S_ISDIR(st.st_mode)) {
    return std::unexpected(Error::message(fill_in(
        "{} 不是{}，已拒绝使用", shown, want_socket ? "套接字" : "目录")));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(Error::message(fill_in(
        "{} 属于另一个用户（uid {}），已拒绝使用", shown, st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(Error::message(fill_in(
        "{} 对其他用户开放（权限 {}），已拒绝使用", shown, mode_text(st.st_mode))));
  }
  return {};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What tmux said on a failed run, for the page: its own words.
std::string failure_text(const FinishedRun& run) {
  std::string text = trimmed(run.err.empty() ? run.out : run.err);
  if (text.empty()) text = fill_in("tmux 以状态 {} 结束", run.status.value);
  return text;
}

bool says_no_server(const FinishedRun& run) {
  const std::string& err = run.err;
  return err.find("no server running") != std::string::npos ||
         err.find("error connecting to") != std::string::npos;
}

}  // namespace

std::filesystem::path default_tmux_directory() {
  if (const auto runtime = env_text("XDG_RUNTIME_DIR")) {
    std::filesystem::path base(*runtime);
    if (base.is_absolute()) return base / "torvin-desk";
  }
  return std::filesystem::path("/tmp") / fill_in("torvin-desk-{}", ::geteuid());
}

std::filesystem::path tmux_socket_in(const std::filesystem::path& directory) {
  return directory / "server";
}

Result<> prepare_tmux_directory(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error::message(fill_in(
        "无法创建 tmux 会话目录 {}：{}", directory.string(), last_os_error())));
  }
  // Opened without following a link, and checked through the descriptor:
  // a link planted at the name is refused, not followed.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      return std::unexpected(Error::message(fill_in(
          "{} 不是目录（可能是符号链接），已拒绝使用", directory.string())));
    }
    return std::unexpected(Error::message(fill_in(
        "无法打开 tmux 会话目录 {}：{}", directory.string(), os_error_text(error))));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(Error::last_os("fstat"));
  if (auto checked = check_owned_private(st, directory, false); !checked) return checked;

  struct stat socket_st {};
  if (::fstatat(dir.get(), "server", &socket_st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto checked = check_owned_private(socket_st, tmux_socket_in(directory), true); !checked) {
      return checked;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(Error::last_os("fstatat"));
  }
  return {};
}

std::optional<std::filesystem::path> find_tmux_config(
    const std::optional<std::filesystem::path>& resource_dir) {
  return resolve_resource_path(resource_dir, std::filesystem::path("tmux") / "torvin-desk.conf");
}

Result<TmuxServer> TmuxServer::open(TmuxServerOptions options) {
  ProcessSpec probe{.program = options.program, .args = {"-V"}};
  auto ran = run_to_completion(probe, kCommandTimeLimit);
  if (!ran) {
    return std::unexpected(Error::message(fill_in("未找到 tmux（{}）", ran.error())));
  }
  const auto version = parse_tmux_version(ran->out);
  if (!ran->status.success() || !version) {
    return std::unexpected(Error::message(fill_in(
        "无法识别 tmux 的版本（{}）", trimmed(ran->out.empty() ? ran->err : ran->out))));
  }
  if (!version->at_least(kTmuxMinimumMajor, kTmuxMinimumMinor)) {
    return std::unexpected(Error::message(fill_in(
        "tmux {} 过旧：需要 {}.{} 或更高版本", version->text, kTmuxMinimumMajor,
        kTmuxMinimumMinor)));
  }
  if (auto prepared = prepare_tmux_directory(options.directory); !prepared) {
    return std::unexpected(prepared.error());
  }
  auto socket = tmux_socket_in(options.directory);
  TmuxServer server(std::move(options), *version, std::move(socket));

  // A server that already answers must be one the desk can drive: the same
  // version as the tmux it runs as a client. A client and server of
  // different protocol versions refuse each other outright.
  auto answer = server.run({"list-sessions", "-F", "#{version}"});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->status.success()) {
    if (says_no_server(*answer)) return server;
    const std::string text = failure_text(*answer);
    if (text.find("protocol version mismatch") != std::string::npos) {
      return std::unexpected(Error::message(fill_in(
          "套接字 {} 上运行着另一版本的 tmux 服务器（{}）", server.socket_.string(), text)));
    }
    return std::unexpected(Error::message(fill_in("tmux 服务器没有正常回应：{}", text)));
  }
  const std::string first_line = answer->out.substr(0, answer->out.find('\n'));
  if (!first_line.empty() && first_line != server.version_.text) {
    return std::unexpected(Error::message(fill_in(
        "套接字 {} 上运行着 tmux {} 的服务器，而本机的 tmux 是 {}", server.socket_.string(),
        first_line, server.version_.text)));
  }
  return server;
}

ProcessSpec TmuxServer::client(std::vector<std::string> args) const {
  ProcessSpec invocation{.program = options_.program};
  invocation.args = {"-S", socket_.string(), "-f", options_.config.string()};
  invocation.args.insert(invocation.args.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  // A desk started from inside the user's own tmux must not have its
  // commands taken for the outer server's.
  invocation.extra_env = {{"TMUX", ""}, {"TMUX_PANE", ""}};
  return invocation;
}

Result<FinishedRun> TmuxServer::run(std::vector<std::string> args) const {
  auto ran = run_to_completion(client(std::move(args)), kCommandTimeLimit);
  if (!ran) return std::unexpected(Error::message(fill_in("无法运行 tmux：{}", ran.error())));
  return std::move(*ran);
}

bool TmuxServer::running() const {
  auto ran = run({"list-sessions", "-F", "#{session_name}"});
  return ran && ran->status.success();
}

bool TmuxServer::systemd_scope_available() const {
  if (options_.scope == TmuxScope::Plain) return false;
  const auto runtime = env_text("XDG_RUNTIME_DIR");
  if (!runtime) return false;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(*runtime) / "systemd" / "private", ec)) {
    return false;
  }
  ProcessSpec probe{.program = "systemd-run",
                    .args = {"--user", "--scope", "--quiet", "--", "true"}};
  auto ran = run_to_completion(probe, kCommandTimeLimit);
  return ran && ran->status.success();
}

Result<int> TmuxServer::new_session(const TmuxSessionSpec& session) const {
  if (!valid_session_name(session.name)) {
    return std::unexpected(Error::message(fill_in("无效的 tmux 会话名：{}", session.name)));
  }
  struct stat st {};
  if (::stat(session.cwd.c_str(), &st) != 0) return std::unexpected(Error::last_os("stat"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::os(ENOTDIR, "stat"));

  std::vector<std::string> args = {
      "new-session", "-d", "-s", session.name,
      "-x", std::to_string(session.cols), "-y", std::to_string(session.rows),
      "-c", tmux_argument(tmux_format_literal(session.cwd.string())),
      "-P", "-F", "#{pane_id}"};
  for (const auto& [name, value] : session.env) {
    args.push_back("-e");
    args.push_back(tmux_argument(name + "=" + value));
  }
  args.push_back("--");
  // tmux hands a lone command to `sh -c` as a line of shell; with more than
  // one word it runs them as they are. A program without arguments is
  // started through `exec "$0"`, so its path is never read as shell.
  if (session.args.empty()) {
    args.insert(args.end(), {"/bin/sh", "-c", "exec \"$0\""});
  }
  args.push_back(tmux_argument(session.program));
  for (const auto& arg : session.args) args.push_back(tmux_argument(arg));

  ProcessSpec launch = client(args);
  // The first session starts the server. Under a systemd user session it
  // goes into a scope of its own, outside the desk's unit, so that stopping
  // the desk's process tree leaves the server and its sessions alone.
  if (!running() && systemd_scope_available()) {
    launch.args.insert(launch.args.begin(), launch.program);
    launch.args.insert(launch.args.begin(), {"--user", "--scope", "--quiet", "--"});
    launch.program = "systemd-run";
  }
  auto ran = run_to_completion(launch, kCommandTimeLimit);
  if (!ran) return std::unexpected(Error::message(fill_in("无法运行 tmux：{}", ran.error())));
  if (!ran->status.success()) return std::unexpected(Error::message(failure_text(*ran)));
  const std::string id = trimmed(ran->out);
  const auto pane = id.starts_with("%") ? to_int(std::string_view(id).substr(1)) : std::nullopt;
  if (!pane) return std::unexpected(Error::parse(fill_in("tmux 的回答无法识别：{}", id)));
  return *pane;
}

Result<std::vector<std::string>> TmuxServer::session_names() const {
  auto ran = run({"list-sessions", "-F", "#{session_created} #{session_id} #{session_name}"});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) {
    if (says_no_server(*ran)) return std::vector<std::string>{};
    return std::unexpected(Error::message(failure_text(*ran)));
  }
  // Sorted by creation time, then by tmux's id, which grows.
  std::vector<std::tuple<long long, int, std::string>> found;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) continue;
    long long created = 0;
    std::from_chars(line.data(), line.data() + first, created);
    const auto id = line.substr(first + 1, second - first - 1);
    const auto number = id.starts_with("$") ? to_int(id.substr(1)) : std::nullopt;
    found.emplace_back(created, number.value_or(0), std::string(line.substr(second + 1)));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& entry : found) names.push_back(std::move(std::get<2>(entry)));
  return names;
}

Result<TmuxPaneInfo> TmuxServer::pane_info(const std::string& session) const {
  // The title and the directory come last and are split on tabs: tmux keeps
  // control characters out of a title, and the directory takes the rest of
  // the line whatever it holds.
  auto ran = run({"display-message", "-p", "-t", "=" + session + ":",
                  "#{pane_id} #{pane_pid} #{pane_dead} #{pane_dead_status} #{pane_dead_signal} "
                  "#{pane_width} #{pane_height}\t#{pane_title}\t#{pane_current_path}"});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) return std::unexpected(Error::message(failure_text(*ran)));
  std::string out = ran->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  const auto tab1 = out.find('\t');
  const auto tab2 = tab1 == std::string::npos ? tab1 : out.find('\t', tab1 + 1);
  if (tab2 == std::string::npos) {
    return std::unexpected(Error::parse(fill_in("tmux 的回答无法识别：{}", out)));
  }
  // The numeric fields; the dead status and signal are empty when not set.
  std::vector<std::string_view> fields;
  std::string_view head = std::string_view(out).substr(0, tab1);
  for (std::size_t at = 0;;) {
    const auto space = head.find(' ', at);
    fields.push_back(head.substr(at, space == std::string_view::npos ? head.npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (fields.size() != 7 || !fields[0].starts_with("%")) {
    return std::unexpected(Error::parse(fill_in("tmux 的回答无法识别：{}", out)));
  }
  TmuxPaneInfo info;
  info.session = session;
  info.pane = to_int(fields[0].substr(1)).value_or(-1);
  info.pid = to_int(fields[1]).value_or(-1);
  // tmux marks the pane dead when its terminal closes and learns how the
  // program ended a moment later (and, now and then, never): a dead pane's
  // status may be unknown.
  info.dead = fields[2] == "1";
  if (info.dead) {
    info.exit_status = to_int(fields[3]);
    info.exit_signal = to_int(fields[4]);
  }
  info.cols = to_int(fields[5]).value_or(0);
  info.rows = to_int(fields[6]).value_or(0);
  info.title = out.substr(tab1 + 1, tab2 - tab1 - 1);
  info.cwd = out.substr(tab2 + 1);
  return info;
}

Result<std::string> TmuxServer::capture(int pane) const {
  auto ran = run({"capture-pane", "-p", "-e", "-J", "-S", "-", "-t", fill_in("%{}", pane)});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) return std::unexpected(Error::message(failure_text(*ran)));
  return std::move(ran->out);
}

Result<> TmuxServer::kill_session(const std::string& session) const {
  auto ran = run({"kill-session", "-t", "=" + session});
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) return std::unexpected(Error::message(failure_text(*ran)));
  return {};
}

}  // namespace desk
