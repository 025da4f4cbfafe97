// The real desk started where no display can be opened: it records the
// failure in its startup log and on standard error, and exits with status 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/test_support.h"

namespace desk {
namespace {

using test::ScopedEnv;
using test::TempDir;

struct Started {
  ExitStatus status;
  std::string out;
  std::string err;
};

Started start_desk_without_display(const std::filesystem::path& data_home,
                                   std::optional<std::string> display) {
  ScopedEnv x11("DISPLAY", std::move(display));
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", data_home.string());
  ScopedEnv automation("TORVIN_DESK_AUTOMATION", std::nullopt);
  // Arguments are ignored, not parsed: a stray option must not change the outcome.
  auto run = run_to_completion(ProcessSpec{.program = TORVIN_DESK_PATH, .args = {"--help", "x"}},
                               std::chrono::seconds(60));
  EXPECT_TRUE(run.has_value()) << run.error();
  return run ? Started{run->status, run->out, run->err} : Started{};
}

std::string expected_message(const std::string& description, const std::filesystem::path& log) {
  return "Torvin Desk failed to start.\n\n" + description +
         "\n\nIf WebView2 is missing, install Microsoft Edge WebView2 Runtime, then retry.\nLog: " +
         log.string();
}

TEST(Startup, NoDisplayIsRecordedInTheLogAndOnStandardError) {
  TempDir dir;
  const auto data_home = dir / "not" / "yet" / "there";
  const auto log = data_home / "Torvin Desk" / "startup-error.log";

  const Started first = start_desk_without_display(data_home, std::nullopt);
  EXPECT_EQ(first.status.kind, ExitStatus::Kind::Exited);
  EXPECT_EQ(first.status.value, 1);
  const std::string first_message = expected_message("cannot open display", log);
  EXPECT_EQ(first.err, first_message + "\n");
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(test::read_file(log), first_message + "\n");

  // A second failure with a shorter text replaces the first entirely.
  const Started second = start_desk_without_display(data_home, ":9");
  EXPECT_EQ(second.status.value, 1);
  const std::string second_message = expected_message("cannot open display: :9", log);
  EXPECT_EQ(second.err, second_message + "\n");
  EXPECT_EQ(test::read_file(log), second_message + "\n");
}

TEST(Startup, AnUnwritableLogStillFailsWithTheMessage) {
  TempDir dir;
  test::write_file(dir / "data", "a file where the data directory should be");
  const Started run = start_desk_without_display(dir / "data", std::nullopt);
  EXPECT_EQ(run.status.value, 1);
  EXPECT_EQ(run.err,
            expected_message("cannot open display", dir / "data" / "Torvin Desk" / "startup-error.log") +
                "\n");
}

// Without HOME and without an entry in the user database there is no data
// directory: neither program starts, and nothing appears in the folder it
// was started from (no "Torvin Desk", no ".torvin", no log).
TEST(Startup, NoHomeIsRefusedAndNothingIsWrittenHere) {
  TempDir dir;
  const auto here = dir / "here";
  std::filesystem::create_directories(here);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv config("TORVIN_CONFIG_DIR", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv preload("LD_PRELOAD", NO_PASSWD_ENTRY_PATH);
  // A sanitizer build wants its runtime first; the preloaded stand-in is harmless.
  ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0");
  const std::string reason = "no home directory: HOME is not set and the user database has no entry";
  for (const char* program : {TORVIN_DESK_PATH, TORVIN_DESK_INVOKE_PATH}) {
    auto run = run_to_completion(
        ProcessSpec{.program = program, .cwd = here},
        std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->status.kind, ExitStatus::Kind::Exited) << program;
    EXPECT_EQ(run->status.value, 1) << program;
    EXPECT_NE((run->out + run->err).find(reason), std::string::npos) << program << ": " << run->err;
    EXPECT_TRUE(std::filesystem::is_empty(here)) << program;
  }
}

}  // namespace
}  // namespace desk
