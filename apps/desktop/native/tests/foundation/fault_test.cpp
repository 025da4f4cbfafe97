// Faults that a real desk meets: the process killed in the middle of saves,
// and a full disk. Every document must stay whole (the old version or one of
// the new ones) and nothing may pile up beside it.
//
// TORVIN_DESK_FAULT_ROUNDS sets how many kills a run makes (`make faults`
// runs a long series).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "storage/json_document.h"
#include "support/test_support.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// Unset, non-numeric, zero and negative settings all end up as 25 rounds, because atoi gives 0 for
// text without a leading number.
int fault_rounds() {
  const char* value = std::getenv("TORVIN_DESK_FAULT_ROUNDS");
  const int rounds = value ? std::atoi(value) : 0;
  return rounds > 0 ? rounds : 25;
}

// Lengths vary with n, so a mixed or truncated file cannot pass as a version.
std::string version_text(const char* what, int n) {
  // For n = 54 the padding is 54 % 53 * 37 = 37 letters; it is empty for multiples of 53 and at
  // most 1924 long.
  return std::string(what) + std::to_string(n) + std::string(static_cast<std::size_t>(n % 53) * 37, 'v');
}

bool is_version(const json& value, const char* what) {
  if (!value.is_string()) return false;
  const std::string text = value;
  const std::string prefix(what);
  if (!text.starts_with(prefix)) return false;
  // atoi stops at the padding, so the number is read back and the whole text rebuilt from it. A
  // file cut down to "w5" fails, since version 5 needs 185 letters after the number.
  return text == version_text(what, std::atoi(text.c_str() + prefix.size()));
}

// Paths of the documents under one root. They have to agree with the environment given to the
// child and the host: "data" is XDG_DATA_HOME and "cfg" is TORVIN_CONFIG_DIR.
struct Documents {
  fs::path root;
  fs::path desk() const { return root / "data" / "Torvin Desk"; }
  fs::path cfg() const { return root / "cfg"; }
  fs::path workspace() const { return desk() / "workspace.json"; }
  fs::path store() const { return desk() / "desk-assistant-v1.json"; }
  fs::path key() const { return desk() / "credentials" / "assistant" / "p.key"; }
  fs::path settings() const { return cfg() / "settings.json"; }
};

std::string request(int id, const char* cmd, const json& args) {
  // One request per line: dump() without indentation escapes line breaks inside strings, so the
  // added one is the only separator.
  return json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
}

// Every file in the document folders, other than the documents themselves.
std::vector<fs::path> strays(const Documents& docs) {
  // The credentials folder is listed as an entry of the desk folder, so it has to count as known
  // too.
  const std::set<fs::path> known = {docs.workspace(), docs.store(), docs.key(), docs.settings(),
                                    docs.desk() / "credentials",
                                    docs.desk() / "credentials" / "assistant"};
  std::vector<fs::path> found;
  for (const fs::path& dir : {docs.desk(), docs.desk() / "credentials" / "assistant", docs.cfg()}) {
    // A kill before the first save can leave a folder uncreated, and directory_iterator would
    // throw on it.
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!known.contains(entry.path())) found.push_back(entry.path());
    }
  }
  return found;
}

TEST(Faults, KilledDuringSavesEveryDocumentStaysWhole) {
  TempDir dir;
  const Documents docs{dir.path()};
  fs::create_directories(docs.cfg());
  test::write_file(docs.settings(), R"({"keep": true, "permissions": {"defaultMode": "default"}})");
  // The mode is checked again after each kill, so a save that replaces the file must also carry
  // its permissions over.
  ASSERT_EQ(::chmod(docs.settings().c_str(), 0640), 0);

  // The fixed seed repeats the same series of delays, though where each kill lands still depends
  // on scheduling.
  std::mt19937 random(20261217);
  const int rounds = fault_rounds();
  // Runs on across rounds, so each round writes new versions; a document may still hold one from
  // an earlier round, which the checks accept.
  int next = 0;
  for (int round = 0; round < rounds; ++round) {
    ProcessSpec launch;
    launch.program = TORVIN_DESK_INVOKE_PATH;
    launch.extra_env = {{"HOME", dir.path().string()},
                        {"XDG_DATA_HOME", (dir / "data").string()},
                        {"TORVIN_CONFIG_DIR", docs.cfg().string()}};
    launch.stdin_mode = StdioMode::Pipe;
    // Replies are discarded, so the child cannot block on output that nobody reads.
    launch.stdout_mode = StdioMode::Null;
    auto child = spawn_process(launch);
    ASSERT_TRUE(child.has_value()) << child.error();
    UniqueFd in = child->take_stdin();
    std::string batch;
    // Each round queues 40 * 3 = 120 saves, spread over the workspace, the settings and the
    // profile with its key.
    for (int i = 0; i < 40; ++i, ++next) {
      batch += request(next, "set_workspace_cwd", {{"cwd", version_text("w", next)}});
      batch += request(next, "update_permissions", {{"mode", version_text("m", next)}});
      batch += request(next, "save_assistant_profile",
                       {{"profile", {{"id", "p"}, {"name", version_text("n", next)}, {"apiUrl", "u"},
                                     {"model", "m"}, {"apiKey", version_text("k", next)}}}});
    }
    std::string_view rest = batch;
    // A batch can exceed what the pipe holds, so write may block until the child reads, or take
    // only a part; the loop drops what went out and sends the rest.
    while (!rest.empty()) {
      const ssize_t n = ::write(in.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Waits from 0 to just under 60 ms, so that the kills fall at different points of the saves.
    // `in` is still open, so the child does not see the end of its input.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    // Reaps the child before any document is read, so nothing it was doing can still change the
    // files.
    child->wait();

    SCOPED_TRACE("round " + std::to_string(round));
    // An early kill may come before the first save of this document. The settings need no such
    // test, because they were written before the first round.
    if (fs::exists(docs.workspace())) {
      auto workspace = read_json(docs.workspace());
      ASSERT_TRUE(workspace.has_value()) << test::read_file(docs.workspace());
      EXPECT_TRUE(is_version((*workspace)["cwd"], "w")) << workspace->dump();
    }
    auto settings = read_json(docs.settings());
    ASSERT_TRUE(settings.has_value()) << test::read_file(docs.settings());
    EXPECT_EQ((*settings)["keep"], true);
    const json& mode = (*settings)["permissions"]["defaultMode"];
    // "default" is the mode written at the start and remains if no update has got through yet.
    EXPECT_TRUE(mode == "default" || is_version(mode, "m")) << mode.dump();
    struct stat st {};
    ASSERT_EQ(::stat(docs.settings().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (fs::exists(docs.store())) {
      auto store = read_json(docs.store());
      ASSERT_TRUE(store.has_value()) << test::read_file(docs.store());
      EXPECT_TRUE(is_version((*store)["profiles"][0]["name"], "n")) << store->dump();
    }
    // The key is checked apart from the store: a kill between the two may leave them at different
    // versions, and that passes here.
    if (fs::exists(docs.key())) {
      EXPECT_TRUE(is_version(test::read_file(docs.key()), "k"));
    }
    for (const auto& stray : strays(docs)) {
      // Only a writer killed between naming its file and the rename leaves one.
      const std::string name = stray.filename().string();
      EXPECT_TRUE(name.starts_with(".") && name.ends_with(".tmp")) << stray;
    }
  }

  // Left-over temporary files do not pile up: the next save of the same
  // document removes them at once, however recent they are.
  const auto left = strays(docs);
  test::InvokeHost host({{"HOME", dir.path().string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"TORVIN_CONFIG_DIR", docs.cfg().string()}});
  // These three calls save all four documents once, since the profile call covers both the store
  // and the key.
  EXPECT_EQ(host.call("set_workspace_cwd", {{"cwd", "/final"}})["ok"], true);
  EXPECT_EQ(host.call("update_permissions", {{"mode", "final"}})["ok"], true);
  EXPECT_EQ(host.call("save_assistant_profile",
                      {{"profile", {{"id", "p"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"},
                                    {"apiKey", "k"}}}})["ok"],
            true);
  EXPECT_EQ(strays(docs), std::vector<fs::path>{}) << left.size() << " were left before";
}

// A small file system of its own, filled to the last byte.
class FullDisk {
 public:
  // Mounting needs privileges, so a failure is only recorded and the test can skip itself. The
  // limit of 256k is room for 64 blocks of 4096 bytes.
  explicit FullDisk(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~FullDisk() {
    // Unmounts only what this object mounted. MNT_DETACH takes the file system out of the tree
    // even if a file on it is still open.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  void fill() {
    const int fd = ::open((where_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    // Whole blocks fill the disk quickly; single bytes then use up any remainder smaller than a
    // block.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST(Faults, AFullDiskFailsTheSaveAndKeepsTheOldDocument) {
  TempDir dir;
  // Declared after `dir`, so it is destroyed first and the mount is gone before the temporary
  // folder is cleaned up.
  FullDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN)";
  const fs::path doc = dir / "disk" / "settings.json";
  // Saved while there is still room, so the failing save has an old version to preserve.
  ASSERT_TRUE(write_json_atomic(doc, json{{"old", std::string(1000, 'o')}}).has_value());
  const std::string before = test::read_file(doc);
  disk.fill();

  auto failed = write_json_atomic(doc, json{{"new", std::string(64 * 1024, 'n')}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(doc), before);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "disk")) names.insert(entry.path().filename());
  // No temporary file may remain beside the document after the failed save.
  EXPECT_EQ(names, (std::set<std::string>{"filler", "settings.json"}));

  // Through the command, the same: a clear error, the old file intact.
  test::ScopedEnv config("TORVIN_CONFIG_DIR", (dir / "disk").string());
  test::InvokeHost host({{"TORVIN_CONFIG_DIR", (dir / "disk").string()}});
  // The 64 KiB mode makes the new settings far too large for the full disk, so the command meets
  // the same error as the direct save.
  const json reply = host.call("update_permissions", {{"mode", std::string(64 * 1024, 'x')}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "No space left on device (os error 28)");
  EXPECT_EQ(test::read_file(doc), before);
}

}  // namespace
}  // namespace desk
