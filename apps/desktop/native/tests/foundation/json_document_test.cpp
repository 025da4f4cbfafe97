#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage/json_document.h"
#include "support/test_support.h"

namespace desk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

struct LayoutCase {
  const char* name;
  json value;
  std::string text;
};

TEST(JsonDocument, WritesTheTwoSpaceLayout) {
  const std::vector<LayoutCase> cases = {
      {"one member", json{{"cwd", "/work"}}, "{\n  \"cwd\": \"/work\"\n}"},
      {"empty object", json::object(), "{}"},
      {"empty array", json::array(), "[]"},
      {"nested and sorted", json::parse(R"({"b":{"y":[1,2],"x":{}},"a":[]})"),
       "{\n  \"a\": [],\n  \"b\": {\n    \"x\": {},\n    \"y\": [\n      1,\n      2\n    ]\n  }\n}"},
      {"escapes", json{{"s", std::string("q\"b\\/\b\t\n\f\r\x01\x1f", 12)}},
       "{\n  \"s\": \"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\"\n}"},
      {"chinese as utf-8", json{{"k", "中文"}}, "{\n  \"k\": \"中文\"\n}"},
      {"scalars", json{{"f", false}, {"i", 42}, {"n", nullptr}, {"t", true}, {"x", 0.2}},
       "{\n  \"f\": false,\n  \"i\": 42,\n  \"n\": null,\n  \"t\": true,\n  \"x\": 0.2\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "doc.json";
    ASSERT_TRUE(write_json_atomic(path, c.value).has_value());
    EXPECT_EQ(read_file(path), c.text);
  }
  EXPECT_EQ(format_document(json{{"cwd", "/work"}}).size(), 20u);
}

TEST(JsonDocument, TemporaryNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/workspace.json", "/d/workspace.tmp"},
      {"/d/settings.json", "/d/settings.tmp"},
      {"/d/.torvin.json", "/d/.torvin.tmp"},
      {"/d/name", "/d/name.tmp"},
      {"/d/.torvin", "/d/.torvin.tmp"},
      {"doc.json", "doc.tmp"},
  };
  for (const auto& [doc, temp] : cases) EXPECT_EQ(temporary_path_for(doc), temp) << doc;
}

TEST(JsonDocument, ReadsForgivingly) {
  struct ReadCase {
    const char* name;
    std::string text;
    std::optional<json> expected;
  };
  const std::vector<ReadCase> cases = {
      {"object", R"({"b":1,"a":2})", json{{"a", 2}, {"b", 1}}},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"empty", "", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"trailing blank lines", "{\"a\":1}\n\n  \r\n", json{{"a", 1}}},
      {"null", "null", json(nullptr)},
      {"last duplicate wins", R"({"a":1,"a":2})", json{{"a", 2}}},
      {"not utf-8", "\"\xff\"", std::nullopt},
      {"syntax error", "{\"a\":", std::nullopt},
      {"trailing junk", "[1] x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "doc.json", c.text);
    EXPECT_EQ(read_json(dir / "doc.json"), c.expected);
  }
  TempDir dir;
  EXPECT_EQ(read_json(dir / "missing.json"), std::nullopt);
  // Neither a directory nor a FIFO (which would block a plain read) is a document.
  std::filesystem::create_directory(dir / "dir.json");
  EXPECT_EQ(read_json(dir / "dir.json"), std::nullopt);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_json(dir / "fifo.json"), std::nullopt);
}

TEST(JsonDocument, CreatesMissingDirectoriesAndOverwritesLeftovers) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "workspace.json";
  write_file(dir / "a" / "b" / "workspace.tmp", "half a document");
  ASSERT_TRUE(write_json_atomic(path, json{{"cwd", "/x"}}).has_value());
  EXPECT_EQ(read_json(path), (json{{"cwd", "/x"}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "workspace.tmp"));
}

TEST(JsonDocument, ReplacesASymlinkedDocumentAndIgnoresAPlantedTemporaryLink) {
  TempDir dir;
  write_file(dir / "target.json", "{\"keep\": true}");
  write_file(dir / "victim", "untouched");
  std::filesystem::create_symlink(dir / "target.json", dir / "settings.json");
  std::filesystem::create_symlink(dir / "victim", dir / "settings.tmp");

  ASSERT_TRUE(write_json_atomic(dir / "settings.json", json{{"new", 1}}).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings.json"));
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"new\": 1\n}");
  EXPECT_EQ(read_file(dir / "target.json"), "{\"keep\": true}");
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
}

TEST(JsonDocument, WriteFailureNamesTheOsError) {
  TempDir dir;
  write_file(dir / "file", "not a directory");
  auto result = write_json_atomic(dir / "file" / "doc.json", json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
}

}  // namespace
}  // namespace desk
