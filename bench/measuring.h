// What every benchmark program measures with: the clock the page also uses,
// medians and percentiles, the process table, and a sandbox whose leftover
// processes are waited for before it is removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desk::bench {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Milliseconds since the epoch: the page's performance.timeOrigin + now().
[[nodiscard]] double epoch_ms();

// The middle value; the mean of the two middle ones for an even count; 0 for none.
[[nodiscard]] double median(std::vector<double> values);
// Nearest rank: the smallest value with at least `percent` % of the values at
// or below it; 0 for none.
[[nodiscard]] double percentile(std::vector<double> values, double percent);

struct Percentiles {
  double median_ms = 0, p95_ms = 0;
};
[[nodiscard]] Percentiles percentiles(const std::vector<double>& samples_ms);

// One row of the benchmarks page's table, for bench/runs.sh to collect over
// several runs: "figure | <figure> | <desk> | <reference> | <against> | <goal>".
// Each cell's first number is what is compared across runs; the goal applies
// to `against` (a ratio or a difference), or to `desk` when `against` is "—".
void print_figure(std::string_view figure, std::string_view desk, std::string_view reference,
                  std::string_view against, std::string_view goal);

// From /proc; nothing when the process is gone.
[[nodiscard]] std::optional<pid_t> parent_of(pid_t pid);
[[nodiscard]] std::string command_name(pid_t pid);

// Waits for every child of this process, including what was re-parented here
// as the subreaper; whatever still runs after `limit` is killed.
void reap_leftovers(std::chrono::milliseconds limit);

// A private directory under /tmp for one benchmark's files and for the
// homes of the programs it measures. Creating one makes this process the
// subreaper of everything it starts: WebKit's helpers outlive the window by
// a moment and would write into the sandbox while it is removed, so they
// are waited for first.
class Sandbox {
 public:
  static std::expected<Sandbox, std::string> create(const std::string& label);
  Sandbox(Sandbox&& other) noexcept : root_(std::exchange(other.root_, {})) {}
  Sandbox& operator=(Sandbox&&) = delete;
  ~Sandbox();

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // A measured program's home, data, caches and the CLI's configuration, all
  // inside; no session or accessibility bus, whose daemons would outlive it.
  [[nodiscard]] Environment environment() const;
  // Waits for the leftovers (see reap_leftovers), then removes the tree.
  std::expected<void, std::string> remove();

 private:
  explicit Sandbox(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// The entry of a program whose samples are child processes of itself:
// `<program> --child <mode>` runs one sample, anything else runs the parent
// with the program's own path and the remaining arguments.
using ChildMain = std::function<int(const std::string& mode)>;
using ParentMain = std::function<int(const std::filesystem::path& self, std::vector<std::string> args)>;
int run_program(int argc, char** argv, const ChildMain& child, const ParentMain& parent);

}  // namespace desk::bench
