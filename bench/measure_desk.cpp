// Start-up time and idle memory of the desk's window, each beside the same
// window shell showing a blank page (make bench, through bench/run.sh):
//
//  - start to first status paint: from process start until the packaged page
//    has shown the whole start load (CLI, desk update, Ghostty, profiles and
//    workspace) in a painted frame. The registry and the download site are
//    loopback services that answer at once, so no network wait is counted.
//    Where the time goes is printed too: when the page's navigation began,
//    when its script had run, when each start-load result was shown;
//  - idle memory: PSS summed over the desk and its WebKit processes, 5 s
//    after the first paint, with 1,000 lines of CLI output in the terminal,
//    and the same split by process and by kind of mapping; and once more
//    20 s after the paint, when WebKit has given back what it gives back.
//    Beside two references: the terminal widget alone in the same window
//    shell, holding the same lines, with one line of Chinese text in the
//    page's font (widget_page.ts: what any page of this kind pays), and a
//    blank page.
//
// Each sample is a child process of this program running the desk's own
// window shell and packaged page; a user script watches the page and posts
// one line back. The two kinds alternate, and medians are printed. Every
// process a sample leaves behind (WebKit's helpers outlive the window by a
// moment) is waited for before the next sample starts and before the
// sandbox is removed.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "measuring.h"
#include "platform/process.h"
#include "shell/desk_config.h"
#include "shell/window_shell.h"
#include "terminal/terminal_state.h"

namespace {

namespace fs = std::filesystem;
using namespace desk;
using bench::command_name;
using bench::epoch_ms;
using bench::median;
using bench::parent_of;

constexpr const char* kBlankDocument =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>blank</title></head>"
    "<body></body></html>";

constexpr const char* kMeasureHandler = "deskMeasure";

// Both probes post {paint: epoch ms, marks: {name: epoch ms}} once a frame
// showing what they wait for has been painted: two animation frames after it
// is in the document. The marks say where the time went.
constexpr const char* kProbeCommon = R"js(
const post = (value) => window.webkit.messageHandlers.deskMeasure.postMessage(JSON.stringify(value));
const afterPaint = (then) => requestAnimationFrame(() => requestAnimationFrame(then));
const now = () => performance.timeOrigin + performance.now();
const marks = { navigation: performance.timeOrigin };
const mark = (name) => { marks[name] ??= now(); };
const when = (holds, then) => {
  if (holds()) return then();
  const observer = new MutationObserver(() => {
    if (!holds()) return;
    observer.disconnect();
    then();
  });
  observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
};
const postPaint = (extra = {}) => afterPaint(() => {
  const entry = performance.getEntriesByType('navigation')[0];
  if (entry) marks.document = performance.timeOrigin + entry.responseEnd;
  post({ paint: now(), marks, ...extra });
});
)js";

// The start load has landed when the top bar shows the CLI's version and the
// desk update, and the sidebar shows the workspace and the profile's model.
constexpr const char* kStatusProbe = R"js(
const topText = () => document.querySelector('.topbar')?.textContent ?? '';
const pills = () => [...document.querySelectorAll('.sidebar-header .pill')].map((p) => p.textContent);
const shown = {
  cli: () => topText().includes('torvin ') && !topText().includes('torvin …'),
  desk: () => topText().includes('Desk 更新'),
  workspace: () => pills().length === 2 && pills()[0] !== '未选择工作区',
  profile: () => pills().length === 2 && pills()[1] !== '未配置 model',
};
const statusShown = () => Object.values(shown).every((holds) => holds());
// Each result is marked as the page shows it.
new MutationObserver(() => {
  if (document.getElementById('root')?.firstChild) mark('script');
  for (const [name, holds] of Object.entries(shown)) if (holds()) mark(name);
}).observe(document, { subtree: true, childList: true, characterData: true });
// WebGL draws the widget's rows on a canvas, leaving no text in the document,
// so the probe does not read the rows: the widget is there once it has opened
// its screen, and the CLI's lines are in it once the widget has parsed them
// (the page's trace hook says so for each output payload).
const widgetOpen = () => document.querySelector('.terminal-wrap .xterm-screen') !== null;
// The widget parses in order, so the end of what it has parsed is kept: a
// line may arrive split across two payloads.
let parsedTail = '';
let afterLastLine = () => {};
window.__torvinDeskTrace = (stage, payload) => {
  if (stage !== 'parsed' || typeof payload?.data !== 'string') return;
  parsedTail = (parsedTail + payload.data).slice(-80);
  if (parsedTail.includes('line 1000 of')) afterLastLine();
};
const renderer = () => (document.querySelector('.terminal-wrap .xterm-rows') ? 'dom' : 'webgl');
const frame = () => {
  const box = document.querySelector('.terminal-wrap')?.getBoundingClientRect();
  return box ? `${Math.round(box.width)}x${Math.round(box.height)}` : '';
};
const running = () => document.querySelector('.terminal-statuses .status-ok')?.textContent === '运行中';
document.addEventListener('DOMContentLoaded', () => when(statusShown, () => {
  mark('shown');
  if (MODE === 'status') return postPaint();
  // Memory: the terminal view with a session that has printed 1,000 lines.
  // The CLI prints them on its first input line, once the widget listens.
  document.querySelectorAll('nav.rail button')[1].click();
  when(widgetOpen, () => {
    document.querySelector('.terminal-controls .btn-primary').click();
    when(running, () => {
      afterLastLine = () => {
        afterLastLine = () => {};
        postPaint({ renderer: renderer(), frame: frame() });
      };
      window.torvinDesk.invoke('write_torvin_terminal', { data: 'go\n' });
    });
  });
}));
)js";

// The widget-only reference page says when the widget has parsed its lines.
constexpr const char* kWidgetProbe = R"js(
document.addEventListener('DOMContentLoaded', () => {
  mark('script');
  window.__widgetPageReady.then((renderer) => {
    mark('shown');
    const box = document.querySelector('.terminal-wrap').getBoundingClientRect();
    postPaint({ renderer, frame: `${Math.round(box.width)}x${Math.round(box.height)}` });
  });
});
)js";

constexpr const char* kBlankProbe = R"js(
document.addEventListener('DOMContentLoaded', () => { mark('script'); mark('shown'); postPaint(); });
)js";

// ---- Memory --------------------------------------------------------------------

// What a mapping of /proc/<pid>/smaps holds, by its name.
std::string mapping_kind(std::string_view name) {
  auto has = [&](std::string_view part) { return name.find(part) != std::string_view::npos; };
  if (name.empty() || name.starts_with("[heap]") || name.starts_with("[anon") ||
      name.starts_with("[stack")) {
    return "heap and JavaScript";  // anonymous memory: malloc, bmalloc/libpas, the JS heaps, stacks
  }
  if (has("/fonts/") || has("fontconfig") || name.ends_with(".ttf") || name.ends_with(".ttc") ||
      name.ends_with(".otf")) {
    return "fonts";
  }
  if (has("memfd:") || name.starts_with("/dev/shm") || name.starts_with("/SYSV") ||
      name.starts_with("/dev/dri")) {
    return "shared memory";
  }
  if (has(".so")) return "libraries";
  if (name.starts_with("[")) return "kernel";
  return "other files";
}

// PSS in kB of one process, by kind of mapping, and its private pages (which
// other processes mapping the same libraries do not move).
struct Weighed {
  std::map<std::string, long> pss_by_kind;
  long private_kb = 0;
};

Weighed weigh(pid_t pid) {
  Weighed weighed;
  auto& kinds = weighed.pss_by_kind;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string kind;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header line starts with its address range "lo-hi".
    const auto space = line.find(' ');
    const auto dash = line.find('-');
    if (space != std::string::npos && dash != std::string::npos && dash < space &&
        line.find(':') > space) {
      // Fields: range perms offset dev inode [name]
      std::size_t at = 0;
      for (int field = 0; field < 5 && at != std::string::npos; ++field) {
        at = line.find_first_not_of(' ', line.find(' ', at));
      }
      kind = mapping_kind(at == std::string::npos ? std::string_view() : std::string_view(line).substr(at));
      continue;
    }
    if (line.rfind("Pss:", 0) == 0) kinds[kind] += std::strtol(line.c_str() + 4, nullptr, 10);
    if (line.rfind("Private_", 0) == 0) {
      const auto colon = line.find(':');
      weighed.private_kb += std::strtol(line.c_str() + colon + 1, nullptr, 10);
    }
  }
  return weighed;
}

// The process kinds that make up the desk's memory: the desk itself, WebKit's
// web and network processes, and the sandbox's helpers.
std::optional<std::string> process_kind(pid_t pid, pid_t self) {
  if (pid == self) return "desk";
  const std::string name = command_name(pid);
  if (name.rfind("WebKitWebProces", 0) == 0) return "web";
  if (name.rfind("WebKitNetworkPr", 0) == 0) return "network";
  if (name.rfind("WebKit", 0) == 0 || name == "bwrap" || name == "xdg-dbus-proxy") return "helpers";
  return std::nullopt;
}

// This process and every WebKit process below it, split by process and kind
// of mapping; the CLI it started is not the desk's own memory.
nlohmann::json desk_memory() {
  const pid_t self = getpid();
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto ppid = parent_of(pid)) parents[pid] = *ppid;
  }
  auto below_self = [&](pid_t pid) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      auto it = parents.find(pid);
      if (it == parents.end()) return false;
      if (it->second == self) return true;
      pid = it->second;
    }
    return false;
  };
  long total = 0, private_total = 0;
  nlohmann::json parts = nlohmann::json::object();
  nlohmann::json processes = nlohmann::json::array();
  auto add = [&](pid_t pid, const std::string& kind) {
    processes.push_back(command_name(pid));
    const Weighed weighed = weigh(pid);
    private_total += weighed.private_kb;
    for (const auto& [mapping, kb] : weighed.pss_by_kind) {
      const std::string part = kind + " / " + mapping;
      parts[part] = parts.value(part, 0L) + kb;
      total += kb;
    }
  };
  add(self, "desk");
  for (const auto& [pid, ppid] : parents) {
    if (pid == self || !below_self(pid)) continue;
    if (auto kind = process_kind(pid, self)) add(pid, *kind);
  }
  return {{"pss_kb", total}, {"private_kb", private_total}, {"parts", parts}, {"processes", processes}};
}

// ---- The measured child ------------------------------------------------------

enum class Measure { Paint, Memory };

void on_measure_message(const std::string& text, Measure measure) {
  if (measure == Measure::Paint) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    _exit(0);
  }
  // Idle for 5 s after the first paint, then weigh the desk; the probe's
  // word on how the widget draws goes with the figures. Weighed again 20 s
  // after the paint: WebKit gives memory back in steps, the last of them
  // (for the page and the blank page alike) about 10 s after the paint, so
  // that is the memory the desk keeps while it sits idle.
  static std::string renderer, frame;
  if (const auto message = nlohmann::json::parse(text, nullptr, false); message.is_object()) {
    renderer = message.value("renderer", "");
    frame = message.value("frame", "");
  }
  static nlohmann::json memory;
  g_timeout_add(5000, +[](gpointer) -> gboolean {
    memory = desk_memory();
    if (!renderer.empty()) memory["renderer"] = renderer;
    if (!frame.empty()) memory["frame"] = frame;
    return G_SOURCE_REMOVE;
  }, nullptr);
  g_timeout_add(20000, +[](gpointer) -> gboolean {
    memory["settled"] = desk_memory();
    std::printf("%s\n", memory.dump().c_str());
    std::fflush(stdout);
    _exit(0);
  }, nullptr);
}

void add_user_script(WebKitWebView* view, const std::string& source) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void add_probe(WebKitWebView* view, const std::string& source, Measure measure) {
  add_user_script(view, source);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  static Measure chosen;
  chosen = measure;
  g_signal_connect(content, "script-message-received::deskMeasure",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     const std::string line = text;
                     g_free(text);
                     on_measure_message(line, chosen);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kMeasureHandler);
}

int run_child(const std::string& mode) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  static TerminalState terminal;
  auto config = build_desk_config(PageSource::Packaged);
  if (!config) return 3;
  const bool blank = mode.starts_with("blank");
  const bool widget = mode.starts_with("widget");
  const Measure measure = mode.ends_with("memory") ? Measure::Memory : Measure::Paint;
  ShellHooks hooks;
  hooks.application_id = "com.torvin.desk.measure";
  if (blank) hooks.replacement_document = kBlankDocument;
  // The widget's page: its document served in place of the desk's, its
  // script (which the page's policy would not run inline) as a user script.
  std::optional<std::string> widget_script;
  if (widget) {
    const fs::path dir = TORVIN_DESK_WIDGET_PAGE_DIR;
    hooks.replacement_document = read_text(dir / "widget_page.html");
    widget_script = read_text(dir / "widget_page.js");
    if (!hooks.replacement_document || !widget_script) return 4;
    // The desk's terminal frame, as its last sample measured it.
    if (const char* frame = std::getenv("BENCH_WIDGET_FRAME")) {
      *widget_script = "window.__widgetFrame = " + nlohmann::json(frame).dump() + ";\n" + *widget_script;
    }
  }
  const std::string page_mode = measure == Measure::Memory ? "memory" : "status";
  const std::string source = std::string(kProbeCommon) + "const MODE = " +
                             nlohmann::json(page_mode).dump() + ";\n" +
                             (blank ? kBlankProbe : widget ? kWidgetProbe : kStatusProbe);
  hooks.on_view_created = [source, measure, widget_script](WebKitWebView* view) {
    if (widget_script) add_user_script(view, *widget_script);
    add_probe(view, source, measure);
  };
  return run_window_shell(*config, terminal, Automation::Off, hooks);
}

// ---- The parent ----------------------------------------------------------------

std::optional<nlohmann::json> run_sample(const std::string& self, const std::string& mode,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  ProcessSpec launch{.program = self, .args = {"--child", mode}, .extra_env = env};
  launch.stdin_mode = StdioMode::Null;
  auto run = run_to_completion(std::move(launch), std::chrono::seconds(120));
  // What the sample's desk left behind (WebKit's web and network processes,
  // the CLI) ends once the desk has gone; the next sample starts without it.
  bench::reap_leftovers(std::chrono::seconds(10));
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "measure_desk: the %s run failed: %s\n", mode.c_str(),
                 run ? run->out.c_str() : run.error().c_str());
    return std::nullopt;
  }
  // The desk's own output may precede the probe's line: take the last line.
  std::string out = run->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const auto last = out.rfind('\n');
  auto line = nlohmann::json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
  if (line.is_discarded()) return std::nullopt;
  return line;
}

// The registry and the download site, answering at once on loopback.
class LocalServices {
 public:
  LocalServices() {
    server_.Get("/torvin/latest", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"torvin","version":"9.9.9"})", "application/json");
    });
    server_.Get("/downloads/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"version":"0.3.0","downloads":{"macos":{"url":"https://127.0.0.1/TorvinDesk.dmg","sha256":"00","size":1572864}}})",
          "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalServices() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A CLI for the memory samples: on its first input line it prints 1,000
// lines, then waits for its input to end.
void write_fixture_cli(const fs::path& path) {
  std::ofstream out(path);
  out << "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo 0.0.0-measure; exit 0; fi\n"
         "read -r go\n"
         "i=1\n"
         "while [ $i -le 1000 ]; do echo \"line $i of the idle-memory sample\"; i=$((i+1)); done\n"
         "exec cat >/dev/null\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

struct Samples {
  std::vector<nlohmann::json> page, blank, widget;
};

// Each round samples every kind once; the order turns from round to round,
// so no kind always starts on a warmer cache.
bool sample_rounds(const std::string& self, const std::vector<std::string>& modes, int rounds,
                   std::vector<std::pair<std::string, std::string>> env, const char* member,
                   Samples& out) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < modes.size(); ++i) {
      const std::string& mode = modes[(i + static_cast<std::size_t>(round)) % modes.size()];
      const double started = epoch_ms();
      auto result = run_sample(self, mode, env);
      if (!result || !result->contains(member)) return false;
      (*result)["started"] = started;
      // The widget alone gets the desk's terminal frame: the first round
      // weighs the desk first.
      if (mode.starts_with("page") && result->contains("frame")) {
        std::erase_if(env, [](const auto& entry) { return entry.first == "BENCH_WIDGET_FRAME"; });
        env.emplace_back("BENCH_WIDGET_FRAME", (*result)["frame"].get<std::string>());
      }
      auto& side = mode.starts_with("page") ? out.page : mode.starts_with("widget") ? out.widget : out.blank;
      side.push_back(std::move(*result));
    }
  }
  return true;
}

std::string fixed(double value, int decimals, const char* unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
  return text;
}

std::string signed_fixed(double value, int decimals, const char* unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%+.*f%s", decimals, value, unit);
  return text;
}

// The median of one number taken out of each sample; a sample without it
// counts as zero.
double median_of(const std::vector<nlohmann::json>& samples,
                 const std::function<double(const nlohmann::json&)>& take) {
  std::vector<double> values;
  for (const auto& sample : samples) values.push_back(take(sample));
  return median(values);
}

double since_start(const nlohmann::json& sample, const nlohmann::json& at) {
  return at.is_number() ? at.get<double>() - sample["started"].get<double>() : 0;
}

void print_paint(const Samples& paint) {
  auto at = [](const char* mark) {
    return [mark](const nlohmann::json& s) {
      return since_start(s, s["marks"].value(mark, nlohmann::json()));
    };
  };
  auto painted = [](const nlohmann::json& s) { return since_start(s, s["paint"]); };
  const double page_ms = median_of(paint.page, painted), blank_ms = median_of(paint.blank, painted);
  std::printf("start to first status paint (median of %zu starts each, alternating)\n", paint.page.size());
  std::printf("  packaged page, start load shown  %7.1f ms   goal < 800 ms\n", page_ms);
  std::printf("  blank page (reference)           %7.1f ms\n", blank_ms);
  std::printf("  ratio                            %7.2f      goal <= 1.15\n", page_ms / blank_ms);
  bench::print_figure("start → whole start load painted", fixed(page_ms, 1, " ms"),
                      "blank page " + fixed(blank_ms, 1, " ms"), fixed(page_ms / blank_ms, 2, "×"),
                      "≤ 1.15×");
  std::printf("  where the time goes (median ms after process start)   desk    blank\n");
  const std::pair<const char*, const char*> phases[] = {
      {"navigation", "page navigation begins"},
      {"document", "document received"},
      {"script", "script has run (first render)"},
      {"cli", "CLI version shown"},
      {"desk", "desk update shown"},
      {"workspace", "workspace shown"},
      {"profile", "profile shown"},
      {"shown", "whole start load shown"},
  };
  for (const auto& [mark, label] : phases) {
    const double page = median_of(paint.page, at(mark));
    const double blank = median_of(paint.blank, at(mark));
    std::printf("    %-42s %7.1f  %7s\n", label, page,
                blank > 0 ? std::to_string(static_cast<int>(blank + 0.5)).c_str() : "-");
  }
  std::printf("    %-42s %7.1f  %7.0f\n", "painted", page_ms, blank_ms);
}

void print_memory(const Samples& memory) {
  auto pss_mb = [](const nlohmann::json& s) { return s["pss_kb"].get<double>() / 1024.0; };
  auto settled_mb = [](const nlohmann::json& s) {
    return s.contains("settled") ? s["settled"]["pss_kb"].get<double>() / 1024.0 : 0.0;
  };
  const double page_mb = median_of(memory.page, pss_mb), blank_mb = median_of(memory.blank, pss_mb);
  const double widget_mb = median_of(memory.widget, pss_mb);
  std::printf("idle memory, PSS of the desk and its WebKit processes 5 s after the first paint "
              "(median of %zu each, in turn)\n", memory.page.size());
  std::printf("  desk, 1,000 terminal lines                    %7.1f MB\n", page_mb);
  std::printf("  the widget alone, the same lines (reference)  %7.1f MB\n", widget_mb);
  std::printf("  blank page (earlier reference)                %7.1f MB\n", blank_mb);
  std::printf("  desk - widget alone                           %+7.1f MB   goal <= +5 MB\n",
              page_mb - widget_mb);
  std::printf("  desk - blank page                             %+7.1f MB   (widget alone - blank %+.1f MB)\n",
              page_mb - blank_mb, widget_mb - blank_mb);
  auto first = [](const std::vector<nlohmann::json>& side, const char* member) {
    return side.empty() ? std::string("?") : side.front().value(member, std::string("?"));
  };
  auto private_mb = [](const nlohmann::json& s) { return s.value("private_kb", 0.0) / 1024.0; };
  const double page_private = median_of(memory.page, private_mb);
  const double widget_private = median_of(memory.widget, private_mb);
  std::printf("  private pages alone (no shared library pages, which other processes move): desk %.1f MB,\n"
              "  widget alone %.1f MB, blank page %.1f MB; desk - widget %+.1f MB\n",
              page_private, widget_private, median_of(memory.blank, private_mb),
              page_private - widget_private);
  std::printf("  terminal widget drawn with %s (desk) and %s (widget alone); its frame %s and %s px\n",
              first(memory.page, "renderer").c_str(), first(memory.widget, "renderer").c_str(),
              first(memory.page, "frame").c_str(), first(memory.widget, "frame").c_str());
  const double page_settled = median_of(memory.page, settled_mb);
  const double widget_settled = median_of(memory.widget, settled_mb);
  const double blank_settled = median_of(memory.blank, settled_mb);
  std::printf("  settled, 20 s after the paint: desk %.1f MB, widget alone %.1f MB, blank page %.1f MB; "
              "desk - widget %+.1f MB, desk - blank %+.1f MB\n",
              page_settled, widget_settled, blank_settled, page_settled - widget_settled,
              page_settled - blank_settled);
  bench::print_figure("idle PSS, terminal holding 1,000 lines", fixed(page_mb, 1, " MB"),
                      "the widget alone " + fixed(widget_mb, 1, " MB"),
                      signed_fixed(page_mb - widget_mb, 1, " MB"), "≤ +5 MB");
  bench::print_figure("the same, settled (20 s after the paint)", fixed(page_settled, 1, " MB"),
                      "the widget alone " + fixed(widget_settled, 1, " MB"),
                      signed_fixed(page_settled - widget_settled, 1, " MB"), "—");
  bench::print_figure("idle PSS against the earlier reference", fixed(page_mb, 1, " MB"),
                      "blank page " + fixed(blank_mb, 1, " MB"),
                      signed_fixed(page_mb - blank_mb, 1, " MB"), "—");

  // The parts: every process kind and kind of mapping any side has.
  std::set<std::string> parts;
  for (const auto* side : {&memory.page, &memory.widget, &memory.blank}) {
    for (const auto& sample : *side) {
      for (const auto& [part, kb] : sample["parts"].items()) parts.insert(part);
    }
  }
  struct Row {
    std::string part;
    double page, widget, blank;
  };
  std::vector<Row> rows;
  for (const std::string& part : parts) {
    auto take = [&part](const nlohmann::json& s) { return s["parts"].value(part, 0.0) / 1024.0; };
    rows.push_back({part, median_of(memory.page, take), median_of(memory.widget, take),
                    median_of(memory.blank, take)});
  }
  // The largest differences from the widget alone first; parts under 0.1 MB
  // on every side are left out.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.page - a.widget > b.page - b.widget; });
  std::printf("  by process and mapping (medians, MB)          desk   widget    blank   desk-widget\n");
  for (const Row& row : rows) {
    if (row.page < 0.1 && row.widget < 0.1 && row.blank < 0.1) continue;
    std::printf("    %-40s %7.1f  %7.1f  %7.1f  %+7.1f\n", row.part.c_str(), row.page, row.widget,
                row.blank, row.page - row.widget);
  }
}

int run_parent(const std::string& self, int rounds) {
  auto made = bench::Sandbox::create("measure");
  if (!made) {
    std::fprintf(stderr, "measure_desk: %s\n", made.error().c_str());
    return 1;
  }
  bench::Sandbox& sandbox = *made;
  write_fixture_cli(sandbox.root() / "fixture-cli.sh");
  LocalServices services;
  auto common = sandbox.environment();
  common.emplace_back("npm_config_registry", services.base() + "/");
  common.emplace_back("TORVIN_DESK_DOWNLOAD_BASE", services.base());
  auto with_cli = common;
  with_cli.emplace_back("TORVIN_BIN", (sandbox.root() / "fixture-cli.sh").string());

  Samples paint, memory;
  const bool ok =
      sample_rounds(self, {"page-paint", "blank-paint"}, rounds, common, "paint", paint) &&
      sample_rounds(self, {"page-memory", "widget-memory", "blank-memory"}, std::max(3, rounds / 2),
                    with_cli, "pss_kb", memory);
  if (auto removed = sandbox.remove(); !removed) {
    std::fprintf(stderr, "measure_desk: %s\n", removed.error().c_str());
    return 1;
  }
  if (!ok) return 1;
  print_paint(paint);
  print_memory(memory);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return desk::bench::run_program(
      argc, argv, run_child, [](const std::filesystem::path& self, const std::vector<std::string>& args) {
        int rounds = 7;
        if (args.size() >= 2 && args[0] == "--rounds") rounds = std::max(1, std::atoi(args[1].c_str()));
        return run_parent(self.string(), rounds);
      });
}
