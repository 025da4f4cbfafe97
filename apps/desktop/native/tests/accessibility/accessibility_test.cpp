// The display document (zoom, the screen-reader choice) and what the desktop
// says about a running screen reader, asked on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "accessibility/display_document.h"
#include "accessibility/screen_reader.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace desk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Zoom, StepsThroughTheLevelsAndStopsAtTheEnds) {
  struct Case {
    double from;
    ZoomStep step;
    double to;
  };
  const Case cases[] = {
      {1.0, ZoomStep::In, 1.1},    {1.25, ZoomStep::In, 1.5},    {1.5, ZoomStep::Out, 1.25},
      {1.0, ZoomStep::Out, 0.9},   {3.0, ZoomStep::In, 3.0},     {0.5, ZoomStep::Out, 0.5},
      {1.3, ZoomStep::In, 1.5},    {1.3, ZoomStep::Out, 1.25},   {2.2, ZoomStep::Reset, 1.0},
      {1.1000001, ZoomStep::In, 1.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(step_zoom(c.from, c.step), c.to) << c.from << " step " << static_cast<int>(c.step);
  }
}

// Through the headless host, as the page asks: with no session bus and GNOME's
// setting at its default, the mode is off until chosen; the choice and the
// zoom share one document and neither write loses the other.
TEST(ScreenReaderMode, OffWithoutADesktopAndRememberedOnceChosen) {
  test::TempDir dir;
  test::InvokeHost host({{"XDG_DATA_HOME", dir.path().string()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                         {"GSETTINGS_BACKEND", "memory"}});
  const auto document = dir.path() / "Torvin Desk" / "display.json";
  EXPECT_EQ(host.call("get_screen_reader_mode")["value"], false);
  EXPECT_EQ(host.call("set_screen_reader_mode", {{"enabled", "yes"}})["error"],
            "invalid argument `enabled` for command `set_screen_reader_mode`: expected a boolean, got a string");
  EXPECT_EQ(host.call("set_screen_reader_mode", {{"enabled", true}})["value"], nullptr);
  EXPECT_EQ(host.call("get_screen_reader_mode")["value"], true);
  EXPECT_EQ(json::parse(test::read_file(document)), (json{{"screen_reader", true}}));

  for (const std::string damaged : {"{\"screen_reader\": true", "[true]", "{\"screen_reader\": 1}"}) {
    test::write_file(document, damaged);
    EXPECT_EQ(host.call("get_screen_reader_mode")["value"], false) << damaged;
  }
  test::write_file(document, R"({"zoom": 1.5, "other": "kept"})");
  EXPECT_EQ(host.call("set_screen_reader_mode", {{"enabled", false}})["value"], nullptr);
  EXPECT_EQ(json::parse(test::read_file(document)),
            (json{{"zoom", 1.5}, {"other", "kept"}, {"screen_reader", false}}));
  EXPECT_EQ(host.finish().value, 0);
}

// A session bus that takes connections and never says a word: the desktop's
// answer is given up on, and the ordered commands queued behind the question
// (a write, then a read) are not held up by it.
TEST(ScreenReaderMode, ABusThatNeverAnswersHoldsUpNoCommand) {
  test::TempDir dir;
  const std::string socket_path = (dir.path() / "silent-bus").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);

  test::InvokeHost host({{"XDG_DATA_HOME", dir.path().string()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path},
                         {"GSETTINGS_BACKEND", "memory"}});
  for (int round = 0; round < 2; ++round) {
    std::map<int, json> replies;
    const int mode = host.send("get_screen_reader_mode");
    const int set = host.send("set_workspace_cwd", {{"cwd", dir.path().string()}});
    const int get = host.send("get_workspace_cwd");
    // Held, they would wait for as long as the bus keeps quiet.
    while (replies.size() < 3) {
      auto reply = host.next(5s);
      ASSERT_TRUE(reply.has_value()) << "round " << round << ": a command is held up";
      replies[(*reply)["id"].get<int>()] = *reply;
    }
    EXPECT_EQ(replies[mode]["value"], false);
    EXPECT_EQ(replies[set]["ok"], true);
    EXPECT_EQ(replies[get]["value"], dir.path().string());
  }
  EXPECT_EQ(host.finish().value, 0);
}

// The processes whose environment holds `entry`.
std::vector<std::pair<pid_t, std::string>> processes_with(const std::string& entry) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = ::opendir("/proc");
  while (const dirent* item = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(item->d_name);
    if (pid <= 0) continue;
    std::ifstream environ("/proc/" + std::string(item->d_name) + "/environ");
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (text.find(std::string(1, '\0') + entry + '\0') == std::string::npos && !text.starts_with(entry + '\0')) {
      continue;
    }
    std::ifstream comm("/proc/" + std::string(item->d_name) + "/comm");
    std::string name;
    std::getline(comm, name);
    found.emplace_back(pid, name);
  }
  if (proc) ::closedir(proc);
  return found;
}

// With an X display and no session bus, GIO would start one for the
// question (dbus-launch and its dbus-daemon), and it would outlive the desk.
TEST(ScreenReaderMode, NoSessionBusStartsNone) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display, as under ctest's";
  test::TempDir dir;
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // GNOME's setting through its real backend, which watches over the bus.
  test::ScopedEnv backend("GSETTINGS_BACKEND", std::nullopt);
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir.path().string();
  {
    test::InvokeHost host({{"XDG_DATA_HOME", dir.path().string()}, {"XDG_RUNTIME_DIR", dir.path().string()}});
    EXPECT_EQ(host.call("get_screen_reader_mode")["value"], false);
    EXPECT_EQ(host.finish().value, 0);
  }
  // A launcher started in the background has had time to show itself.
  std::this_thread::sleep_for(500ms);
  for (const auto& [pid, name] : processes_with(runtime)) {
    ADD_FAILURE() << "left running: " << name << " (" << pid << ")";
    ::kill(pid, SIGKILL);
  }
}

TEST(DisplayDocument, ZoomOutOfRangeOrDamagedReadsAsTheDefault) {
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  const auto document = dir.path() / "Torvin Desk" / "display.json";
  ASSERT_TRUE(save_zoom(1.75));
  EXPECT_DOUBLE_EQ(read_display_settings().zoom, 1.75);
  EXPECT_FALSE(read_display_settings().screen_reader.has_value());
  for (const std::string stored : {R"({"zoom": 40})", R"({"zoom": 0})", R"({"zoom": "1.5"})", "{", R"({"zoom": -1})"}) {
    test::write_file(document, stored);
    EXPECT_DOUBLE_EQ(read_display_settings().zoom, kDefaultZoom) << stored;
  }
}

// The zoom keys save from the GUI thread without waiting for the disk: a
// burst of keys is written as its last level, and the screen-reader choice
// saved meanwhile is kept beside it.
TEST(DisplayDocument, ZoomKeysAreSavedAsTheLastLevelOfTheBurst) {
  test::TempDir dir;
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  double level = kDefaultZoom;
  for (int key = 0; key < 40; ++key) {
    level = step_zoom(level, key % 3 == 2 ? ZoomStep::Out : ZoomStep::In);
    save_zoom_soon(level);
    if (key == 20) {
      ASSERT_TRUE(save_screen_reader_choice(true));
    }
  }
  finish_zoom_saves();
  EXPECT_DOUBLE_EQ(read_display_settings().zoom, level);
  EXPECT_EQ(read_display_settings().screen_reader, true);
}

// A private session bus (dbus-daemon) with, when asked, a stand-in for the
// accessibility bus's status object.
class PrivateBus {
 public:
  explicit PrivateBus(const test::TempDir& dir) {
    const std::string config = (dir.path() / "bus.conf").string();
    test::write_file(config,
                     "<busconfig><type>session</type><listen>unix:dir=" + dir.path().string() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>");
    int out[2];
    if (pipe(out) != 0) return;
    daemon_ = fork();
    if (daemon_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string config_arg = "--config-file=" + config;
      execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The daemon prints its address once it listens.
    char buffer[512];
    ssize_t got = 0;
    while (address_.find('\n') == std::string::npos && (got = read(out[0], buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
  }

  ~PrivateBus() {
    if (loop_) {
      g_main_loop_quit(loop_);
      server_.join();
      g_main_loop_unref(loop_);
    }
    if (service_) {
      g_dbus_connection_close_sync(service_, nullptr, nullptr);
      g_object_unref(service_);
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }

  // Serves org.a11y.Status with ScreenReaderEnabled = `enabled` under the name org.a11y.Bus.
  void serve_status(bool enabled) {
    enabled_ = enabled;
    GError* error = nullptr;
    service_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(service_, nullptr) << (error ? error->message : "");
    std::promise<void> ready;
    auto registered = ready.get_future();
    server_ = std::thread([this, &ready] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.a11y.Status'>"
          "<property name='ScreenReaderEnabled' type='b' access='readwrite'/>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          nullptr,
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
             gpointer self) -> GVariant* {
            return g_variant_new_boolean(static_cast<PrivateBus*>(self)->enabled_);
          },
          nullptr, {}};
      g_dbus_connection_register_object(service_, "/org/a11y/bus", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.a11y.Bus", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    registered.wait();
  }

 private:
  pid_t daemon_ = -1;
  std::string address_;
  GDBusConnection* service_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread server_;
  bool enabled_ = false;
};

TEST(DesktopScreenReader, TheAccessibilityBusDecides) {
  test::ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  {
    test::ScopedEnv nothing("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_FALSE(desktop_screen_reader_running()) << "no session bus";
  }
  for (const bool running : {true, false}) {
    test::TempDir dir;
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    EXPECT_FALSE(desktop_screen_reader_running()) << "a bus without the accessibility service";
    bus.serve_status(running);
    EXPECT_EQ(desktop_screen_reader_running(), running);
  }
}

}  // namespace
}  // namespace desk
