/*
 * Runs the desk's commands without a window: requests come in as lines, and replies and events go
 * out as JSON lines through one shared writer. A reply carries its request's id, while an event
 * carries a name and payload instead. At the end of input the runner is drained before the
 * terminal session is ended.
 */
#include "shell/headless_host.h"

#include <mutex>
#include <string>

#include "core/app_handle.h"
#include "host/command_runner.h"
#include "platform/dirs.h"
#include "shell/request_lines.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

namespace desk {
namespace {

using nlohmann::ordered_json;

// Writes whole lines to the output under one lock. A blocked writer is the
// back-pressure that slows a flooding terminal session down.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}

  void write(const ordered_json& line) {
    // Without the replace handler, invalid UTF-8 in a string would make dump throw. Line breaks
    // inside strings come out escaped, so the newline added below is the only one.
    std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

class HeadlessApp final : public AppHandle {
 public:
  explicit HeadlessApp(LineWriter& writer) : writer_(writer) {}

  std::optional<std::filesystem::path> resource_dir() const override { return app_resource_dir(); }

  void emit(std::string_view event, const ordered_json& payload) override {
    ordered_json line;
    line["event"] = event;
    line["payload"] = payload;
    writer_.write(line);
  }

 private:
  LineWriter& writer_;
};

ordered_json reply_line(const ordered_json& id, const CommandResult& result) {
  ordered_json line;
  line["id"] = id;
  line["ok"] = result.has_value();
  if (result) {
    line["value"] = *result;
  } else {
    line["error"] = result.error();
  }
  return line;
}

}  // namespace

int run_headless_host(std::istream& in, std::FILE* out) {
  LineWriter writer(out);
  HeadlessApp app(writer);
  TerminalState terminal;
  {
    // The runner's scope closes before the session ends, and the writer, app and terminal it works
    // with are declared earlier, so they outlive it.
    CommandRunner runner(CommandContext{app, terminal});
    RequestLineReader lines(in);
    while (auto line = lines.next()) {
      if (line->too_long) {
        // No id could be read from such a line, so the error goes out with a null id and reading
        // continues.
        writer.write(reply_line(nullptr, std::unexpected(too_long_line_text(kMaxRequestLineBytes))));
        continue;
      }
      if (is_blank_line(line->text)) continue;
      auto request = read_request(line->text);
      if (!request) {
        writer.write(reply_line(nullptr, std::unexpected(std::move(request.error()))));
        continue;
      }
      // The id moves into the callback because the request is gone after this iteration.
      runner.submit(request->command, std::move(request->args),
                    [&writer, id = std::move(request->id)](CommandResult result) {
                      writer.write(reply_line(id, result));
                    });
    }
    runner.drain();
  }
  // Nobody is left to read the session's output or to stop it.
  end_session_at_quit(terminal);
  return 0;
}

}  // namespace desk
