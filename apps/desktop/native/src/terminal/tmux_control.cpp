#include "terminal/tmux_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <utility>

#include "platform/fd_io.h"
#include "platform/files.h"

namespace desk {
namespace {

// Keystrokes go as hexadecimal byte values, so no byte of the user's is
// ever read as tmux syntax; a line of this many bytes stays short.
constexpr std::size_t kKeysPerCommand = 256;

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

std::string TmuxPaneScreen::terminal_bytes() const {
  std::string out;
  out.reserve(lines.size() + lines.size() / 16 + 32);
  if (alternate) out += "\x1b[?1049h";
  // The capture's lines, with the line ends a terminal needs; the last
  // line's end is left out so the screen does not scroll one line too far.
  std::string_view rest = lines;
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  for (const char c : rest) {
    if (c == '\n') out += "\x1b[0m\r\n";
    else out += c;
  }
  out += "\x1b[0m";
  // Put the cursor back where the program left it on the screen.
  out += fill_in("\x1b[{};{}H", cursor_y + 1, cursor_x + 1);
  return out;
}

Result<std::unique_ptr<TmuxControl>> TmuxControl::attach(const TmuxServer& server,
                                                         const std::string& session, int cols,
                                                         int rows, TmuxControlListener& listener,
                                                         std::optional<int> restore_pane) {
  std::unique_ptr<TmuxControl> control(new TmuxControl(listener, server.options().directory));
  ProcessSpec client = server.client({"-C", "attach-session", "-t", "=" + session});
  // A restore's capture is saved to a file in the socket directory, which
  // only the user may enter.
  client.stdin_mode = StdioMode::Pipe;
  client.stdout_mode = StdioMode::Pipe;
  client.stderr_mode = StdioMode::Null;
  auto child = spawn_process(client);
  if (!child) return std::unexpected(Error::message(fill_in("无法运行 tmux：{}", child.error())));
  control->child_ = std::move(*child);
  control->stdin_ = control->child_.take_stdin();
  control->stdout_ = control->child_.take_stdout();

  // The attach itself is the first block tmux writes.
  auto attached = std::make_shared<std::promise<TmuxReply>>();
  auto attached_reply = attached->get_future();
  control->pending_.push_back({[attached](TmuxReply&& reply) { attached->set_value(std::move(reply)); }});
  if (restore_pane) control->restoring_[*restore_pane] = Restoring{};
  control->reader_ = std::thread([raw = control.get()] { raw->read_loop(); });

  if (attached_reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::unexpected(Error::message("tmux 没有回应"));
  }
  TmuxReply reply = attached_reply.get();
  if (!reply.ok) {
    std::string text = joined(reply.lines);
    if (text.empty()) text = "无法连接 tmux 会话";
    return std::unexpected(Error::message(text));
  }
  if (auto sized = control->resize(cols, rows); !sized) return std::unexpected(sized.error());
  if (restore_pane) {
    if (auto sent = control->send_restore(*restore_pane); !sent) return std::unexpected(sent.error());
  }
  return control;
}

TmuxControl::~TmuxControl() {
  {
    std::lock_guard lock(send_mutex_);
    {
      std::lock_guard pending_lock(pending_mutex_);
      ended_ = true;
    }
    // The end of the client's input detaches it; the session runs on.
    stdin_.reset();
  }
  if (reader_.joinable()) reader_.join();
  if (child_.pid() > 0 && !child_.reaped()) child_.wait();
}

Result<> TmuxControl::send(std::string line, std::vector<std::function<void(TmuxReply&&)>> done) {
  line += '\n';
  std::lock_guard lock(send_mutex_);
  {
    // Queued before the line goes out: the reply may be read before the
    // write returns.
    std::lock_guard pending_lock(pending_mutex_);
    if (ended_ || !stdin_) return std::unexpected(Error::message("tmux 客户端已结束"));
    for (auto& one : done) pending_.push_back({std::move(one)});
  }
  if (auto written = write_all(stdin_.get(), line); !written) {
    // A line that did not go out whole leaves the replies out of step: the
    // client is done with, and its waiting calls fail when it ends.
    std::lock_guard pending_lock(pending_mutex_);
    ended_ = true;
    return std::unexpected(written.error());
  }
  return {};
}

Result<TmuxReply> TmuxControl::command(std::string line, std::chrono::milliseconds time_limit) {
  auto promise = std::make_shared<std::promise<TmuxReply>>();
  auto reply = promise->get_future();
  auto sent = send(std::move(line), {[promise](TmuxReply&& r) { promise->set_value(std::move(r)); }});
  if (!sent) return std::unexpected(sent.error());
  if (reply.wait_for(time_limit) != std::future_status::ready) {
    return std::unexpected(Error::message("tmux 没有回应"));
  }
  return reply.get();
}

Result<> TmuxControl::send_bytes(int pane, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!bytes.empty()) {
    const auto chunk = bytes.substr(0, kKeysPerCommand);
    bytes.remove_prefix(chunk.size());
    std::string line = fill_in("send-keys -H -t %{}", pane);
    for (const unsigned char c : chunk) {
      line += ' ';
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
    if (auto sent = send(std::move(line)); !sent) return sent;
  }
  return {};
}

Result<> TmuxControl::resize(int cols, int rows) {
  if (cols < 1 || rows < 1) return std::unexpected(Error::message("无效的终端大小"));
  return send(fill_in("refresh-client -C {}x{}", cols, rows));
}

std::string TmuxControl::restore_name(int pane) const {
  return fill_in("desk-restore-{}-{}", child_.pid(), pane);
}

Result<> TmuxControl::send_restore(int pane) {
  const std::string name = restore_name(pane);
  // One line, so that the capture and the cursor's place are taken with no
  // output of the pane read between them.
  auto captured_line = fill_in(
      "capture-pane -e -J -S - -t %{} -b {} ; display-message -p -t %{} "
      "'#{cursor_x} #{cursor_y} #{pane_height} #{alternate_on}'",
      pane, name, pane);
  auto sent = send(std::move(captured_line),
                   {[](TmuxReply&&) {}, [this, pane](TmuxReply&& reply) { captured(pane, reply); }});
  if (!sent) return sent;
  // tmux writes the file itself, to a path it expands as a format; the
  // single quotes keep its command syntax from reading anything in it.
  const std::string path = (directory_ / name).string();
  if (path.find_first_of("'\n\r") != std::string::npos) {
    return std::unexpected(Error::message("tmux 会话目录的路径含有引号，无法恢复屏幕"));
  }
  return send(fill_in("save-buffer -b {} '{}' ; delete-buffer -b {}", name,
                      tmux_format_literal(path), name),
              {[this, pane](TmuxReply&& reply) { saved(pane, reply); }, [](TmuxReply&&) {}});
}

void TmuxControl::captured(int pane, const TmuxReply& reply) {
  auto found = restoring_.find(pane);
  if (found == restoring_.end()) return;
  if (!reply.ok || reply.lines.size() != 1) {
    restoring_.erase(found);
    return;
  }
  TmuxPaneScreen screen;
  int alternate = 0;
  const std::string& text = reply.lines.front();
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int* field : {&screen.cursor_x, &screen.cursor_y, &screen.rows, &alternate}) {
    while (at < end && *at == ' ') ++at;
    at = std::from_chars(at, end, *field).ptr;
  }
  screen.alternate = alternate != 0;
  found->second.screen = std::move(screen);
  found->second.step = Restoring::Step::AfterCapture;
}

void TmuxControl::saved(int pane, const TmuxReply& reply) {
  auto found = restoring_.find(pane);
  if (found == restoring_.end()) return;
  Restoring state = std::move(found->second);
  restoring_.erase(found);
  const auto file = directory_ / restore_name(pane);
  auto text = read_regular_file(file, LinkPolicy::Refuse);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (!reply.ok || !text || !state.screen) {
    // No screen to show: the live output goes on from here.
    if (!state.held.empty()) listener_.pane_output(pane, state.held);
    return;
  }
  state.screen->lines = std::move(*text);
  listener_.pane_restored(pane, std::move(*state.screen));
  if (!state.held.empty()) listener_.pane_output(pane, state.held);
}

void TmuxControl::dispatch(TmuxEvent&& event) {
  if (auto* output = std::get_if<TmuxPaneOutput>(&event)) {
    auto found = restoring_.find(output->pane);
    if (found == restoring_.end()) {
      listener_.pane_output(output->pane, output->bytes);
    } else if (found->second.step == Restoring::Step::AfterCapture) {
      found->second.held += output->bytes;
    }
    // Before the capture: the capture holds these bytes already.
    return;
  }
  if (auto* reply = std::get_if<TmuxReply>(&event)) {
    std::function<void(TmuxReply&&)> done;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_.empty()) return;
      done = std::move(pending_.front().done);
      pending_.pop_front();
    }
    if (done) done(std::move(*reply));
    return;
  }
  if (auto* flow = std::get_if<TmuxPaneFlow>(&event)) {
    // tmux threw away what it held for the pane when it paused it; the
    // screen as it now stands replaces the lost bytes.
    if (flow->paused && !restoring_.contains(flow->pane)) {
      restoring_[flow->pane] = Restoring{};
      if (!send(fill_in("refresh-client -A '%{}:continue'", flow->pane)) ||
          !send_restore(flow->pane)) {
        restoring_.erase(flow->pane);
      }
    }
    return;
  }
  if (auto* exit = std::get_if<TmuxExit>(&event)) {
    if (!reported_end_) {
      reported_end_ = true;
      listener_.client_ended(exit->reason.empty() ? "detached" : exit->reason);
    }
    return;
  }
  if (auto* notice = std::get_if<TmuxNotice>(&event)) listener_.notice(notice->line);
}

void TmuxControl::fail_pending(const std::string& reason) {
  std::deque<Pending> left;
  {
    std::lock_guard lock(pending_mutex_);
    ended_ = true;
    left.swap(pending_);
  }
  for (auto& pending : left) {
    if (pending.done) pending.done(TmuxReply{.ok = false, .lines = {reason}});
  }
}

void TmuxControl::read_loop() {
  std::string buffer(64 * 1024, '\0');
  const auto sink = [this](TmuxEvent&& event) { dispatch(std::move(event)); };
  std::string reason = "tmux 客户端已结束";
  for (;;) {
    auto got = read_some(stdout_.get(), buffer.data(), buffer.size());
    if (!got) {
      reason = fill_in("读取 tmux 输出失败：{}", got.error().text());
      break;
    }
    if (*got == 0) break;
    stream_.feed(std::string_view(buffer.data(), *got), sink);
  }
  fail_pending(reason);
  if (!reported_end_) {
    reported_end_ = true;
    listener_.client_ended(reason);
  }
}

}  // namespace desk
