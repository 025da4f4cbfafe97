#include "shell/headless_host.h"

#include <mutex>
#include <string>

#include "core/app_handle.h"
#include "host/command_runner.h"
#include "platform/dirs.h"
#include "platform/json_text.h"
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
    CommandRunner runner(CommandContext{app, terminal});
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = parse_json_text(line);
      if (!parsed && parsed.error().kind() == ErrorKind::Limit) {
        writer.write(reply_line(nullptr, std::unexpected(parsed.error().text())));
        continue;
      }
      nlohmann::json request = parsed ? std::move(*parsed) : nlohmann::json();
      if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        writer.write(reply_line(nullptr, std::unexpected(std::string(
                                             "a request is a JSON object with a string `cmd`"))));
        continue;
      }
      ordered_json id = request.contains("id") ? ordered_json(request["id"]) : ordered_json();
      nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
      runner.submit(request["cmd"].get<std::string>(), std::move(args),
                    [&writer, id](CommandResult result) { writer.write(reply_line(id, result)); });
    }
    runner.drain();
  }
  // Nobody is left to read the session's output or to stop it.
  end_session_at_quit(terminal);
  return 0;
}

}  // namespace desk
