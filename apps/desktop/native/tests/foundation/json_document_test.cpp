/*
 * Checks how JSON documents are laid out, parsed, read and replaced on disk. Most tests prepare
 * files in a TempDir, call write_json_atomic() and then look at the raw bytes, the mode, the owner
 * or the directory listing, so they judge the effect on disk and not just the returned result.
 * read_json() says only whether there is a document, while read_json_document() and
 * read_regular_file() also give the kind of failure; both views are tested. The JsonText tests
 * work on the parser below them, with its depth bound and its choice of keeping numbers as
 * written.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/unique_fd.h"
#include "storage/json_document.h"
#include "support/test_support.h"

namespace desk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A value and the exact bytes expected on disk. The text is spelled out by hand instead of being
// built by the formatter, so that a change of layout cannot pass unnoticed.
struct LayoutCase {
  const char* name;
  json value;
  std::string text;
};

TEST(JsonDocument, WritesTheTwoSpaceLayout) {
  // The texts pin sorted keys, empty containers on one line, one array element per line, an
  // unescaped `/` and no newline at the end of the file. The escapes string is built with its
  // length, 12 bytes, which counts each escape in the literal as one.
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
  // Counted out: two braces, two newlines, two spaces of indent, 5 bytes for the quoted key, a
  // colon and a space, and 7 bytes for the quoted value make 20.
  EXPECT_EQ(format_document(json{{"cwd", "/work"}}).size(), 20u);
}

TEST(JsonDocument, ReadsForgivingly) {
  struct ReadCase {
    const char* name;
    std::string text;
    // std::nullopt means that there is no usable document, whereas json(nullptr) is a document
    // whose value is null. The two must stay distinct.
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
}

// A reader that needs to know why there is no document (missing, unreadable,
// not a file, too big, not JSON) learns it from the one read it made.
TEST(JsonDocument, AFailedReadSaysWhatKindOfFailureItWas) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dir.json");
  // A FIFO would block a plain read; it is refused before any read.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  write_file(dir / "doc.json", "{}");
  std::filesystem::create_symlink("doc.json", dir / "link.json");
  // Well-formed but 300 levels deep, so it has to fail with Limit and not with Parse.
  write_file(dir / "deep.json", std::string(300, '[') + std::string(300, ']'));
  write_file(dir / "bom.json", "\xEF\xBB\xBF{}");
  struct KindCase {
    const char* name;
    Result<json> read;
    ErrorKind kind;
    // The errno for failures of kind Os, and 0 for the kinds the reader decides on itself.
    int os_code;
  };
  // The reads run while this array is being filled, so every file they need has to be in place
  // before this point.
  const KindCase cases[] = {
      {"missing", read_json_document(dir / "missing.json"), ErrorKind::Os, ENOENT},
      {"a directory", read_json_document(dir / "dir.json"), ErrorKind::Os, EISDIR},
      {"a FIFO", read_json_document(dir / "fifo.json"), ErrorKind::NotAFile, 0},
      {"nested too deeply", read_json_document(dir / "deep.json"), ErrorKind::Limit, 0},
      {"a byte-order mark", read_json_document(dir / "bom.json"), ErrorKind::Parse, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read.has_value());
    EXPECT_EQ(c.read.error().kind(), c.kind);
    EXPECT_EQ(c.read.error().os_code(), c.os_code);
  }
  // The small-file reader's own refusals.
  auto linked = read_regular_file(dir / "link.json", LinkPolicy::Refuse);
  ASSERT_FALSE(linked.has_value());
  // ELOOP is also what open() reports when O_NOFOLLOW meets a link. The same link is readable
  // under LinkPolicy::Follow, so the refusal comes from the policy and not from a broken link.
  EXPECT_TRUE(linked.error().is_os(ELOOP)) << linked.error().text();
  EXPECT_EQ(read_regular_file(dir / "link.json", LinkPolicy::Follow), "{}");
  // The last argument is the size limit in bytes: the file holds 2 and only 1 is allowed.
  auto large = read_regular_file(dir / "doc.json", LinkPolicy::Follow, 1);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().kind(), ErrorKind::Limit);
}

TEST(JsonDocument, CreatesMissingDirectoriesAndIgnoresOldFixedTemporaryNames) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "workspace.json";
  write_file(dir / "a" / "b" / "workspace.tmp", "half a document");
  write_file(dir / "victim", "untouched");
  // A writer that used this fixed name for its temporary file would write through the link and
  // damage `victim`.
  std::filesystem::create_symlink(dir / "victim", dir / "a" / "b" / "workspace.json.tmp");
  ASSERT_TRUE(write_json_atomic(path, json{{"cwd", "/x"}}).has_value());
  EXPECT_EQ(read_json(path), (json{{"cwd", "/x"}}));
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
  // Nothing of this write is left beside the document.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "a" / "b")) {
    names.insert(entry.path().filename().string());
  }
  // The two older files are still there and nothing else has been added, so the write neither
  // reused nor removed names it did not make.
  EXPECT_EQ(names, (std::set<std::string>{"workspace.json", "workspace.tmp", "workspace.json.tmp"}));
}

// A writer killed between naming its file and the rename leaves it behind,
// however recently: the next write of that document removes it at once, but
// never the file of a writer still in flight (it holds its file locked), a
// temporary of another document or a link by such a name.
TEST(JsonDocument, TheNextWriteRemovesTemporariesNoWriterHolds) {
  TempDir dir;
  const auto path = dir / "cfg" / "settings.json";
  write_file(path, "{}");
  // All four names follow one pattern: a dot, the document's name, twelve hex digits and `.tmp`.
  // They differ in what must spare them: a held lock, another document's name, or being a link.
  // Only this one has none of these.
  const auto left = dir / "cfg" / ".settings.json.0123456789ab.tmp";
  const auto in_flight = dir / "cfg" / ".settings.json.a1b2c3d4e5f6.tmp";
  const auto other = dir / "cfg" / ".workspace.json.0123456789ab.tmp";
  const auto link = dir / "cfg" / ".settings.json.ffffffffffff.tmp";
  for (const auto& file : {left, in_flight, other}) write_file(file, "{\"half\":");
  write_file(dir / "victim", "untouched");
  std::filesystem::create_symlink(dir / "victim", link);
  // An flock() lock belongs to the open file description, so it conflicts with another open of the
  // same file even inside one process. That lets the test play the second writer, provided this
  // descriptor stays open until after the write.
  const UniqueFd writer(::open(in_flight.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  ASSERT_TRUE(write_json_atomic(path, json{{"a", 1}}).has_value());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(in_flight));
  EXPECT_TRUE(std::filesystem::exists(other));
  // is_symlink() looks at the link itself, whereas exists() would follow it and report on
  // `victim`.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(dir / "victim"), "untouched");
}

// Follows links, so for a linked document it gives the target's mode. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Dotfiles kept in a managed folder and linked into place stay links: the
// edit lands in the target, which keeps its mode.
TEST(JsonDocument, EditsSymlinkTargetsInPlaceAndKeepsModes) {
  struct Case {
    const char* name;
    // `ABS` and `CHAIN` are markers handled below; other strings are used as the link's text as
    // they stand.
    const char* link;  // nullptr: the document is a plain file
    bool target_exists;
    mode_t mode;
  };
  // The modes vary so that a writer giving its new file one fixed mode could not pass every row.
  // The dangling link has no target to take a mode from, so its 0 is never used.
  const std::vector<Case> cases = {
      {"plain file, private", nullptr, true, 0600},
      {"plain file, group-readable", nullptr, true, 0640},
      {"absolute link", "ABS", true, 0640},
      {"relative link", "../managed/settings.json", true, 0604},
      {"link to a link", "CHAIN", true, 0600},
      {"dangling link", "../managed/settings.json", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "cfg");
    std::filesystem::create_directories(dir / "managed");
    const auto doc = dir / "cfg" / "settings.json";
    const auto target = c.link ? dir / "managed" / "settings.json" : doc;
    if (c.target_exists) {
      write_file(target, "{\"old\": 1}");
      // chmod() sets exactly this mode, while a mode given at creation would be cut by the umask.
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    }
    if (c.link) {
      const std::string how = c.link;
      if (how == "ABS") {
        std::filesystem::create_symlink(target, doc);
      } else if (how == "CHAIN") {
        std::filesystem::create_symlink(target, dir / "managed" / "hop");
        // The chain runs from cfg/settings.json to managed/hop and on to managed/settings.json. A
        // relative link is resolved from the folder it lies in, here `cfg`, hence the `..`.
        std::filesystem::create_symlink("../managed/hop", doc);
      } else {
        std::filesystem::create_symlink(how, doc);
      }
    }
    ASSERT_TRUE(write_json_atomic(doc, json{{"new", 1}}).has_value());
    EXPECT_EQ(std::filesystem::is_symlink(doc), c.link != nullptr);
    // For the dangling link this also shows that the write created the missing target instead of
    // putting a file in the link's place.
    EXPECT_EQ(read_file(target), "{\n  \"new\": 1\n}");
    if (c.target_exists) {
      EXPECT_EQ(mode_of(target), c.mode);
    }
  }
}

TEST(JsonDocument, KeepsTheOwnerWhereTheProcessMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  TempDir dir;
  const auto doc = dir / "settings.json";
  write_file(doc, "{}");
  // The owner and the group get different numbers, so mixing up the two would show.
  ASSERT_EQ(::chown(doc.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(write_json_atomic(doc, json{{"new", 1}}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST(JsonDocument, ALinkLoopIsAnErrorAndWritesNothing) {
  TempDir dir;
  std::filesystem::create_symlink("b.json", dir / "a.json");
  std::filesystem::create_symlink("a.json", dir / "b.json");
  auto result = write_json_atomic(dir / "a.json", json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_os(ELOOP));
  EXPECT_NE(result.error().text().find("(os error 40)"), std::string::npos) << result.error().text();
  // The link is still a link, so the failed write did not rename a new file over it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "a.json"));
}

// Two processes saving the same document over and over: a reader only ever
// sees one whole version, and nothing is left beside the document.
TEST(JsonDocument, ConcurrentWritersNeverMix) {
  TempDir dir;
  const auto doc = dir / "doc.json";
  constexpr int kRounds = 300;
  // The pad runs from 0 bytes to 4800 (96 times 50) and starts again at n = 97.
  auto version = [](const char* writer, int n) {
    // Lengths differ from round to round, so a write through another
    // writer's file shows as a damaged or mixed document.
    return json{{"writer", writer}, {"n", n}, {"pad", std::string(static_cast<std::size_t>(n % 97) * 50, 'x')}};
  };
  // Rebuilds the whole document from the writer and number it claims and compares all of it. A
  // mixture that still parses as JSON would therefore be caught.
  auto is_written_version = [&](const json& value) {
    if (!value.is_object() || !value.contains("writer") || !value.contains("n")) return false;
    const std::string writer = value["writer"];
    return value == version(writer == "child" ? "child" : "parent", value["n"].get<int>());
  };
  // Written before the fork, so a read never finds the document missing and every failed read
  // counts as an error.
  ASSERT_TRUE(write_json_atomic(doc, version("parent", 0)).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit(), which skips destructors. Otherwise its copy of `dir` would
  // clean up the folder while the parent is still using it, and the child would go on to run the
  // remaining tests.
  if (child == 0) {
    int failures = 0;
    for (int n = 0; n < kRounds; ++n) failures += write_json_atomic(doc, version("child", n)) ? 0 : 1;
    ::_exit(failures == 0 ? 0 : 1);
  }
  int bad_reads = 0;
  int failed_writes = 0;
  for (int n = 0; n < kRounds; ++n) {
    if (!write_json_atomic(doc, version("parent", n))) ++failed_writes;
    // The child may have replaced the document since the parent's own write, so either writer's
    // version is accepted as long as it is whole.
    auto seen = read_json(doc);
    if (!seen || !is_written_version(*seen)) ++bad_reads;
  }
  int status = 0;
  // Waiting comes before the last checks: a child still at work could have a temporary file in the
  // folder and spoil the count.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  auto last = read_json(doc);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(is_written_version(*last)) << last->dump();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// Read with numbers as written, a document comes back in the desk's layout
// with each number's own text, whatever range it has; the value reader
// refuses a number past a double's range. A repeated key keeps its last
// value either way (found by fuzzing: an overflowing number then the key again).
TEST(JsonText, NumbersAsWrittenKeepTheirText) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    bool as_values;       // whether the value reader takes it
  };
  // 1E400 is beyond a double, so the value reader refuses the first row even though a later `a`
  // replaces that number. 1e-400 and the thirty-digit integer are accepted, since neither is too
  // large. A leading zero and a missing bracket are syntax errors in both modes, and digits inside
  // a string stay plain text.
  const std::vector<Case> cases = {
      {R"({"a": 1E400, "a": 0E400})", "{\n  \"a\": 0E400\n}", false},
      {R"([-0, 1.50, 1e-400, 123456789012345678901234567890])",
       "[\n  -0,\n  1.50,\n  1e-400,\n  123456789012345678901234567890\n]", true},
      {R"({"s": "1E400 \"2\"", "n": -1E+400})", "{\n  \"n\": -1E+400,\n  \"s\": \"1E400 \\\"2\\\"\"\n}", false},
      {"[01E400]", nullptr, false},
      {"[1E400", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto kept = parse_document_text(c.text, Numbers::AsWritten);
    if (c.written == nullptr) {
      EXPECT_FALSE(kept.has_value()) << c.text;
    } else {
      ASSERT_TRUE(kept.has_value()) << c.text << ": " << kept.error().text();
      EXPECT_EQ(format_document(*kept), c.written) << c.text;
    }
    // Without a second argument the parser reads numbers as values, so this is the same text going
    // through the other mode.
    EXPECT_EQ(parse_document_text(c.text).has_value(), c.as_values) << c.text;
  }
}

TEST(JsonText, NestingIsBounded) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += "}";
    return text;
  };
  // The limit itself is accepted and one level more is refused, for arrays as for objects. In the
  // string case the escaped quote does not end the string, so the bracket after it must not count
  // either.
  const std::vector<Case> cases = {
      {"arrays at the limit", arrays(kMaxJsonDepth), true},
      {"arrays past the limit", arrays(kMaxJsonDepth + 1), false},
      {"objects at the limit", objects(kMaxJsonDepth), true},
      {"objects far past the limit", objects(10'000), false},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"[\"]", true},
      {"a syntax error", "[1,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    TempDir dir;
    // The same text goes through a file as well, to show that reading from disk keeps the same
    // bound as parsing from memory.
    write_file(dir / "doc.json", c.text);
    EXPECT_EQ(read_json(dir / "doc.json").has_value(), c.accepted);
  }
  EXPECT_EQ(parse_json_text(arrays(300)).error().kind(), ErrorKind::Limit);
  EXPECT_EQ(parse_json_text(arrays(300)).error().text(), "JSON 嵌套超过 256 层，已拒绝");
}

// Indentation grows with depth: a value that would lay out as more than the
// documents' limit is refused, and the old document stays.
TEST(JsonDocument, RefusesADocumentWhoseLayoutWouldExplode) {
  json deep = json::array();
  deep.get_ref<json::array_t&>().assign(200'000, json(0));
  // The value ends up 201 arrays deep, below the limit of 256, so depth is not what stops it. Each
  // of the 200,000 zeros sits behind 402 spaces; with newline, digit and comma that is about 405
  // bytes each, or 81 million in all, against 67,108,864 for 64 MiB.
  for (int i = 0; i < 200; ++i) deep = json::array({std::move(deep)});
  TempDir dir;
  write_file(dir / "doc.json", "{}");
  auto refused = write_json_atomic(dir / "doc.json", deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Limit);
  EXPECT_NE(refused.error().text().find("64 MiB"), std::string::npos) << refused.error().text();
  EXPECT_EQ(read_file(dir / "doc.json"), "{}");
}

TEST(JsonDocument, ALinkToSomethingOtherThanAFileIsNotReplaced) {
  TempDir dir;
  std::filesystem::create_symlink("/dev/null", dir / "null.json");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink("folder", dir / "folder.json");
  for (const char* name : {"null.json", "folder.json"}) {
    SCOPED_TRACE(name);
    auto refused = write_json_atomic(dir / name, json::object());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::NotAFile);
    EXPECT_NE(refused.error().text().find("不是普通文件"), std::string::npos) << refused.error().text();
    EXPECT_TRUE(std::filesystem::is_symlink(dir / name));
  }
  // Looks at the device itself: a writer that renamed its file over the link's target would, if
  // run as root, have turned it into a plain file.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

TEST(JsonDocument, WriteFailureNamesTheOsError) {
  TempDir dir;
  write_file(dir / "file", "not a directory");
  // `file` is a regular file used as a folder, so the parent folder can neither be opened nor
  // created.
  auto result = write_json_atomic(dir / "file" / "doc.json", json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_os(ENOTDIR)) << result.error().text();
  EXPECT_EQ(result.error().text(), os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace desk
