// The assistant's three commands through torvin-desk-invoke, as the page
// sends them.
#include <gtest/gtest.h>

#include "assistant_home.h"
#include "fake_chat_server.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AssistantHome;
using test::CannedResponse;
using test::completion_with;
using test::FakeChatServer;
using test::InvokeHost;

// Searched for as a substring in replies and files at the end, so it must not turn up there by
// chance.
constexpr const char* kKey = "sk-invoke-secret-7f3a";

TEST(AssistantInvoke, SavesListsAndChatsWithoutShowingTheKey) {
  AssistantHome home;
  FakeChatServer server;
  // Every request waits until three are in flight: the replies only come
  // back if the chats run side by side.
  server.respond([&server](const test::RecordedRequest& request) {
    // Gives up after 20 seconds, before the 30 that the test waits for a reply, so chats run one
    // after another show up as the wrong text "alone" and not as a missing reply.
    const bool together = server.wait_for_requests(3, std::chrono::seconds(20));
    const std::string message = json::parse(request.body)["messages"][1]["content"];
    return CannedResponse{200, completion_with(together ? "回复 " + message : "alone")};
  });

  InvokeHost host;
  std::vector<json> lines;
  // Keeps each reply for the search for the key at the end.
  auto call = [&](const std::string& cmd, const json& args) {
    json reply = host.call(cmd, args);
    lines.push_back(reply);
    return reply;
  };

  const json first = call("get_assistant_profiles", json::object());
  ASSERT_TRUE(first["ok"].get<bool>());
  // A fresh home already lists a profile; its id is reused so that the save updates that entry.
  const std::string id = first["value"][0]["id"];

  const json saved = call("save_assistant_profile",
                          {{"profile",
                            {{"id", id},
                             {"name", "Loopback"},
                             {"apiUrl", server.base() + "/v1/"},
                             {"model", "m"},
                             {"apiKey", kKey}}}});
  ASSERT_TRUE(saved["ok"].get<bool>()) << saved;
  // Compares the whole object, so a reply that also carried the key would fail here.
  EXPECT_EQ(saved["value"], json({{"id", id},
                                  {"name", "Loopback"},
                                  {"apiUrl", server.base() + "/v1/"},
                                  {"model", "m"},
                                  {"hasApiKey", true},
                                  {"keyStorage", "file"}}));
  const json listed = call("get_assistant_profiles", json::object());
  // Still a single entry: the save replaced the default profile and did not add one.
  EXPECT_EQ(listed["value"], json::array({saved["value"]}));

  std::map<int, std::string> sent;
  for (const std::string message : {"一", "二", "三"}) {
    // send() does not wait for the reply. The answers may come in any order, so they are matched
    // to their messages by id.
    sent[host.send("assistant_chat", {{"message", message}, {"mode", "chat"}})] = message;
  }
  for (int i = 0; i < 3; ++i) {
    auto reply = host.next(std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value());
    lines.push_back(*reply);
    ASSERT_TRUE(sent.contains((*reply)["id"].get<int>())) << *reply;
    EXPECT_EQ((*reply)["value"], "回复 " + sent[(*reply)["id"].get<int>()]) << *reply;
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
  }

  // The refused call carries the key as well, so its error reply is covered by the search below.
  const json refused = call("save_assistant_profile",
                            {{"profile", {{"id", ".."}, {"name", "n"}, {"apiUrl", "u"},
                                          {"model", "m"}, {"apiKey", kKey}}}});
  EXPECT_EQ(refused["error"], "无效的 Profile ID");
  // The host is ended first, so the files searched below are no longer changing.
  EXPECT_TRUE(host.finish().success());

  for (const auto& line : lines) EXPECT_EQ(line.dump().find(kKey), std::string::npos) << line;
  // Looks at each regular file under the home except the key file itself, so a copy left in the
  // store or in a temporary file would be found.
  for (const auto& entry : fs::recursive_directory_iterator(home.root())) {
    if (!entry.is_regular_file() || entry.path() == home.key_file(id)) continue;
    EXPECT_EQ(test::read_file(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
  // The file holds the key alone, without a line break at the end.
  EXPECT_EQ(test::read_file(home.key_file(id)), kKey);
}

}  // namespace
}  // namespace desk
