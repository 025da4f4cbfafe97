// The desk's window, measured (make bench):
//
//  - command round trip: 2,000 sequential get_workspace_cwd calls from the
//    page through the bridge, beside a raw echo handler on the same transport
//    in the same page and run. Where the difference goes: the same number of
//    bridge calls the window answers itself on its main thread (the bridge
//    without the command runner), and the command's own body timed alone;
//  - start to first paint: from process start to the page's first painted
//    frame, beside the same binary showing a blank page.
//
// Each measurement runs in a child process of this binary, which is the
// desk's window shell with a few measuring hooks; the parent starts the
// children and prints the figures. Without a display it re-runs itself under
// scripts/with-display.sh.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "measuring.h"
#include "platform/process.h"
#include "shell/bridge_protocol.h"
#include "shell/desk_config.h"
#include "shell/page_table.h"
#include "shell/window_shell.h"
#include "terminal/terminal_state.h"
#include "workspace/workspace_commands.h"

namespace {

using namespace desk;
using bench::epoch_ms;
using bench::median;

constexpr const char* kBlankDocument =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>blank</title></head>"
    "<body></body></html>";

// Posts the time of the first painted frame: two animation frames after the
// document is parsed (module scripts have run by then), the first has been
// painted. The document's arrival and the end of its parsing come along, to
// tell the desk's and WebKit's start from the page's own work.
constexpr const char* kPaintProbe = R"js(
document.addEventListener('DOMContentLoaded', () => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const at = (ms) => performance.timeOrigin + ms;
    window.webkit.messageHandlers.deskBench.postMessage(JSON.stringify({
      paint: at(performance.now()),
      document: at(nav ? nav.responseEnd : 0),
      parsed: at(nav ? nav.domContentLoadedEventEnd : 0),
    }));
  }));
});
)js";

// 2,000 calls of each kind, in interleaved blocks so that any drift of the
// machine touches all alike, after a warm-up.
constexpr const char* kRoundTripProbe = R"js(
addEventListener('load', async () => {
  const echo = window.webkit.messageHandlers.deskEcho;
  const message = JSON.stringify({ cmd: 'get_workspace_cwd', args: {} });
  const viaEcho = async () => JSON.parse(await echo.postMessage(message));
  const viaDesk = () => window.torvinDesk.invoke('get_workspace_cwd');
  const viaShell = () => window.torvinDesk.invoke('plugin:app|name');
  const time = async (call, n) => {
    const start = performance.now();
    for (let i = 0; i < n; i++) await call();
    return performance.now() - start;
  };
  await time(viaDesk, 200);
  await time(viaShell, 200);
  await time(viaEcho, 200);
  let desk = 0, shell = 0, raw = 0;
  for (let block = 0; block < 8; block++) {
    desk += await time(viaDesk, 250);
    shell += await time(viaShell, 250);
    raw += await time(viaEcho, 250);
  }
  window.webkit.messageHandlers.deskBench.postMessage(
    JSON.stringify({ desk: desk / 2000, shell: shell / 2000, echo: raw / 2000 }));
});
)js";

void add_probe(WebKitWebView* view, const char* source) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The child's one line of output, then the end of the child.
  g_signal_connect(content, "script-message-received::deskBench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::printf("%s\n", text);
                     std::fflush(stdout);
                     _exit(0);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "deskBench");
}

// The raw echo: answers at once on the main thread with what it was sent.
void add_echo(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(content, "script-message-with-reply-received::deskEcho",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     char* text = jsc_value_to_string(value);
                     std::string answer = R"({"ok":true,"value":)" + nlohmann::json(text).dump() + "}";
                     g_free(text);
                     JSCValue* reply_value = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
                     webkit_script_message_reply_return_value(reply, reply_value);
                     g_object_unref(reply_value);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "deskEcho", nullptr);
}

int run_child(const std::string& mode) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  static TerminalState terminal;
  auto config = build_desk_config(PageSource::Packaged);
  if (!config) return 3;
  ShellHooks hooks;
  hooks.application_id = "com.torvin.desk.bench";
  if (mode != "paint-page") hooks.replacement_document = kBlankDocument;
  hooks.on_view_created = [mode](WebKitWebView* view) {
    if (mode == "roundtrip") {
      add_echo(view);
      add_probe(view, kRoundTripProbe);
    } else {
      add_probe(view, kPaintProbe);
    }
  };
  return run_window_shell(*config, terminal, Automation::Off, hooks);
}

std::optional<nlohmann::json> run_measuring_child(const std::string& self, const std::string& mode,
                                                  double* started_ms) {
  *started_ms = epoch_ms();
  auto run = run_to_completion(ProcessSpec{.program = self, .args = {"--child", mode}},
                               std::chrono::seconds(120));
  // WebKit's helpers outlive the window by a moment; the next sample starts
  // without them.
  bench::reap_leftovers(std::chrono::seconds(10));
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "bench_window: the %s run failed (%s %d): %s\n", mode.c_str(),
                 run && run->status.kind == ExitStatus::Kind::Signaled ? "signal" : "status",
                 run ? run->status.value : -1, run ? run->err.c_str() : run.error().c_str());
    return std::nullopt;
  }
  auto line = nlohmann::json::parse(run->out, nullptr, false);
  if (line.is_discarded()) return std::nullopt;
  return line;
}

int run_parent(const std::string& self) {
  // A sandbox for the desk's own files and for the CLI's, so the commands
  // measured read nothing of the user's. The children inherit it.
  auto sandbox = bench::Sandbox::create("bench-window");
  if (!sandbox) {
    std::fprintf(stderr, "bench_window: %s\n", sandbox.error().c_str());
    return 1;
  }
  for (const auto& [name, value] : sandbox->environment()) setenv(name.c_str(), value.c_str(), 1);
  setenv("npm_config_registry", "http://127.0.0.1:9/", 1);

  // Starts are noisy on a shared machine: medians of several runs.
  constexpr int kRounds = 9;
  std::vector<double> page, blank, page_document, page_parsed;
  for (int round = 0; round < kRounds; ++round) {
    // Alternating order, so neither kind always starts on a warmer cache.
    for (const char* mode : round % 2 ? std::array{"paint-blank", "paint-page"}
                                      : std::array{"paint-page", "paint-blank"}) {
      double started = 0;
      auto result = run_measuring_child(self, mode, &started);
      if (!result || !result->contains("paint")) return 1;
      const double ms = (*result)["paint"].get<double>() - started;
      if (std::strcmp(mode, "paint-page") == 0) {
        page.push_back(ms);
        page_document.push_back((*result)["document"].get<double>() - started);
        page_parsed.push_back((*result)["parsed"].get<double>() - started);
      } else {
        blank.push_back(ms);
      }
    }
  }
  constexpr int kRoundTripRuns = 3;
  std::vector<double> desk_means, shell_means, echo_means, ratios;
  for (int run = 0; run < kRoundTripRuns; ++run) {
    double started = 0;
    auto round_trip = run_measuring_child(self, "roundtrip", &started);
    if (!round_trip || !round_trip->contains("desk")) return 1;
    desk_means.push_back((*round_trip)["desk"].get<double>());
    shell_means.push_back((*round_trip).value("shell", 0.0));
    echo_means.push_back((*round_trip)["echo"].get<double>());
    ratios.push_back(desk_means.back() / echo_means.back());
  }
  // The command's own body, on this thread, with the same sandbox.
  constexpr int kBodyCalls = 2000;
  const auto body_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBodyCalls; ++i) (void)get_workspace_cwd();
  const double body_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - body_start).count() /
      kBodyCalls;
  // The bridge's own checks of a call and its reply's text, alone.
  const auto checks_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBodyCalls; ++i) {
    auto request = parse_bridge_message(R"({"cmd":"plugin:app|name","args":{}})");
    if (request) (void)check_grant(request->cmd);
    (void)reply_text(nlohmann::ordered_json("Torvin Desk"));
  }
  const double checks_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - checks_start).count() /
      kBodyCalls;
  if (auto removed = sandbox->remove(); !removed) {
    std::fprintf(stderr, "bench_window: %s\n", removed.error().c_str());
    return 1;
  }

  std::printf("command round trip (2,000 sequential get_workspace_cwd from the page; median of %d runs)\n",
              kRoundTripRuns);
  std::printf("  desk command   mean %.3f ms per call (goal <= 0.300 ms)\n", median(desk_means));
  std::printf("  raw echo       mean %.3f ms per call\n", median(echo_means));
  std::printf("  where the difference goes: the bridge with a call the window answers on its main thread\n"
              "  %.3f ms (+%.0f us over the raw echo; its native checks and reply text alone %.1f us);\n"
              "  the command runner's two thread hops and the command's body +%.0f us more, of which\n"
              "  the body alone %.1f us\n",
              median(shell_means), (median(shell_means) - median(echo_means)) * 1000, checks_us,
              (median(desk_means) - median(shell_means)) * 1000, body_us);
  std::printf("  ratio          %.2f (goal <= 1.25)\n", median(ratios));
  char desk_ms[32], echo_ms[32], ratio[32];
  std::snprintf(desk_ms, sizeof desk_ms, "%.3f ms", median(desk_means));
  std::snprintf(echo_ms, sizeof echo_ms, "raw echo %.3f ms", median(echo_means));
  std::snprintf(ratio, sizeof ratio, "%.2f×", median(ratios));
  bench::print_figure("command round trip, 2,000 sequential calls", desk_ms, echo_ms, ratio, "≤ 1.25×");
  std::printf("start to first paint (median of %d starts each)\n", kRounds);
  std::printf("  packaged page  %.1f ms (document in at %.1f ms, parsed and its script run at %.1f ms)\n",
              median(page), median(page_document), median(page_parsed));
  std::printf("  blank page     %.1f ms\n", median(blank));
  std::printf("  ratio          %.2f (goal <= 1.25)\n", median(page) / median(blank));
  std::printf("packaged page (stored / uncompressed bytes)\n");
  std::size_t stored = 0, size = 0;
  for (const auto& file : page_table::files()) {
    std::printf("  %-32s %8zu / %8zu\n", std::string(file.path).c_str(), file.stored.size(), file.size);
    stored += file.stored.size();
    size += file.size;
  }
  std::printf("  %-32s %8zu / %8zu\n", "total", stored, size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return desk::bench::run_program(
      argc, argv, run_child, [](const std::filesystem::path& self, const std::vector<std::string>&) {
        if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
          // run-bench.sh starts every benchmark without a display.
          execl("/bin/bash", "bash", TORVIN_DESK_WITH_DISPLAY, self.c_str(), nullptr);
          return 1;
        }
        return run_parent(self.string());
      });
}
