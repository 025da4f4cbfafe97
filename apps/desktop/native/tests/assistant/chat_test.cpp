// The chat request against a loopback chat-completions service.
#include <sstream>

#include <gtest/gtest.h>

#include "assistant/assistant_commands.h"
#include "assistant/chat.h"
#include "assistant/response_text.h"
#include "assistant_home.h"
#include "fake_chat_server.h"
#include "storage/json_document.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::AssistantHome;
using test::CannedResponse;
using test::completion_with;
using test::FakeChatServer;
using test::store_with;

// Spelled out a second time rather than taken from kAssistantPrompt, so a change to the shipped
// wording fails the first test until this copy follows.
const std::string kPrompt =
    "你是 Torvin Desk 配置助手。帮助用户配置 apiUrl/apiKey/model、理解权限与浏览器设置、"
    "浏览工作区文件。回答简洁，中文优先。不要泄露 API Key。";

// gtest builds a new fixture for each TEST_F, so the stored files and the recorded requests of one
// test do not reach another. Within one test both accumulate.
class AssistantChat : public ::testing::Test {
 protected:
  AssistantHome home;
  FakeChatServer server;

  // One active profile "p" talking to the fake server.
  void configure(const std::string& api_url, const std::optional<std::string>& key,
                 const std::string& model = "gpt-test") {
    // Can be called again in the same test to point the profile elsewhere. With no key given, a
    // key file written by an earlier call is left alone.
    json store = store_with({"p"}, api_url);
    store["profiles"][0]["model"] = model;
    home.write_store(store);
    if (key) home.write_key("p", *key);
  }

  CommandResult chat(const std::string& message, const std::string& mode = "chat") {
    return assistant_chat(message, mode);
  }

  // These two build a whole CommandResult, so one EXPECT_EQ checks both whether the call succeeded
  // and its exact text.
  static CommandResult error(std::string text) { return std::unexpected(std::move(text)); }
  static CommandResult reply(std::string text) { return ordered_json(std::move(text)); }
};

TEST_F(AssistantChat, SendsOneRequestWithTheExactBodyAndHeaders) {
  // size() counts UTF-8 bytes, not characters, so this pins the encoded length.
  ASSERT_EQ(kPrompt.size(), 185u);
  ASSERT_EQ(kAssistantPrompt, kPrompt);
  configure(server.base() + "/v1", "sk-1");
  server.respond(CannedResponse{200, completion_with("你好！")});

  EXPECT_EQ(chat("帮我\"看看\"\n/x"), reply("你好！"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-1");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as text, not as parsed JSON, so the order of the members counts: content before role,
  // and messages, model, temperature. Inside the raw literals \" and \n are the two-character JSON
  // escapes, while the slash goes out unescaped. The prompt can be pasted in as it is because it
  // holds nothing that JSON escapes.
  EXPECT_EQ(r.body, R"({"messages":[{"content":")" + kPrompt +
                        R"(","role":"system"},{"content":"帮我\"看看\"\n/x","role":"user"}],)"
                        R"("model":"gpt-test","temperature":0.2})");

  // The key goes out exactly as stored, trailing blank included.
  test::RawCapture raw;
  configure(raw.base(), "sk-1 ");
  EXPECT_EQ(chat("hi"), reply("ok"));
  // The line breaks on both sides are part of the match, so a trimmed blank would fail it.
  // RawCapture stores the bytes before it replies, so they are complete once chat() has returned.
  EXPECT_NE(raw.request().find("\r\nAuthorization: Bearer sk-1 \r\n"), std::string::npos)
      << raw.request();
  EXPECT_NE(raw.request().find("\r\nContent-Type: application/json\r\n"), std::string::npos);
}

TEST_F(AssistantChat, DerivesTheRequestPathFromTheBase) {
  // Trailing slashes go first, then "/v1" is added unless the rest already ends in exactly that:
  // "/v1///" becomes "/v1" and gets only "/chat/completions". The comparison minds case and the
  // whole segment, so "/api/V1" and "/api/v10/" both get a further "/v1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/v1/chat/completions"},
      {"/", "/v1/chat/completions"},
      {"/v1", "/v1/chat/completions"},
      {"/v1///", "/v1/chat/completions"},
      {"/api/V1", "/api/V1/v1/chat/completions"},
      {"/api/v10/", "/api/v10/v1/chat/completions"},
      {"/openai/v1/", "/openai/v1/chat/completions"},
  };
  for (const auto& [suffix, path] : cases) {
    SCOPED_TRACE(suffix);
    configure(server.base() + suffix, "k");
    // The server keeps the requests of the earlier rounds, so each round checks for one more than
    // before.
    const std::size_t before = server.requests().size();
    EXPECT_EQ(chat("hi"), reply("ok"));
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().path, path);
  }
  // The same rule on bare strings, with no server involved. "v1" lacks the leading slash and so
  // does not count as ending in "/v1"; "///" shrinks to nothing and leaves a path without a host.
  const std::vector<std::pair<std::string, std::string>> bare = {
      {"///", "/v1/chat/completions"},
      {"", "/v1/chat/completions"},
      {"v1", "v1/v1/chat/completions"},
      {"/v1", "/v1/chat/completions"},
      {"https://h/V1/", "https://h/V1/v1/chat/completions"},
  };
  for (const auto& [base, url] : bare) EXPECT_EQ(chat_completions_url(base), url) << base;

  // Only slashes leave no host: the HTTP client refuses, nothing is sent.
  configure("///", "k");
  const std::size_t before = server.requests().size();
  auto result = chat("hi");
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  // The "API " prefix belongs to errors built from an HTTP status, so its absence shows that no
  // response was read.
  EXPECT_FALSE(result.error().starts_with("API ")) << result.error();
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(AssistantChat, ReadsTheReplyOrTheFailure) {
  struct Case {
    const char* name;
    CannedResponse response;
    CommandResult expected;
  };
  // An empty string is a valid reply, while a null, non-string or absent content is reported as an
  // empty response. Other failures read "API <code> <reason>: <body>", with a placeholder for a
  // code without a known reason and the body decoded by its charset. Cases that name no content
  // type are sent as application/json, the default of CannedResponse.
  const std::vector<Case> cases = {
      {"empty content", {200, completion_with("")}, reply("")},
      {"null content", {200, R"({"choices":[{"message":{"content":null}}]})"}, error("空响应")},
      {"number content", {200, R"({"choices":[{"message":{"content":5}}]})"}, error("空响应")},
      {"no choices", {200, R"({"choices":[]})"}, error("空响应")},
      {"no message", {200, R"({"choices":[{}]})"}, error("空响应")},
      {"array top level", {200, R"([1])"}, error("空响应")},
      {"201 still succeeds", {201, completion_with("好")}, reply("好")},
      {"401 with a body", {401, R"({"error":{"message":"bad key"}})"},
       error(R"(API 401 Unauthorized: {"error":{"message":"bad key"}})")},
      {"500 oops", {500, "oops", "text/plain"}, error("API 500 Internal Server Error: oops")},
      {"unknown code", {599, "x", "text/plain"}, error("API 599 <unknown status code>: x")},
      {"empty error body", {429, "", "text/plain"}, error("API 429 Too Many Requests: ")},
      {"gbk error body",
       {503, "\xB7\xFE\xCE\xF1\xB7\xB1\xC3\xA6", "text/plain; charset=GBK"},
       error("API 503 Service Unavailable: 服务繁忙")},
      {"utf-8 error body with a stray byte", {400, "bad \xFF!", "text/plain"},
       error("API 400 Bad Request: bad \xEF\xBF\xBD!")},
  };
  // One configuration serves all the cases; only the canned response changes between them.
  configure(server.base(), "k");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.respond(c.response);
    EXPECT_EQ(chat("hi"), c.expected);
  }

  server.respond(CannedResponse{200, "<html>busy</html>", "text/html"});
  auto not_json = chat("hi");
  ASSERT_FALSE(not_json.has_value());
  // Only the prefix is compared, as the rest of the message depends on what the body held.
  EXPECT_TRUE(not_json.error().starts_with("响应不是有效的 JSON: ")) << not_json.error();
}

TEST(AssistantResponseText, DecodesByTheCharsetOrTheByteOrderMark) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // A byte order mark beats the charset, the charset name is matched without regard to case,
  // quotes or blanks, and a missing or unknown charset falls back to UTF-8. Undecodable input
  // becomes U+FFFD and does not fail the call. Bodies with zero bytes need the explicit length, or
  // the string would end at the first one: FF FE 68 00 69 00 is six bytes and gives "hi". In the
  // utf-16le case the unit D800 is half a surrogate pair, hence the replacement between "h" and
  // "i". The "A" has a literal of its own because it would otherwise be read as part of the hex
  // escape.
  const std::vector<Case> cases = {
      {"text/plain", "plain ü", "plain ü"},
      {"", "\xFF", "\xEF\xBF\xBD"},
      {"text/plain; charset=gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"text/plain;charset=\"GB2312\"", "\xD6\xD0\xCE\xC4", "中文"},
      {"text/plain; format=flowed; Charset = GBK ", "\xD6\xD0\xCE\xC4", "中文"},
      {"text/plain; charset=gbk", "ok \xD6", "ok \xEF\xBF\xBD"},  // cut inside a character
      {"text/plain; charset=iso-8859-1", "caf\xE9", "café"},
      {"text/plain; charset=no-such-charset", "caf\xC3\xA9", "café"},
      {"text/plain; charset=gbk", "\xEF\xBB\xBF中文", "中文"},   // the mark wins
      {"text/plain; charset=gbk", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      // A value past the last character: the converter writes it in the old
      // six-byte form, which is not UTF-8; each of its bytes is replaced.
      {"text/plain; charset=ucs-4", std::string("\x22\x63\x7B\x68\0\0\0A", 8),
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
      {"text/plain", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"text/plain; charset=utf-16le", std::string("h\0\x00\xD8i\0", 6), "h\xEF\xBF\xBDi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_response_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

TEST_F(AssistantChat, FailsBeforeSendingWithoutAProfileOrAKey) {
  struct Case {
    const char* name;
    json store;
    std::optional<std::string> key;
    std::string error;
  };
  json dangling = store_with({"p"}, server.base());
  // Differs from the stored "p" only in case, so this also shows that ids are compared exactly.
  dangling["active_profile_id"] = "P";
  // A null store means that no store file is written; that case gets as far as the key check, so a
  // default profile must have been found. The "///" address in the case without a key file shows
  // that the missing key is reported before the address is used. A key that is not UTF-8 counts as
  // missing.
  const std::vector<Case> cases = {
      {"default store", json(), std::nullopt, "缺少 API Key"},
      {"no profiles", store_with({}), "k", "未配置助手 Profile"},
      {"active id names no profile", dangling, "k", "未配置助手 Profile"},
      {"no key file", store_with({"p"}, "///"), std::nullopt, "缺少 API Key"},
      {"key not utf-8", store_with({"p"}, server.base()), "k\xFF", "缺少 API Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case, so that no store or key is left over from the one before.
    AssistantHome fresh;
    if (!c.store.is_null()) fresh.write_store(c.store);
    if (c.key) fresh.write_key("p", *c.key);
    EXPECT_EQ(chat("hi"), error(c.error));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AssistantChat, RefusesAKeyThatWouldBreakTheHeader) {
  // Each of these characters could end or split the header line. The NUL case passes its length,
  // nine characters plus the NUL, because the literal alone would be cut before it.
  for (const std::string& key :
       {std::string("sk-secret\n"), std::string("sk-secret\r"), std::string("sk-secret\0", 10),
        std::string("sk-secret\r\nX-Injected: 1")}) {
    // dump() escapes the control characters, which keeps the trace on one line.
    SCOPED_TRACE(json(key).dump());
    configure(server.base(), key);
    auto result = chat("hi");
    ASSERT_FALSE(result.has_value());
    // The message has to name the header at fault without quoting the key.
    EXPECT_NE(result.error().find("Authorization"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("sk-secret"), std::string::npos) << result.error();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AssistantChat, AgentModeAddsTheWorkspaceAndTheSettings) {
  configure(server.base(), "k");
  const fs::path workspace = home.root() / "ws";
  fs::create_directories(workspace / "src");
  test::write_file(workspace / "src" / "main.rs", "");
  // Present on disk but absent from the expected sample below: the listing leaves node_modules
  // out.
  fs::create_directories(workspace / "node_modules" / "a");
  ASSERT_TRUE(write_json_atomic(home.desk_dir() / "workspace.json",
                                json{{"cwd", workspace.string()}}).has_value());
  fs::create_directories(home.config_dir());
  test::write_file(home.config_dir() / "settings.json",
                   R"({"permissions":{"defaultMode":"trustedOps"}})");
  const std::string summary = "torvin 配置摘要:\n- 配置目录: " + home.config_dir().string() +
                              "\n- defaultMode: trustedOps\n- 浏览器默认: false\n"
                              "- settings.json: true";

  // Reads messages[0], the system message, of the latest request. The check inside is an EXPECT
  // because a gtest ASSERT returns void and would not compile in a lambda that returns a string.
  auto system_text_sent = [&](const std::string& mode) {
    EXPECT_EQ(chat("hi", mode), reply("ok"));
    return json::parse(server.requests().back().body)["messages"][0]["content"]
        .get<std::string>();
  };

  EXPECT_EQ(system_text_sent("agent"), kPrompt + "\n\n工作区: " + workspace.string() +
                                           "\n文件样本:\nsrc\nsrc/main.rs\n\n" + summary);
  // The mode is matched exactly; "Agent" is treated like plain chat and adds nothing to the
  // prompt.
  EXPECT_EQ(system_text_sent("Agent"), kPrompt);
  EXPECT_EQ(system_text_sent("chat"), kPrompt);

  fs::remove_all(workspace / "src");
  fs::remove_all(workspace / "node_modules");
  // With no entries three line breaks meet: one ends the label, and two separate the sample from
  // the summary.
  EXPECT_EQ(system_text_sent("agent"),
            kPrompt + "\n\n工作区: " + workspace.string() + "\n文件样本:\n\n\n" + summary);

  // A listing that fails leaves the entry part empty, the same way.
  fs::remove_all(workspace);
  EXPECT_EQ(system_text_sent("agent"),
            kPrompt + "\n\n工作区: " + workspace.string() + "\n文件样本:\n\n\n" + summary);
}

// A workspace the listing cannot hold whole: the request carries whole paths
// up to its bound and says that the sample was cut.
TEST_F(AssistantChat, AgentModeSendsABoundedSampleOfALargeWorkspace) {
  configure(server.base(), "k");
  const fs::path workspace = home.root() / "ws";
  const std::string long_name(200, 'x');
  // Each path is 204 or 205 bytes, such as "d0/" plus 200 letters plus one or two digits. The 300
  // files come to 61,470 bytes before line breaks, more than the sample may carry.
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 100; ++f) {
      test::write_file(workspace / ("d" + std::to_string(d)) / (long_name + std::to_string(f)), "");
    }
  }
  ASSERT_TRUE(write_json_atomic(home.desk_dir() / "workspace.json",
                                json{{"cwd", workspace.string()}}).has_value());
  ASSERT_EQ(chat("hi", "agent"), reply("ok"));
  const std::string system =
      json::parse(server.requests().back().body)["messages"][0]["content"].get<std::string>();
  const std::string head = "\n文件样本:\n";
  // The sample is what lies between its label and the blank line before the summary.
  const std::size_t start = system.find(head) + head.size();
  const std::size_t end = system.find("\n\ntorvin 配置摘要:");
  const std::string sample = system.substr(start, end - start);
  // The bound covers the paths alone; the cut notice comes on top of it.
  EXPECT_LE(sample.size(), kMaxContextListingBytes + std::string(kListingCutText).size());
  EXPECT_TRUE(sample.ends_with(std::string("\n") + std::string(kListingCutText))) << sample.substr(sample.size() - 300);
  // Every line but the last is a whole path of the workspace.
  std::istringstream lines(sample);
  std::string line;
  std::size_t paths = 0;
  while (std::getline(lines, line)) {
    if (line == kListingCutText) break;
    ++paths;
    EXPECT_TRUE(fs::exists(workspace / line)) << line;
  }
  // Without this an almost empty sample would pass the loop above. The count includes lines that
  // name directories.
  EXPECT_GT(paths, 100u);

  // A short listing that the walk cut also says so.
  EXPECT_EQ(workspace_block("/w", WorkspaceListing{{"a", "b"}, true}),
            "\n\n工作区: /w\n文件样本:\na\nb\n" + std::string(kListingCutText));
  EXPECT_EQ(workspace_block("/w", WorkspaceListing{{"a", "b"}, false}),
            "\n\n工作区: /w\n文件样本:\na\nb");
}

TEST_F(AssistantChat, StopsAtItsLimits) {
  const HttpLimits limits = chat_http_limits();
  EXPECT_EQ(limits.connect, std::chrono::seconds(15));
  EXPECT_EQ(limits.total, std::chrono::minutes(5));
  EXPECT_EQ(limits.max_body_bytes, 16u * 1024 * 1024);

  configure(server.base(), "k");
  // One byte over the limit. A body of blanks is not JSON either, so getting this error shows that
  // the size is checked before parsing.
  server.respond(CannedResponse{200, std::string(16 * 1024 * 1024 + 1, ' ')});
  EXPECT_EQ(chat("hi"), error("响应体超过 16 MiB 上限"));

  // Sleeps well past the 200 ms allowed below, so the client has to give up while the connection
  // is open and the reply is still pending.
  server.respond([](const test::RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return CannedResponse{200, completion_with("late")};
  });
  HttpLimits short_wait = limits;
  short_wait.total = std::chrono::milliseconds(200);
  // Called directly because assistant_chat() has no parameter for limits.
  auto late = run_assistant_chat("hi", "chat", short_wait);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
}

}  // namespace
}  // namespace desk
