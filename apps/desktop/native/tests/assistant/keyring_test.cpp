// The assistant's keys in the desktop's keyring: GNOME Keyring on a session
// bus of the test's own, unlocked with a test password, and the desk driven
// through torvin-desk-invoke as the page drives it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "assistant_home.h"
#include "build_config.h"
#include "fake_chat_server.h"
#include "platform/process.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AssistantHome;
using test::InvokeHost;

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// A session bus with nothing to start on demand: what is on it is what the
// test put there, and nothing of the machine's own services.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path config = dir / "bus.conf";
    test::write_file(config,
                     "<busconfig><type>session</type><listen>unix:dir=" + dir.string() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>");
    ProcessSpec daemon{.program = "dbus-daemon",
                     .args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"},
                     .stdin_mode = StdioMode::Null,
                     .stdout_mode = StdioMode::Pipe};
    auto child = spawn_process(daemon);
    if (!child) return;
    daemon_ = std::move(*child);
    // The daemon prints its address once it listens.
    const UniqueFd out = daemon_.take_stdout();
    char buffer[512];
    ssize_t got = 0;
    while (address_.find('\n') == std::string::npos &&
           (got = ::read(out.get(), buffer, sizeof buffer)) > 0) {
      address_.append(buffer, static_cast<std::size_t>(got));
    }
    if (const auto end = address_.find('\n'); end != std::string::npos) address_.resize(end);
  }
  ~PrivateBus() {
    if (daemon_.pid() > 0 && !daemon_.reaped()) {
      (void)daemon_.kill();
      daemon_.wait();
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }

  // A connection of the test's own to the bus.
  [[nodiscard]] GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  [[nodiscard]] bool has_owner(GDBusConnection* connection, const char* name) const {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

 private:
  Child daemon_;
  std::string address_;
};

// GNOME Keyring serving secrets on the bus, its "login" keyring (the default
// collection) made and unlocked with a test password.
class TestKeyring {
 public:
  TestKeyring(const PrivateBus& bus, const fs::path& home) : bus_(bus), home_(home) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    ProcessSpec daemon{.program = "gnome-keyring-daemon",
                     .args = {"--foreground", "--unlock", "--components=secrets"},
                     .extra_env = env(),
                     .stdin_mode = StdioMode::Pipe,
                     .stdout_mode = StdioMode::Null,
                     .stderr_mode = StdioMode::Null};
    auto child = spawn_process(daemon);
    if (!child) return;
    daemon_ = std::move(*child);
    {
      const UniqueFd in = daemon_.take_stdin();
      (void)!::write(in.get(), "pw", 2);
    }
    GDBusConnection* connection = bus.connect();
    for (int i = 0; i < 200 && connection && !ready_; ++i) {
      ready_ = bus.has_owner(connection, kSecretsName);
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
  ~TestKeyring() {
    if (daemon_.pid() > 0 && !daemon_.reaped()) {
      (void)daemon_.kill();
      daemon_.wait();
    }
  }

  [[nodiscard]] bool ready() const { return ready_; }

  // What a program started beside the desk sees: the bus and the home.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()}};
  }

  // secret-tool with its arguments, and what it printed; nullopt when it failed.
  [[nodiscard]] std::optional<std::string> secret_tool(std::vector<std::string> args) const {
    auto run = run_to_completion(
        ProcessSpec{.program = "secret-tool", .args = std::move(args), .extra_env = env()}, 20s);
    if (!run || !run->status.success()) return std::nullopt;
    return run->out;
  }
  // Locks the "login" keyring, as the session does when the screen locks.
  [[nodiscard]] bool lock_login() const {
    GDBusConnection* connection = bus_.connect();
    if (connection == nullptr) return false;
    const char* login[] = {"/org/freedesktop/secrets/collection/login"};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kSecretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(@ao)", g_variant_new_objv(login, 1)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return reply != nullptr;
  }
  // The key stored under the desk's attributes for the profile.
  [[nodiscard]] std::optional<std::string> lookup(const std::string& id) const {
    return secret_tool({"lookup", "application", build::kAppId, "profile", id});
  }

 private:
  const PrivateBus& bus_;
  fs::path home_;
  Child daemon_;
  bool ready_ = false;
};

json save_record(const std::string& id, const std::string& name, const std::string& api_url,
                 const std::optional<std::string>& key) {
  json profile = {{"id", id}, {"name", name}, {"apiUrl", api_url}, {"model", "m"}};
  if (key) profile["apiKey"] = *key;
  return {{"profile", profile}};
}

bool key_dir_is_empty(const AssistantHome& home) {
  std::error_code ignored;
  return !fs::exists(home.key_dir()) || fs::is_empty(home.key_dir(), ignored);
}

class AssistantKeyring : public ::testing::Test {
 protected:
  AssistantHome home;
  PrivateBus bus{home.root() / "bus"};
  TestKeyring keyring{bus, home.root()};
};

TEST_F(AssistantKeyring, SavedKeysLiveInTheKeyringApartAndTheChatSendsThem) {
  ASSERT_TRUE(keyring.ready());
  test::FakeChatServer server;
  server.respond(test::CannedResponse{200, test::completion_with("好")});
  InvokeHost host(keyring.env());

  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  const json saved_a = host.call("save_assistant_profile", save_record(a, "甲", server.base(), "sk-a-secret"));
  ASSERT_EQ(saved_a["value"]["keyStorage"], "keyring") << saved_a;
  EXPECT_EQ(saved_a["value"]["hasApiKey"], true);
  const json saved_b = host.call("save_assistant_profile", save_record(b, "乙", server.base(), "sk-b-secret"));
  ASSERT_EQ(saved_b["value"]["keyStorage"], "keyring") << saved_b;

  EXPECT_TRUE(key_dir_is_empty(home)) << "no key file is written";
  EXPECT_EQ(keyring.lookup(a), "sk-a-secret");
  EXPECT_EQ(keyring.lookup(b), "sk-b-secret");
  // The item carries the profile's name, as the keyring's manager shows it.
  const auto listed_items = keyring.secret_tool({"search", "--all", "application", build::kAppId, "profile", b});
  ASSERT_TRUE(listed_items.has_value());
  EXPECT_NE(listed_items->find("Torvin Desk 助手 Key：乙"), std::string::npos) << *listed_items;

  // A new key for one profile replaces its item and leaves the other's alone.
  ASSERT_EQ(host.call("save_assistant_profile", save_record(a, "甲", server.base(), "sk-a-new"))["ok"], true);
  EXPECT_EQ(keyring.lookup(a), "sk-a-new");
  EXPECT_EQ(keyring.lookup(b), "sk-b-secret");

  const json listed = host.call("get_assistant_profiles");
  ASSERT_EQ(listed["value"].size(), 2u) << listed;
  for (const auto& profile : listed["value"]) {
    EXPECT_EQ(profile["hasApiKey"], true) << profile;
    EXPECT_EQ(profile["keyStorage"], "keyring") << profile;
  }

  // The last save made "甲" active; the chat sends its key from the keyring.
  const json reply = host.call("assistant_chat", {{"message", "你好"}, {"mode", "chat"}});
  EXPECT_EQ(reply["value"], "好") << reply;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-a-new");

  EXPECT_EQ(test::read_file(home.store_file()).find("secret"), std::string::npos);
  EXPECT_TRUE(host.finish().success());
}

// A key file from before the keyring moves in on the next save without a
// key, or on the next chat: afterwards the keyring has it and the file is gone.
TEST_F(AssistantKeyring, AKeyFileFromBeforeMovesInOnTheNextSaveOrChat) {
  ASSERT_TRUE(keyring.ready());
  test::FakeChatServer server;
  server.respond(test::CannedResponse{200, test::completion_with("好")});

  enum class Trigger { Save, Chat };
  const std::string id = "33333333-3333-4333-8333-333333333333";
  for (const Trigger trigger : {Trigger::Save, Trigger::Chat}) {
    SCOPED_TRACE(trigger == Trigger::Save ? "save" : "chat");
    (void)keyring.secret_tool({"clear", "application", build::kAppId, "profile", id});
    home.write_store(test::store_with({id}, server.base()));
    home.write_key(id, "sk-from-a-file");
    InvokeHost host(keyring.env());

    const json before = host.call("get_assistant_profiles");
    EXPECT_EQ(before["value"][0]["keyStorage"], "file") << before;
    EXPECT_EQ(before["value"][0]["hasApiKey"], true);

    if (trigger == Trigger::Save) {
      const json saved = host.call("save_assistant_profile", save_record(id, "旧", server.base(), std::nullopt));
      EXPECT_EQ(saved["value"]["keyStorage"], "keyring") << saved;
      EXPECT_EQ(saved["value"]["hasApiKey"], true);
    } else {
      const json reply = host.call("assistant_chat", {{"message", "你好"}, {"mode", "chat"}});
      EXPECT_EQ(reply["value"], "好") << reply;
      EXPECT_EQ(server.requests().back().header("authorization"), "Bearer sk-from-a-file");
    }
    EXPECT_EQ(keyring.lookup(id), "sk-from-a-file");
    EXPECT_FALSE(fs::exists(home.key_file(id)));
    EXPECT_EQ(host.call("get_assistant_profiles")["value"][0]["keyStorage"], "keyring");
    EXPECT_TRUE(host.finish().success());
  }
}

// A keyring that cannot take the key (here: locked, and no prompt can be shown
// on this bus) keeps the key file, and the save says so.
TEST_F(AssistantKeyring, AKeyFileStaysWhenTheKeyringCannotTakeIt) {
  ASSERT_TRUE(keyring.ready());
  ASSERT_TRUE(keyring.lock_login());
  const std::string id = "44444444-4444-4444-8444-444444444444";
  home.write_store(test::store_with({id}));
  home.write_key(id, "sk-kept");
  InvokeHost host(keyring.env());

  const json saved = host.call("save_assistant_profile", save_record(id, "锁", "http://127.0.0.1:9", std::nullopt));
  ASSERT_EQ(saved["ok"], false) << saved;
  const std::string error = saved["error"];
  EXPECT_NE(error.find("仍保存在本机文件中"), std::string::npos) << error;
  EXPECT_EQ(error.find("sk-kept"), std::string::npos);
  EXPECT_EQ(test::read_file(home.key_file(id)), "sk-kept");
  const json listed = host.call("get_assistant_profiles");
  EXPECT_EQ(listed["value"][0]["name"], "锁") << "the profile itself is saved";
  EXPECT_EQ(listed["value"][0]["keyStorage"], "file");
  EXPECT_TRUE(host.finish().success());
}

// Owns the keyring's name on the bus and never answers a call.
class SilentSecrets {
 public:
  explicit SilentSecrets(const PrivateBus& bus) : connection_(bus.connect()) {
    if (connection_ == nullptr) return;
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kSecretsName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    owned_ = owned != nullptr && bus.has_owner(connection_, kSecretsName);
  }
  ~SilentSecrets() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  [[nodiscard]] bool owned() const { return owned_; }

 private:
  GDBusConnection* connection_;
  bool owned_ = false;
};

TEST(AssistantKeyringSilent, ASaveFailsWithinItsLimitAndTheHostKeepsAnswering) {
  AssistantHome home;
  PrivateBus bus(home.root() / "bus");
  SilentSecrets silent(bus);
  ASSERT_TRUE(silent.owned());
  InvokeHost host({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});

  const auto start = std::chrono::steady_clock::now();
  const int save = host.send("save_assistant_profile",
                             save_record("55555555-5555-4555-8555-555555555555", "静", "u", "sk-silent"));
  // The terminal's lane answers while the save waits for the keyring.
  const int other = host.send("write_torvin_terminal", {{"data", "x"}});
  auto first = host.next(30s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["id"], other) << *first;
  auto reply = host.next(30s);
  ASSERT_TRUE(reply.has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ((*reply)["id"], save);
  const std::string error = (*reply)["error"];
  EXPECT_EQ(error, "API Key 未保存：系统钥匙环在 5 秒内没有响应");
  EXPECT_LT(waited, 15s);
  EXPECT_TRUE(key_dir_is_empty(home));
  EXPECT_FALSE(fs::exists(home.store_file()));
  EXPECT_TRUE(host.finish().success());
}

// With no bus address and an X display, GIO would start a bus of its own
// through dbus-launch; the desk must not let it. A dbus-launch that only
// leaves a mark stands in on the PATH.
TEST(AssistantKeyringAbsent, NoBusMeansKeyFilesAndNoBusStarted) {
  AssistantHome home;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path mark = home.root() / "dbus-launch-ran";
  test::write_script(bin / "dbus-launch", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  const char* path = std::getenv("PATH");
  InvokeHost host({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"DISPLAY", ":97"}});

  const std::string id = "66666666-6666-4666-8666-666666666666";
  const json saved = host.call("save_assistant_profile", save_record(id, "文件", "u", "sk-file"));
  EXPECT_EQ(saved["value"]["keyStorage"], "file") << saved;
  EXPECT_EQ(test::read_file(home.key_file(id)), "sk-file");
  EXPECT_EQ(host.call("get_assistant_profiles")["value"][0]["keyStorage"], "file");
  EXPECT_TRUE(host.finish().success());
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace desk
