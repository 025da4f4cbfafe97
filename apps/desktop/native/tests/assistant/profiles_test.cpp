// Provider profiles, the store document and the key files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "assistant/assistant_commands.h"
#include "assistant/key_store.h"
#include "assistant/profile_store.h"
#include "assistant_home.h"
#include "build_config.h"

namespace desk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::AssistantHome;
using test::read_file;
using test::store_with;
using test::write_file;

// Used with regex_match, so the whole id must fit: lowercase hex only, version digit 4, and a
// variant digit of 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A failed listing is recorded as a test failure but does not stop the test; the caller then gets
// an empty array.
ordered_json profiles() {
  auto listed = get_assistant_profiles();
  EXPECT_TRUE(listed.has_value());
  return listed.value_or(ordered_json::array());
}

// The error text is streamed only when the expectation fails, so error() is never called on a
// result that holds a value. After a failure the caller gets a JSON null.
ordered_json save(const json& record) {
  auto saved = save_assistant_profile(record);
  EXPECT_TRUE(saved.has_value()) << saved.error();
  return saved.value_or(ordered_json());
}

// Keeps the list's order, so comparing the result checks the positions of the profiles as well as
// which ones exist.
std::vector<std::string> ids_of(const ordered_json& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p["id"].get<std::string>());
  return ids;
}

// The record is taken by value, so the caller's copy stays as it was. A member present in both
// takes its value from the second argument, and the others are added.
json merged(json record, const json& members) {
  record.update(members);
  return record;
}

// lstat reports on a link itself, not on its target. The mask drops the file type bits and keeps
// the permissions with setuid, setgid and sticky, so an unexpected special bit also fails a
// comparison with 0600 or 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it has to be put back when the scope ends, or later
// cases would create their files under the wrong mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each altered document differs from a valid one in one respect, which ties a fallback to the
// default store to that single change. One bad member discards the whole store, even the profiles
// that are intact.
TEST(AssistantStore, ReadsTheStoreOrTheDefault) {
  const json valid = store_with({"a", "b"});
  // A JSON pointer reaches nested members too: "/profiles/1/model" changes only the second
  // profile. Each call works on its own copy of the valid document.
  auto with = [&](const char* pointer, json value) {
    json doc = valid;
    doc[json::json_pointer(pointer)] = std::move(value);
    return doc.dump();
  };
  auto without = [&](const char* key) {
    json doc = valid;
    doc.erase(key);
    return doc.dump();
  };
  json no_flag = valid;
  no_flag["profiles"][1].erase("hasApiKey");
  json extra = valid;
  extra["comment"] = "kept apart";
  extra["profiles"][0]["colour"] = "blue";

  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    // An empty list is not the same as nullopt: a valid store without profiles lists nothing and
    // does not fall back to the default.
    std::optional<std::vector<std::string>> ids;  // nullopt: the default store
  };
  // The version must be an integer from 0 to 255, so 255 loads while 256, -1 and 1.0 do not. A
  // repeated known member rejects the store, a repeated unknown one does not. Those documents are
  // written as raw text because a json object cannot hold the same key twice.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"valid", valid.dump(), Ids{"a", "b"}},
      {"version 0", with("/version", 0), Ids{"a", "b"}},
      {"version 255", with("/version", 255), Ids{"a", "b"}},
      {"version 256", with("/version", 256), std::nullopt},
      {"version -1", with("/version", -1), std::nullopt},
      {"version 1.0", with("/version", 1.0), std::nullopt},
      {"version as text", with("/version", "1"), std::nullopt},
      {"active id null", with("/active_profile_id", nullptr), std::nullopt},
      {"active id names no profile", with("/active_profile_id", "zzz"), Ids{"a", "b"}},
      {"profiles not an array", with("/profiles", json::object()), std::nullopt},
      {"no profiles", with("/profiles", json::array()), Ids{}},
      {"a profile lacks hasApiKey", no_flag.dump(), std::nullopt},
      {"hasApiKey as text", with("/profiles/0/hasApiKey", "true"), std::nullopt},
      {"model as number", with("/profiles/1/model", 4), std::nullopt},
      {"no version", without("version"), std::nullopt},
      {"no active id", without("active_profile_id"), std::nullopt},
      {"no profiles member", without("profiles"), std::nullopt},
      {"version twice",
       R"({"version":1,"active_profile_id":"a","profiles":[],"version":1})",
       std::nullopt},
      {"profiles twice",
       R"({"version":1,"active_profile_id":"a","profiles":[],"profiles":[]})", std::nullopt},
      {"unknown member twice",
       R"({"version":1,"active_profile_id":"","profiles":[],"x":1,"x":2})", Ids{}},
      {"unknown members ignored", extra.dump(), Ids{"a", "b"}},
      {"top level array", "[]", std::nullopt},
      {"not json", "{\"version\":", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantHome home;
    // Without text the directory is not created either, so the "no file" case also covers a home
    // where nothing has been set up.
    if (c.text) {
      fs::create_directories(home.desk_dir());
      write_file(home.store_file(), *c.text);
    }
    const ordered_json list = profiles();
    const AssistantStore store = load_assistant_store();
    if (c.ids) {
      EXPECT_EQ(ids_of(list), *c.ids);
      continue;
    }
    // Stops the test here when the size is wrong, because the lines below index the first element.
    ASSERT_EQ(list.size(), 1u);
    // Every load builds the default afresh, with a new id.
    const ordered_json expected = {{"id", list[0]["id"]},
                                   {"name", "Default"},
                                   {"apiUrl", build::kChatBase},
                                   {"model", "gpt-4o-mini"},
                                   {"hasApiKey", false},
                                   {"keyStorage", "file"}};
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(list[0].dump(), expected.dump());
    EXPECT_TRUE(std::regex_match(list[0]["id"].get<std::string>(), kUuidV4));
    EXPECT_EQ(store.version, 1);
    ASSERT_EQ(store.profiles.size(), 1u);
    EXPECT_EQ(store.profiles[0].id, store.active_profile_id);
    EXPECT_NE(store.profiles[0].id, list[0]["id"]);
    // This can fail only in the "no file" case; in the others the file was put there by the test.
    EXPECT_FALSE(fs::exists(home.store_file()) && !c.text) << "a read wrote the store";
  }
}

// insert() reports false in its second member for an id already in the set, so a single repeat
// among the 200 fails.
TEST(AssistantStore, ProfileIdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_profile_id();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// The listed flag comes from the key directory, not from the stored member: "a" has no file and
// gives false, "b" has one and gives true, and "c.key" is a directory and gives false.
TEST(AssistantProfiles, ListingReportsKeyFilesAsTheyAreNow) {
  AssistantHome home;
  json store = store_with({"a", "b", "c"});
  store["profiles"][0]["hasApiKey"] = true;  // stale: the file was deleted by hand
  home.write_store(store);
  home.write_key("b", "sk-b");
  fs::create_directories(home.key_dir() / "c.key");  // not a key file

  const ordered_json list = profiles();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"a","name":"name a","apiUrl":"http://127.0.0.1:9","model":"model a","hasApiKey":false,"keyStorage":"file"})");
  EXPECT_TRUE(list[1]["hasApiKey"].get<bool>());
  EXPECT_FALSE(list[2]["hasApiKey"].get<bool>());
  // The comparison is byte for byte, so the stale flag of "a" must still be in the file: listing
  // corrects what it returns, not what is stored.
  EXPECT_EQ(read_file(home.store_file()), store.dump(2)) << "listing must not write";
}

TEST(AssistantProfiles, SaveReplacesInPlaceOrAppendsAndActivates) {
  AssistantHome home;
  home.write_store(store_with({"a", "b", "c"}));

  // Strings are kept exactly as given: the spaces around the name and URL are not trimmed, and an
  // empty model is accepted.
  const ordered_json replaced =
      save({{"id", "b"}, {"name", " B "}, {"apiUrl", " x "}, {"model", ""}});
  EXPECT_EQ(replaced.dump(),
            R"({"id":"b","name":" B ","apiUrl":" x ","model":"","hasApiKey":false,"keyStorage":"file"})");
  // The replaced profile stays in the middle; moving it to the end would reorder the list.
  EXPECT_EQ(ids_of(profiles()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(load_assistant_store().active_profile_id, "b");

  // A null id asks for a new profile, which gets a generated id, goes to the end of the list and
  // becomes the active one.
  const ordered_json added = save({{"id", nullptr}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}});
  const std::string new_id = added["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(new_id, kUuidV4));
  EXPECT_EQ(ids_of(profiles()), (std::vector<std::string>{"a", "b", "c", new_id}));
  EXPECT_EQ(load_assistant_store().active_profile_id, new_id);

  // Ids compare exactly: "B" is another profile.
  save({{"id", "B"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}});
  // Three original profiles, the generated one and "B" make five. If ids were matched without
  // regard to case, "b" would be replaced and the count would stay at four.
  EXPECT_EQ(profiles().size(), 5u);
}

TEST(AssistantProfiles, FirstSaveOnAFreshInstallationIsTheOnlyProfile) {
  AssistantHome home;
  // The page saves under the id it was shown, which no store holds yet.
  const std::string shown = profiles()[0]["id"].get<std::string>();
  save({{"id", shown}, {"name", "Mine"}, {"apiUrl", "https://h/v1"}, {"model", "m"},
        {"apiKey", "sk-first"}});

  // The default profile that was shown must not be stored as well, so one entry remains and it
  // carries the saved name.
  const ordered_json list = profiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Mine");
  // Pins the file format: members sorted by name, two-space indent and no final line feed.
  // keyStorage appears in listings but is not stored, and hasApiKey is true because the same save
  // wrote a key.
  EXPECT_EQ(read_file(home.store_file()),
            "{\n  \"active_profile_id\": \"" + shown +
                "\",\n  \"profiles\": [\n    {\n      \"apiUrl\": \"https://h/v1\",\n"
                "      \"hasApiKey\": true,\n      \"id\": \"" + shown +
                "\",\n      \"model\": \"m\",\n      \"name\": \"Mine\"\n    }\n  ],\n"
                "  \"version\": 1\n}");
}

TEST(AssistantProfiles, DamagedStoreIsKeptBesideTheNewOne) {
  // Damaged covers more than broken syntax: the second text is valid JSON with a version out of
  // range, and the third repeats a known member.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{\"profiles\": [ {\"id\": \"lost\""},
      {"version 256", merged(store_with({"lost"}), {{"version", 256}}).dump()},
      {"duplicate member", R"({"version":1,"active_profile_id":"x","profiles":[],"version":2})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    AssistantHome home;
    fs::create_directories(home.desk_dir());
    write_file(home.store_file(), text);

    save({{"id", "new"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}});

    // Nothing is recovered from the damaged text: the new store holds only the profile just saved.
    EXPECT_EQ(ids_of(profiles()), std::vector<std::string>{"new"});
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home.desk_dir())) {
      // The end of the name differs from copy to copy, so the directory is searched by prefix.
      if (entry.path().filename().string().starts_with("desk-assistant-v1.json.damaged-")) {
        kept.push_back(entry.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    // The copy has to match the old text byte for byte, as it is the only place where the lost
    // profiles can still be found.
    EXPECT_EQ(read_file(kept[0]), text);
  }
}

// A store that is a link to a device is not copied (a link to /dev/zero
// would fill the disk) and not replaced: the save fails with a clear text.
// A link to a real file is followed, and the file is kept as it was.
TEST(AssistantProfiles, OnlyARegularDamagedStoreIsCopied) {
  AssistantHome home;
  fs::create_directories(home.desk_dir());
  fs::create_symlink("/dev/zero", home.store_file());
  const auto refused = save_assistant_profile({{"id", "new"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}});
  ASSERT_FALSE(refused.has_value());
  // The message says that the store is not a regular file.
  EXPECT_NE(refused.error().find("不是普通文件"), std::string::npos) << refused.error();
  // The single entry is the link itself, so the refused save left no partial copy or temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.desk_dir()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(home.store_file()));

  // A link to nowhere is not a missing store: nothing is written through it.
  AssistantHome dangling;
  fs::create_directories(dangling.desk_dir());
  fs::create_symlink(dangling.root() / "nowhere.json", dangling.store_file());
  const auto failed = save_assistant_profile({{"id", "new"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dangling.root() / "nowhere.json"));

  AssistantHome linked;
  fs::create_directories(linked.desk_dir());
  write_file(linked.root() / "dotfiles-store.json", store_with({"a"}).dump());
  fs::create_symlink(linked.root() / "dotfiles-store.json", linked.store_file());
  save({{"id", "new"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}});
  // The link has to survive the save. Renaming a new file onto this path would replace the link
  // with a plain file and cut it off from its target.
  EXPECT_TRUE(fs::is_symlink(linked.store_file()));
  EXPECT_EQ(ids_of(profiles()), (std::vector<std::string>{"a", "new"}));
}

// Each form of "no key" is saved twice: first with no key file, where it must not create one, then
// after a real key, which it must not erase.
TEST(AssistantProfiles, AnAbsentOrEmptyKeyKeepsTheStoredOne) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"absent", json::object()},
      {"null", {{"apiKey", nullptr}}},
      {"empty", {{"apiKey", ""}}},
  };
  for (const auto& [name, key_member] : cases) {
    SCOPED_TRACE(name);
    AssistantHome home;
    json record = {{"id", "p"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}};
    // Without a key file there is still no key.
    EXPECT_FALSE(save(merged(record, key_member))["hasApiKey"].get<bool>());

    // The trailing space shows that the key is stored untrimmed; it is checked below both in the
    // file and through load_api_key.
    save(merged(record, {{"apiKey", "sk-kept "}}));
    const ordered_json saved = save(merged(record, key_member));
    EXPECT_TRUE(saved["hasApiKey"].get<bool>());
    EXPECT_EQ(read_file(home.key_file("p")), "sk-kept ");
    EXPECT_EQ(load_api_key("p"), "sk-kept ");
  }
}

TEST(AssistantKeys, FilesAreOwnerOnlyWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> dir_before;   // an existing key directory's mode
    std::optional<mode_t> file_before;  // an existing key file's mode
  };
  // The umasks pull in opposite directions. Under 000 a file created with 0666 stays open to
  // everyone, while 0277 also takes owner bits away: 0600 would become 0400 and 0700 would become
  // 0500. The expected modes therefore cannot depend on the creation mode alone. Existing wide
  // modes have to be narrowed as well.
  const std::vector<Case> cases = {
      {"fresh, umask 022", 022, {}, std::nullopt},
      {"fresh, umask 000", 000, {}, std::nullopt},
      {"fresh, umask 277", 0277, {}, std::nullopt},
      {"existing wide directory and file", 022, 0755, 0644},
      {"existing file for everyone", 000, 0777, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantHome home;
    // chmod sets the exact mode, whereas the mode of a newly created directory is cut by the
    // current umask.
    if (c.dir_before) {
      fs::create_directories(home.key_dir());
      ::chmod(home.key_dir().c_str(), *c.dir_before);
    }
    if (c.file_before) {
      // The old key is longer than the new one, so overwriting it in place without truncation
      // would leave its tail behind and fail the content check.
      write_file(home.key_file("p"), "old key that is much longer than the new one");
      ::chmod(home.key_file("p").c_str(), *c.file_before);
    }
    {
      // The mask covers only the save; the checks afterwards run under the test's own umask.
      ScopedUmask mask(c.umask);
      save({{"id", "p"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}, {"apiKey", "sk-new"}});
    }
    EXPECT_EQ(mode_of(home.key_dir()), 0700u);
    EXPECT_EQ(mode_of(home.key_file("p")), 0600u);
    EXPECT_EQ(read_file(home.key_file("p")), "sk-new");
    // Checked only when the save created this parent directory. In the other cases the test made
    // it, with whatever mode its umask gave.
    if (!c.dir_before) {
      EXPECT_EQ(mode_of(home.desk_dir() / "credentials"), 0700u);
    }
    // Nothing but the key file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.key_dir()), fs::directory_iterator()), 1);
  }
}

TEST(AssistantKeys, SymbolicLinksAreNeitherWrittenNorReadThrough) {
  AssistantHome home;
  const fs::path elsewhere = home.root() / "elsewhere";
  write_file(elsewhere, "not a key");
  fs::create_directories(home.key_dir());
  fs::create_symlink(elsewhere, home.key_file("p"));

  // The key file's path leads to a file outside the key directory, so following the link would
  // overwrite that file with the key.
  auto saved = save_assistant_profile(
      {{"id", "p"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}, {"apiKey", "sk-secret"}});
  ASSERT_FALSE(saved.has_value());
  // The message names the symbolic link as the reason, and must not repeat the key itself, since
  // errors are shown or logged.
  EXPECT_NE(saved.error().find("符号链接"), std::string::npos) << saved.error();
  EXPECT_EQ(saved.error().find("sk-secret"), std::string::npos);
  EXPECT_EQ(read_file(elsewhere), "not a key");
  // The key is written before the store. In the opposite order, a refused key would leave a stored
  // profile that claims to have one.
  EXPECT_FALSE(fs::exists(home.store_file())) << "a failed key write must not touch the store";

  // The target is readable and holds text, so the absent result shows that the link is not
  // followed for reading either.
  EXPECT_EQ(load_api_key("p"), std::nullopt);
  // The store is written directly because the failed save left none, and a listing needs the
  // profile to report its flag.
  home.write_store(store_with({"p"}));
  EXPECT_FALSE(profiles()[0]["hasApiKey"].get<bool>());

  // A linked key directory is refused the same way.
  AssistantHome other;
  fs::create_directories(other.desk_dir() / "credentials");
  fs::create_directory(other.root() / "keys-elsewhere");
  fs::create_directory_symlink(other.root() / "keys-elsewhere", other.key_dir());
  EXPECT_FALSE(save_assistant_profile(
                   {{"id", "p"}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}, {"apiKey", "k"}})
                   .has_value());
  EXPECT_TRUE(fs::is_empty(other.root() / "keys-elsewhere"));
}

// Two processes saving the same profile's key at once (two desks, or the
// desk and torvin-desk-invoke): a reader sees one whole key, never a
// truncated or mixed one, and no temporary file is left.
TEST(AssistantKeys, ConcurrentSavesNeverMix) {
  AssistantHome home;
  constexpr int kRounds = 300;
  // The text and length both follow from the writer and the number: key_for('b', 90) is "b90"
  // followed by 40 times "b", because 90 % 89 is 1. Lengths range up to about 3500 bytes, so a
  // truncated or mixed key cannot match.
  auto key_for = [](char who, int n) {
    return std::string(1, who) + std::to_string(n) + std::string(static_cast<std::size_t>(n % 89) * 40, who);
  };
  auto is_whole_key = [&](const std::string& key) {
    if (key.empty() || (key[0] != 'a' && key[0] != 'b')) return false;
    // atoi stops at the first padding letter, which yields the number, and the whole key is then
    // rebuilt from it and compared.
    const int n = std::atoi(key.c_str() + 1);
    return key == key_for(key[0], n);
  };
  // Saving once before the fork means that both processes start with the directory and a key file
  // in place.
  ASSERT_TRUE(assistant_keys().save("p", {}, key_for('a', 0)).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Test assertions made in the child would not reach the parent, so it counts its failures and
  // reports them through its exit status. _exit skips the test runner's cleanup, which belongs to
  // the parent.
  if (child == 0) {
    int failures = 0;
    for (int n = 0; n < kRounds; ++n) failures += assistant_keys().save("p", {}, key_for('b', n)) ? 0 : 1;
    ::_exit(failures == 0 ? 0 : 1);
  }
  int bad = 0;
  int failed = 0;
  for (int n = 0; n < kRounds; ++n) {
    if (!assistant_keys().save("p", {}, key_for('a', n))) ++failed;
    // The key read back may be the parent's own or one that the child saved in between; either is
    // fine if it is whole.
    auto key = load_api_key("p");
    if (!key || !is_whole_key(*key)) ++bad;
  }
  int status = 0;
  // The child must have ended before the directory is counted, or a temporary file it is still
  // using could be taken for a leftover.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.key_dir()), fs::directory_iterator()), 1);
}

TEST(AssistantKeys, LoadsTheKeyUnchanged) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no key file
    std::optional<std::string> key;
  };
  // An empty file gives an empty key, which differs from no key at all. Spaces and line feeds are
  // kept, while bytes that are not valid UTF-8, such as 0xFF, give no key.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", ""},
      {"trailing space", "sk-1 ", "sk-1 "},
      {"trailing line feed", "sk-1\n", "sk-1\n"},
      {"chinese", "密钥", "密钥"},
      {"not utf-8", "sk-\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssistantHome home;
    if (c.file) home.write_key("p", *c.file);
    EXPECT_EQ(load_api_key("p"), c.key);
  }
}

TEST(AssistantKeys, RefusesIdsThatAreNotOneFileName) {
  // The last id is built with an explicit length, since a plain C string would end at the zero
  // byte and test only "a".
  for (const std::string& id :
       {std::string("../x"), std::string("a/b"), std::string("."), std::string(".."),
        std::string("/"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    AssistantHome home;
    EXPECT_EQ(assistant_key_path(id), std::nullopt);
    auto saved = save_assistant_profile(
        {{"id", id}, {"name", "n"}, {"apiUrl", "u"}, {"model", "m"}, {"apiKey", "k"}});
    // Compares the whole result, so both the failure and its exact text, which says that the
    // profile ID is invalid, are fixed.
    EXPECT_EQ(saved, CommandResult(std::unexpected(std::string("无效的 Profile ID"))));
    EXPECT_FALSE(fs::exists(home.desk_dir())) << "nothing may be written";
  }
  AssistantHome home;
  // Only ids that cannot be a single file name are refused. "..." becomes "....key", an empty id
  // becomes ".key", and a backslash is an ordinary character in a POSIX file name.
  for (const std::string id : {"...", ".hidden", "a b", "", "A\\b"}) {
    EXPECT_EQ(assistant_key_path(id), home.key_dir() / (id + ".key")) << id;
  }
}

TEST(AssistantProfiles, RejectsMalformedSaveRecords) {
  AssistantHome home;
  // The base record has neither id nor apiKey, as both may be left out; the other three members
  // are required.
  const json good = {{"name", "n"}, {"apiUrl", "u"}, {"model", "m"}};
  auto with = [&](const char* key, json value) {
    json record = good;
    record[key] = std::move(value);
    return record;
  };
  auto without = [&](const char* key) {
    json record = good;
    record.erase(key);
    return record;
  };
  // The cases continue inside the quoted argument name, so the first expected text begins "invalid
  // argument `profile.name` for command". A null required member is reported as missing, not as a
  // wrong type.
  const std::string prefix = "invalid argument `profile.";
  const std::vector<std::pair<json, std::string>> cases = {
      {without("name"), "name` for command `save_assistant_profile`: missing required key `name`"},
      {with("name", nullptr),
       "name` for command `save_assistant_profile`: missing required key `name`"},
      {with("apiUrl", 5), "apiUrl` for command `save_assistant_profile`: expected a string, got an integer"},
      {without("model"), "model` for command `save_assistant_profile`: missing required key `model`"},
      {with("id", 7), "id` for command `save_assistant_profile`: expected a string, got an integer"},
      {with("apiKey", true),
       "apiKey` for command `save_assistant_profile`: expected a string, got a boolean"},
  };
  for (const auto& [record, error] : cases) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(save_assistant_profile(record), CommandResult(std::unexpected(prefix + error)));
  }
  // One check after the loop is enough: all cases share this home, so a write by any of them would
  // still be visible.
  EXPECT_FALSE(fs::exists(home.desk_dir()));
}

}  // namespace
}  // namespace desk
