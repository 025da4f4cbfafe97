// The headless host, driven the way the page drives the desk.
#include <gtest/gtest.h>

#include <sstream>

#include "host/command_table.h"
#include "shell/request_lines.h"
#include "support/test_support.h"

namespace desk {
namespace {

using nlohmann::json;
using test::InvokeHost;

TEST(InvokeHost, AnswersEveryNameOfTheTable) {
  InvokeHost host;
  // The size is pinned so that adding or removing a command fails here, which makes its author
  // decide whether the new name can be called below or belongs in the skip list.
  ASSERT_EQ(command_table().size(), 37u);
  for (const auto& entry : command_table()) {
    if (entry.name == "run_torvin_update" || entry.name == "spawn_torvin_ghostty" ||
        entry.name == "spawn_torvin_terminal" || entry.name == "run_torvin_repair" ||
        entry.name == "install_torvin_cli" || entry.name == "prune_tasks") {
      continue;  // these act on the machine; their own suites cover them
    }
    // Commands start with an empty object. Several of those that would change something get a
    // value of the wrong type instead: the next test shows that a string for `enabled` and a null
    // `cwd` are answered with an argument error.
    json args = json::object();
    if (entry.name == "update_permissions") args = {{"mode", 5}};
    if (entry.name == "update_browser_enabled") args = {{"enabled", "true"}};
    if (entry.name == "write_torvin_terminal") args = {{"data", ""}};
    if (entry.name == "save_assistant_profile") args = {{"profile", 1}};
    if (entry.name == "assistant_chat") args = {{"message", 1}, {"mode", "chat"}};
    if (entry.name == "set_workspace_cwd") args = {{"cwd", nullptr}};
    const json reply = host.call(std::string(entry.name), args);
    // Only the shape of the reply is checked, since success may depend on the machine: either `ok`
    // is true, or `error` holds a string.
    EXPECT_TRUE(reply.contains("ok")) << entry.name;
    if (!reply["ok"].get<bool>()) {
      EXPECT_TRUE(reply["error"].is_string()) << entry.name;
    }
  }
}

TEST(InvokeHost, RejectsUnknownNamesAndUndecodableArguments) {
  InvokeHost host;
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // Names match exactly, so a capital letter or a trailing space makes them unknown. A null value
  // counts as a missing key. 4294967296 is one past the largest 32-bit unsigned number and is
  // refused rather than wrapped to 0.
  const std::vector<Case> cases = {
      {"Get_workspace_cwd", json::object(), "unknown command `Get_workspace_cwd`"},
      {"get_workspace_cwd ", json::object(), "unknown command `get_workspace_cwd `"},
      {"update_permissions", json::object(),
       "invalid argument `mode` for command `update_permissions`: missing required key `mode`"},
      {"update_browser_enabled", {{"enabled", "true"}},
       "invalid argument `enabled` for command `update_browser_enabled`: expected a boolean, got "
       "a string"},
      {"list_workspace_files", {{"depth", -1}},
       "invalid argument `depth` for command `list_workspace_files`: negative number, expected a "
       "whole number from 0 to 4294967295"},
      {"list_workspace_files", {{"depth", "2"}},
       "invalid argument `depth` for command `list_workspace_files`: expected a whole number from "
       "0 to 4294967295, got a string"},
      {"list_workspace_files", {{"depth", 4294967296ll}},
       "invalid argument `depth` for command `list_workspace_files`: number out of range, "
       "expected a whole number from 0 to 4294967295"},
      {"set_workspace_cwd", {{"cwd", nullptr}},
       "invalid argument `cwd` for command `set_workspace_cwd`: missing required key `cwd`"},
      {"assistant_chat", {{"message", "hi"}},
       "invalid argument `mode` for command `assistant_chat`: missing required key `mode`"},
      {"get_workspace_cwd", json::array(),
       "invalid arguments for command `get_workspace_cwd`: expected a JSON object"},
  };
  for (const auto& c : cases) {
    const json reply = host.call(c.cmd, c.args);
    EXPECT_EQ(reply["ok"], false) << c.cmd;
    EXPECT_EQ(reply["error"], c.error) << c.cmd << " " << c.args.dump();
  }
}

TEST(InvokeHost, ProtocolErrorsAndEndOfInput) {
  InvokeHost host;
  // In turn: not JSON, not an object, no `cmd`, and a `cmd` that is not a string. The reply's `id`
  // is null even where the line carried 3 or 4, so a sender cannot match these errors by id.
  for (const char* line : {"not json", "[1,2]", R"({"id": 3})", R"({"id": 4, "cmd": 7})"}) {
    host.send_line(line);
    auto reply = host.next();
    ASSERT_TRUE(reply.has_value()) << line;
    EXPECT_EQ((*reply)["id"], nullptr) << line;
    EXPECT_EQ((*reply)["ok"], false) << line;
    EXPECT_TRUE((*reply)["error"].is_string()) << line;
  }
  // A line nested far past the limit gets an error reply, in `id` or in
  // `args`, and the host goes on answering.
  const std::string deep(100'000, '[');
  // The brackets are balanced, so both lines are well-formed JSON and only their depth can be the
  // reason for refusal. The error has to name the limit, 256.
  for (const std::string& line :
       {R"({"cmd": "get_workspace_cwd", "id": )" + deep + std::string(100'000, ']') + "}",
        R"({"cmd": "get_workspace_cwd", "id": 5, "args": {"a": )" + deep + std::string(100'000, ']') + "}}"}) {
    host.send_line(line);
    auto reply = host.next();
    ASSERT_TRUE(reply.has_value()) << "the host ended";
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_NE((*reply)["error"].get<std::string>().find("256"), std::string::npos) << reply->dump();
  }
  // An ordinary call after the refusals shows that the same host process is still serving.
  EXPECT_EQ(host.call("get_workspace_cwd")["ok"], true);
  // Replies still outstanding at end of input are written before the exit.
  host.send("get_workspace_cwd");
  host.send("read_config_summary");
  auto status = host.finish();
  EXPECT_TRUE(status.success());
}

// Lines past the bound are read to their end and refused one by one; the
// lines around them are read as they are.
TEST(InvokeHost, RequestLinesAreBounded) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;  // "!" for a line refused as too long
  };
  // With a bound of 4, `abcd` just fits and `abcde` is refused. Empty input has no lines, while a
  // lone newline is one empty line. A last line without a newline still counts, whether it fits or
  // not, and a carriage return stays in the text because only the newline ends a line.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"abcd\nabcde\nxy", {"abcd", "!", "xy"}},
      {"abcdefghij\n\nabcdefghij", {"!", "", "!"}},
      {"a\r\n", {"a\r"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    // The small bound keeps the cases readable; it counts the bytes of a line without its newline.
    RequestLineReader reader(in, 4);
    std::vector<std::string> read;
    while (auto line = reader.next()) read.push_back(line->too_long ? "!" : line->text);
    EXPECT_EQ(read, c.lines) << c.input;
  }
  EXPECT_EQ(too_long_line_text(4), "请求行超过 4 字节，已拒绝");
}

}  // namespace
}  // namespace desk
