// bench_terminal: how fast the embedded session's pumps carry a flooding
// CLI's output, how much memory the desk needs while the page lags behind
// the window's event channel, and how long one typed key takes to come back
// through the headless host.
//
//   bench_terminal [path of torvin-desk-invoke]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "measuring.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "shell/event_channel.h"
#include "terminal/terminal_commands.h"
#include "terminal/terminal_session.h"
#include "terminal/terminal_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kPatternBytes = 4 * kMiB;
constexpr int kPatternCopies = 64;  // 256 MiB in all
constexpr std::size_t kFloodBytes = kPatternBytes * kPatternCopies;

// Two kinds of CLI output: lines of mostly Chinese text, whose multi-byte
// characters fall across read boundaries all the time, and plain ASCII log
// lines with colour codes.
std::string chinese_line(int line) {
  return "第 " + std::to_string(line) + " 行：正在分析工作区中的模块与依赖关系，请稍候 src/module_" +
         std::to_string(line % 97) + ".ts … 完成\n";
}
std::string ascii_line(int line) {
  return "\x1b[32m[" + std::to_string(line) + "]\x1b[0m reading src/module_" +
         std::to_string(line % 97) + ".ts: 412 lines, 3 symbols exported, ok\n";
}

std::string make_pattern(std::string (*line_of)(int)) {
  std::string text;
  for (int line = 0; text.size() < kPatternBytes; ++line) text += line_of(line);
  text.resize(kPatternBytes);
  // Never end a copy inside a character: drop the last one, pad with newlines.
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  text.resize(kPatternBytes, '\n');
  return text;
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Ends when both pumps have sent their exit notice.
class NoticeWaiter {
 public:
  void notice() {
    {
      std::lock_guard lock(mutex_);
      ++notices_;
    }
    done_.notify_all();
  }
  // A session tells its end once, after all of its streams.
  void wait_for(int count) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return notices_ >= count; });
    notices_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int notices_ = 0;
};

class CountingSink final : public desk::AppHandle {
 public:
  explicit CountingSink(bool encode) : encode_(encode) {}
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view, const ordered_json& payload) override {
    if (payload["stream"] == "system") {
      waiter.notice();
      return;
    }
    if (encode_) {
      // What the hosts do with each event before it leaves the process.
      const std::string line = payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      encoded_bytes += line.size();
    }
    bytes += payload["data"].get_ref<const std::string&>().size();
    ++events;
  }
  std::atomic<std::size_t> bytes{0}, events{0}, encoded_bytes{0};
  NoticeWaiter waiter;

 private:
  bool encode_;
};

// The window's event channel (a credit of at most 1 MiB that follows what the
// page takes in within 100 ms, two batches in flight), with a page that takes
// each batch in only 25 ms after it got it. The pumps block in the channel
// while the page is behind. The window's own channel has the same 100 ms
// target while nobody types (25 ms for a second after a key), with a 64 KiB
// floor and four in flight, but its page tells how long each batch took; this
// page does not, and the channel, seeing only the credit's own rate, would
// keep it at the floor.
class SlowPage final : public desk::AppHandle {
 public:
  static constexpr std::size_t kCredit = desk::EventChannel::kDefaultCredit;
  static constexpr std::size_t kInFlight = 2;
  static constexpr auto kLatency = 100ms;
  static constexpr auto kPageDelay = 25ms;

  SlowPage()
      : channel_([this] { wake(); }, {.credit = kCredit, .max_in_flight = kInFlight, .latency = kLatency}),
        page_([this] { run(); }) {
    channel_.subscribe(std::string(desk::kTerminalOutputEvent));
  }
  ~SlowPage() override {
    channel_.close();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    page_.join();
  }
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  void emit(std::string_view event, const ordered_json& payload) override {
    channel_.emit(event, payload);
    note_pending();
    if (payload["stream"] == "system") {
      // A stream has ended for the page once it has taken in what came before.
      while (channel_.pending_bytes() > 0) std::this_thread::sleep_for(1ms);
      waiter.notice();
    }
  }
  std::size_t max_pending() const { return max_pending_; }
  NoticeWaiter waiter;

 private:
  // The channel's wake-up only schedules: the page's thread does the work.
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }
  void run() {
    std::deque<desk::EventChannel::Batch> taken;
    bool more = false;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || woken_ || more || !taken.empty(); });
        if (stopping_) return;
        woken_ = false;
      }
      while (auto batch = channel_.take()) taken.push_back(std::move(*batch));
      if (taken.empty()) {
        more = false;
        continue;
      }
      std::this_thread::sleep_for(kPageDelay);
      note_pending();
      more = channel_.delivered(taken.front());
      taken.pop_front();
    }
  }
  void note_pending() {
    const std::size_t now = channel_.pending_bytes();
    std::size_t seen = max_pending_;
    while (now > seen && !max_pending_.compare_exchange_weak(seen, now)) {
    }
  }

  desk::EventChannel channel_;
  std::atomic<std::size_t> max_pending_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false, stopping_ = false;
  std::thread page_;
};

std::size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double mb_per_s(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

template <class Sink>
Clock::duration run_session(Sink& sink, const fs::path& dir,
                            desk::TerminalMode mode = desk::TerminalMode::Pipes) {
  desk::TerminalState state;
  const auto start = Clock::now();
  auto started =
      desk::spawn_torvin_terminal(sink, state, dir.string(), desk::SessionOptions{{}, mode, {}});
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    std::exit(1);
  }
  sink.waiter.wait_for(1);
  const auto took = Clock::now() - start;
  (void)desk::stop_torvin_terminal(state);
  return took;
}

Clock::duration run_cat_baseline(const fs::path& producer) {
  desk::ProcessSpec launch;
  launch.program = "sh";
  launch.args = {"-c", "'" + producer.string() + "' | cat > /dev/null"};
  const auto start = Clock::now();
  auto run = desk::run_to_completion(launch, std::chrono::minutes(10));
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "cat baseline failed\n");
    std::exit(1);
  }
  return Clock::now() - start;
}


struct Flood {
  std::string name;
  fs::path producer;
  std::string pattern;
};

Flood make_flood(const fs::path& dir, const std::string& name, std::string (*line_of)(int)) {
  Flood flood{name, dir / ("flood-" + name), make_pattern(line_of)};
  const fs::path file = dir / (name + ".txt");
  std::ofstream(file, std::ios::binary)
      .write(flood.pattern.data(), static_cast<std::streamsize>(flood.pattern.size()));
  write_script(flood.producer, "#!/bin/sh\ni=0\nwhile [ $i -lt " + std::to_string(kPatternCopies) +
                                   " ]; do cat '" + file.string() + "'; i=$((i+1)); done\n");
  return flood;
}

// The decoder on its own, in the same 4096-byte pieces the pump reads.
double decode_alone(const std::string& pattern) {
  const auto start = Clock::now();
  std::size_t out = 0;
  for (int copy = 0; copy < kPatternCopies; ++copy) {
    desk::Utf8StreamDecoder decoder;
    for (std::size_t at = 0; at < pattern.size(); at += desk::kPumpReadSize) {
      out += decoder.feed(std::string_view(pattern).substr(at, desk::kPumpReadSize)).size();
    }
  }
  return mb_per_s(out, Clock::now() - start);
}

void measure_throughput(const Flood& flood, const fs::path& dir) {
  ::setenv("TORVIN_BIN", flood.producer.c_str(), 1);
  constexpr int kRounds = 2;
  Clock::duration best_pump = Clock::duration::max(), best_cat = Clock::duration::max();
  double best_cpu = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    CountingSink counting(false);
    const double cpu_before = cpu_seconds();
    best_pump = std::min(best_pump, run_session(counting, dir));
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_before);
    if (counting.bytes != kFloodBytes) {
      std::fprintf(stderr, "pump delivered %zu of %zu bytes\n", counting.bytes.load(), kFloodBytes);
      std::exit(1);
    }
    best_cat = std::min(best_cat, run_cat_baseline(flood.producer));
  }
  CountingSink encoding(true);
  const auto encoded_took = run_session(encoding, dir);
  // The terminal's line discipline turns each line feed into CR LF on the way.
  CountingSink terminal(false);
  const auto terminal_took = run_session(terminal, dir, desk::TerminalMode::Pty);

  const double pump = mb_per_s(kFloodBytes, best_pump);
  const double cat = mb_per_s(kFloodBytes, best_cat);
  std::printf("-- %s output, 256 MiB (best of %d; MB = 10^6 bytes)\n", flood.name.c_str(), kRounds);
  std::printf("pump into a counting sink:       %7.0f MB/s  goal >= 300 MB/s  %s\n", pump,
              pump >= 300 ? "met" : "MISSED");
  std::printf("cat into /dev/null, same bytes:  %7.0f MB/s\n", cat);
  std::printf("pump / cat:                      %7.2f\n", pump / cat);
  std::printf("desk CPU time per MB pumped:     %7.2f ms  (%.0f MB per CPU second)\n",
              best_cpu * 1e3 / (kFloodBytes / 1e6), kFloodBytes / 1e6 / best_cpu);
  std::printf("UTF-8 stream decoding alone:     %7.0f MB/s\n", decode_alone(flood.pattern));
  std::printf("pump, each event JSON-encoded:   %7.0f MB/s\n", mb_per_s(kFloodBytes, encoded_took));
  std::printf("pump on a pseudo-terminal:       %7.0f MB/s  (of the CLI's bytes; %zu delivered)\n",
              mb_per_s(kFloodBytes, terminal_took), terminal.bytes.load());
}

// ---- Key echo through the headless host --------------------------------------

// The CLI side of an echo: a Node program that gives back every byte it
// reads, in raw mode when it has a terminal, as an interactive CLI does.
constexpr std::string_view kEchoCli = R"js(
if (process.stdin.isTTY) process.stdin.setRawMode(true);
process.stdin.on('data', (d) => process.stdout.write(d));
process.stdout.write('ready\n');
)js";

constexpr int kEchoRounds = 400;

using desk::bench::Percentiles;
using desk::bench::percentiles;

// A line reader over a descriptor, for the host's JSON lines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for raw bytes containing `part`; used for the reference, which
  // reads the program directly.
  bool until_contains(std::string_view part, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.find(part) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
};

void write_all(int fd, std::string_view text) {
  if (auto written = desk::write_all(fd, text); !written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().text().c_str());
    std::exit(1);
  }
}

// One key typed into a session of the headless host, until its echo comes
// back as an event.
std::optional<Percentiles> desk_echo(const fs::path& invoke, const fs::path& cli,
                                     const fs::path& dir, std::string_view mode) {
  desk::ProcessSpec launch;
  launch.program = invoke.string();
  launch.extra_env = {{"TORVIN_BIN", cli.string()}};
  launch.stdin_mode = desk::StdioMode::Pipe;
  launch.stdout_mode = desk::StdioMode::Pipe;
  auto started = desk::spawn_process(launch);
  if (!started) return std::nullopt;
  desk::Child host = std::move(*started);
  desk::UniqueFd in = host.take_stdin();
  desk::UniqueFd out = host.take_stdout();
  LineReader lines(out.get());
  const auto until = [&](auto&& accept) {
    while (auto line = lines.next(30s)) {
      if (accept(ordered_json::parse(*line))) return true;
    }
    return false;
  };
  write_all(in.get(), ordered_json{{"id", 0},
                                   {"cmd", "spawn_torvin_terminal"},
                                   {"args", {{"cwd", dir.string()}, {"mode", mode}}}}
                              .dump() + "\n");
  std::string early;
  const bool ready = until([&](const ordered_json& line) {
    if (line.contains("event")) early += line["payload"]["data"].get<std::string>();
    return early.find("ready") != std::string::npos;
  });
  std::vector<double> samples;
  for (int round = 0; ready && round < kEchoRounds; ++round) {
    const std::string key(1, static_cast<char>('a' + round % 26));
    const auto start = Clock::now();
    write_all(in.get(), ordered_json{{"id", round + 1},
                                     {"cmd", "write_torvin_terminal"},
                                     {"args", {{"data", key}}}}
                                .dump() + "\n");
    if (!until([&](const ordered_json& line) {
          return line.contains("event") && line["payload"]["data"] == key;
        })) {
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  in.reset();
  while (lines.next(10s)) {
  }
  (void)host.kill();
  host.wait();
  if (samples.size() != kEchoRounds) return std::nullopt;
  return percentiles(samples);
}

// The reference: the same program, the same key, written and read directly
// over its own pipes or pseudo-terminal, with no desk in between.
std::optional<Percentiles> direct_echo(const fs::path& node, const fs::path& script,
                                       std::string_view mode) {
  desk::ProcessSpec launch;
  launch.program = node.string();
  launch.args = {script.string()};
  desk::UniqueFd to_program, from_program;
  std::optional<desk::Child> child;
  if (mode == "pty") {
    desk::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0) {
      return std::nullopt;
    }
    launch.group = desk::ProcessGroup::OwnSession;
    launch.terminal = fs::path(name);
    auto started = desk::spawn_process(launch);
    if (!started) return std::nullopt;
    child = std::move(*started);
    to_program = desk::UniqueFd(::dup(master.get()));
    from_program = std::move(master);
  } else {
    launch.stdin_mode = desk::StdioMode::Pipe;
    launch.stdout_mode = desk::StdioMode::Pipe;
    auto started = desk::spawn_process(launch);
    if (!started) return std::nullopt;
    child = std::move(*started);
    to_program = child->take_stdin();
    from_program = child->take_stdout();
  }
  LineReader reader(from_program.get());
  std::vector<double> samples;
  if (reader.until_contains("ready", 30s)) {
    for (int round = 0; round < kEchoRounds; ++round) {
      const std::string key(1, static_cast<char>('a' + round % 26));
      const auto start = Clock::now();
      write_all(to_program.get(), key);
      if (!reader.until_contains(key, 30s)) break;
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  (void)child->kill();
  child->wait();
  if (samples.size() != kEchoRounds) return std::nullopt;
  return percentiles(samples);
}

void measure_echo(const fs::path& invoke, const fs::path& dir) {
  const fs::path script = dir / "echo-cli.js";
  std::ofstream(script) << kEchoCli;
  auto node = desk::run_to_completion(desk::ProcessSpec{"sh", {"-c", "command -v node"}}, 10s);
  if (!node || !node->status.success()) {
    std::printf("-- key echo: no node on the PATH, skipped\n");
    return;
  }
  std::string node_path = node->out;
  while (!node_path.empty() && node_path.back() == '\n') node_path.pop_back();
  std::printf("-- one key typed to a Node echo CLI until its echo is back (%d keys; ms)\n",
              kEchoRounds);
  for (std::string_view mode : {"pipes", "pty"}) {
    const auto desk_figure = desk_echo(invoke, script, dir, mode);
    const auto direct = direct_echo(node_path, script, mode);
    if (!desk_figure || !direct) {
      std::printf("%-5s  could not be measured\n", std::string(mode).c_str());
      continue;
    }
    std::printf("%-5s  through torvin-desk-invoke: median %.3f  p95 %.3f   "
                "reference, program driven directly: median %.3f  p95 %.3f\n",
                std::string(mode).c_str(), desk_figure->median_ms, desk_figure->p95_ms,
                direct->median_ms, direct->p95_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto sandbox = desk::bench::Sandbox::create("bench-terminal");
  if (!sandbox) {
    std::fprintf(stderr, "bench_terminal: %s\n", sandbox.error().c_str());
    return 1;
  }
  const fs::path dir = sandbox->root();
  const std::vector<Flood> floods = {make_flood(dir, "Chinese", chinese_line),
                                     make_flood(dir, "ASCII", ascii_line)};

  // Memory first, so that the high-water mark belongs to the flood alone.
  ::setenv("TORVIN_BIN", floods[0].producer.c_str(), 1);
  const std::size_t rss_before = status_kib("VmRSS:");
  std::size_t max_pending = 0;
  Clock::duration slow_took{};
  {
    SlowPage page;
    slow_took = run_session(page, dir);
    max_pending = page.max_pending();
  }
  const std::size_t peak = status_kib("VmHWM:");
  std::printf("-- 256 MiB flood through the window's event channel into a page that takes each batch "
              "in %lld ms late\n", static_cast<long long>(SlowPage::kPageDelay.count()));
  std::printf("took %.1f s (%.0f MB/s), at most %.0f KiB pending (credit at most %zu KiB)\n",
              std::chrono::duration<double>(slow_took).count(), mb_per_s(kFloodBytes, slow_took),
              max_pending / 1024.0, SlowPage::kCredit / 1024);
  std::printf("peak memory (VmHWM):             %7.1f MiB  goal < 64 MiB  %s  (%.1f MiB before)\n",
              peak / 1024.0, peak < 64 * 1024 ? "met" : "MISSED", rss_before / 1024.0);

  for (const auto& flood : floods) measure_throughput(flood, dir);
  measure_echo(argc > 1 ? fs::path(argv[1]) : fs::path(TORVIN_DESK_INVOKE_PATH), dir);

  return 0;
}
