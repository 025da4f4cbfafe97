// A control-mode client of the desk's tmux server (`tmux -C attach`) on
// pipes: it carries one session's output to the desk as raw bytes and the
// user's keystrokes and sizes to tmux. Its end, the desk's or tmux's, does
// not end the session: the next client attaches and finds it as it is.
//
// Flow control. The reader thread hands each pane's output to the listener
// and reads on only when the listener returns. A listener that takes its
// time (a page that paints slowly) therefore leaves tmux's writes waiting;
// tmux then stops reading the pane until the client has caught up, and the
// program's own writes wait in its terminal. Nothing is dropped anywhere.
// (tmux 3.3a now and then reads a fast program's output to its end before
// it stops, holding it in its own memory; the bytes still all arrive.)
// tmux's `pause-after` pausing is not used, because a paused pane's output
// is thrown away. One client per session keeps one slow tab
// from holding back the others. Should a pane be paused all the same (a
// client that someone set to pause), it is continued at once and restored.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "terminal/tmux_control_stream.h"
#include "terminal/tmux_server.h"

namespace desk {

// A pane's screen as a restore finds it: the screen and history with their
// attributes, and where the cursor stands on the screen.
struct TmuxPaneScreen {
  std::string lines;  // capture-pane's text, one "\n" after each line
  int cursor_x = 0;
  int cursor_y = 0;
  int rows = 0;
  bool alternate = false;  // a full-screen program's alternate screen is shown

  // The bytes that draw this into a fresh terminal of the pane's size: the
  // lines (history scrolls off the top), then the cursor put back.
  [[nodiscard]] std::string terminal_bytes() const;
};

// What the client reports. Every call comes from the client's reader
// thread, in the order of tmux's stream; a call that blocks holds the
// stream back (see Flow control above). A listener must not wait for a
// command's reply of the same client.
class TmuxControlListener {
 public:
  virtual ~TmuxControlListener() = default;
  // Bytes a pane's program wrote, exactly as written.
  virtual void pane_output(int pane, std::string_view bytes) = 0;
  // A restore's screen. The pane's output before it is in it, and output
  // after it follows through pane_output: none is lost or comes twice.
  virtual void pane_restored(int pane, TmuxPaneScreen screen) = 0;
  // Every other notice, as tmux wrote it ("%window-close @3", ...).
  virtual void notice(std::string_view /*line*/) {}
  // The client has ended: tmux's reason ("detached", "server exited",
  // "too far behind"), or the desk's when the stream broke. Called once.
  virtual void client_ended(std::string_view reason) = 0;
};

class TmuxControl {
 public:
  // Attaches to `session` and sizes the client to cols × rows. The session
  // must exist: a failure carries tmux's words. With `restore_pane`, that
  // pane's screen and history come first (pane_restored), then its live
  // output; without, only output from now on.
  [[nodiscard]] static Result<std::unique_ptr<TmuxControl>> attach(
      const TmuxServer& server, const std::string& session, int cols, int rows,
      TmuxControlListener& listener, std::optional<int> restore_pane = std::nullopt);

  // Detaches (the session runs on), waits for tmux's client to end and for
  // the reader thread.
  ~TmuxControl();
  TmuxControl(const TmuxControl&) = delete;
  TmuxControl& operator=(const TmuxControl&) = delete;

  // Sends one command line (one tmux command: a line with ";" between
  // commands gets one reply each, which this does not wait for) and waits
  // for its reply. Never from the listener.
  [[nodiscard]] Result<TmuxReply> command(std::string line,
                                          std::chrono::milliseconds time_limit =
                                              std::chrono::seconds(10));

  // Bytes for the pane's program, as if typed. Sent, not waited for.
  [[nodiscard]] Result<> send_bytes(int pane, std::string_view bytes);

  // The client's size, which tmux gives the session's window.
  [[nodiscard]] Result<> resize(int cols, int rows);

  // The tmux client's process id (for tests).
  [[nodiscard]] pid_t client_pid() const { return child_.pid(); }

 private:
  struct Pending {
    std::function<void(TmuxReply&&)> done;
  };
  // Where a pane stands in a restore: its output up to the capture is in the
  // capture and dropped; after it, held until the restore is delivered.
  struct Restoring {
    enum class Step { BeforeCapture, AfterCapture } step = Step::BeforeCapture;
    std::string held;
    std::optional<TmuxPaneScreen> screen;
  };

  TmuxControl(TmuxControlListener& listener, std::filesystem::path directory)
      : listener_(listener), directory_(std::move(directory)) {}

  // Writes a command line and queues what its reply does, in one step so
  // that replies come back in the order of the queue.
  // A line with several commands gets one entry in `done` for each.
  [[nodiscard]] Result<> send(std::string line,
                              std::vector<std::function<void(TmuxReply&&)>> done = {{}});
  // Captures the pane for a restore; its state in restoring_ is set first.
  [[nodiscard]] Result<> send_restore(int pane);
  void read_loop();
  void dispatch(TmuxEvent&& event);
  void fail_pending(const std::string& reason);
  void captured(int pane, const TmuxReply& reply);
  void saved(int pane, const TmuxReply& reply);
  [[nodiscard]] std::string restore_name(int pane) const;

  TmuxControlListener& listener_;
  std::filesystem::path directory_;  // the socket directory
  Child child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::thread reader_;

  // Writers hold send_mutex_ for a write and the queueing of its replies,
  // so replies are queued in the order the lines went out; the reader takes
  // only pending_mutex_, and never waits for a write that waits for tmux.
  std::mutex send_mutex_;  // stdin_, and the order of pending_
  std::mutex pending_mutex_;
  std::deque<Pending> pending_;
  bool ended_ = false;  // under pending_mutex_

  // Only the reader thread touches these (and attach, before it starts).
  TmuxControlStream stream_;
  std::map<int, Restoring> restoring_;
  bool reported_end_ = false;
};

}  // namespace desk
