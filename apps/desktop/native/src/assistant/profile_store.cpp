/*
 * Converts the assistant's profiles between AssistantStore values and JSON, and reads the stored
 * document from disk. A read passes through four stages: the file's text, the parsed JSON, the
 * checked store, and a second scan of the same text for repeated top-level members. The converters
 * explain a rejection in words, but the file reader reduces every such rejection to Damaged, and
 * loading replaces any failure with a fresh default store. Nothing here writes the file; saving
 * starts from the JSON value that store_to_document returns.
 */
#include "assistant/profile_store.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include "build_config.h"
#include "platform/files.h"
#include "platform/random.h"
#include "storage/json_document.h"
#include "storage/paths.h"

namespace desk {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Both the required-member check and the duplicate scan use this list, so a name added here
// becomes mandatory and may occur only once.
constexpr std::array<std::string_view, 3> kStoreMembers = {"version", "active_profile_id",
                                                           "profiles"};

bool is_store_member(std::string_view key) {
  for (auto member : kStoreMembers) {
    if (member == key) return true;
  }
  return false;
}

// The JSON reader keeps the last of two equal keys, so a store member that
// occurs twice is only visible in the text itself.
class TopLevelDuplicateFinder final : public nlohmann::json_sax<json> {
 public:
  // The flag carries the answer because sax_parse returns false both for a duplicate and for a
  // syntax error.
  bool found = false;

  // Values do not matter to the scan; returning true just keeps the parser going.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Depth 1 is the inside of the outermost object. Arrays count as well, so in
  // {"profiles":[{"version":1}]} the inner key is met at depth 3 and ignored.
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // The tests run in this order so that only top-level store members enter the set. In
    // {"version":1,"version":2} the second insert reports false, which marks the duplicate; other
    // repeated keys are tolerated.
    if (depth_ == 1 && is_store_member(key) && !seen_.insert(key).second) {
      found = true;
      return false;  // one is enough
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> seen_;
};

// Also false for text that does not parse, so it only means something after a successful parse.
bool has_duplicate_store_member(std::string_view text) {
  TopLevelDuplicateFinder finder;
  (void)json::sax_parse(text, &finder);
  return finder.found;
}

// A read that found nothing at the name may still have met a link to
// nowhere: that is a damaged store, not a missing one, since a save would
// write through the link.
bool is_missing(const fs::path& path, const Error& read_failure) {
  // Only these two errors can mean that nothing is there; any other failure counts as a damaged
  // store.
  if (!read_failure.is_os(ENOENT) && !read_failure.is_os(ENOTDIR)) return false;
  struct stat st{};
  // Unlike stat, lstat does not follow a final link, so a dangling link is still found and the
  // store is not reported missing.
  return ::lstat(path.c_str(), &st) != 0;
}

// The owner only prefixes the error text, as in "profile lacks `name`".
std::expected<std::string, std::string> string_member(const json& object, const char* key,
                                                      std::string_view owner) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string(owner) + " lacks `" + key + "`");
  if (!it->is_string()) {
    return std::unexpected(std::string(owner) + " `" + key + "` is not a string");
  }
  return it->get<std::string>();
}

std::expected<AssistantProfile, std::string> profile_from_document(const json& value) {
  constexpr std::string_view kOwner = "profile";
  if (!value.is_object()) return std::unexpected(std::string("a profile is not an object"));
  AssistantProfile profile;
  // Each pair holds a pointer into the profile, so the loop fills the fields in place.
  for (auto [key, field] : {std::pair{"id", &profile.id}, std::pair{"name", &profile.name},
                            std::pair{"apiUrl", &profile.api_url},
                            std::pair{"model", &profile.model}}) {
    *field = DESK_TRY(string_member(value, key, kOwner));
  }
  auto flag = value.find("hasApiKey");
  if (flag == value.end()) return std::unexpected(std::string("profile lacks `hasApiKey`"));
  // Numbers and null are rejected too; 0 or 1 does not stand for a boolean.
  if (!flag->is_boolean()) return std::unexpected(std::string("profile `hasApiKey` is not a boolean"));
  profile.has_api_key = flag->get<bool>();
  return profile;
}

std::expected<std::uint8_t, std::string> version_from_document(const json& value) {
  // The range is checked before the cast, since 256 would otherwise wrap to 0. A value such as 1.0
  // is a float to the parser and is rejected.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
  }
  // "-0" reads as a signed zero; it is still the integer 0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return std::uint8_t{0};
  return std::unexpected(std::string("`version` is not an integer from 0 to 255"));
}

}  // namespace

fs::path assistant_store_path() { return desk_support_dir() / "desk-assistant-v1.json"; }

std::string new_profile_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes.data(), bytes.size());
  // The high half of the byte is replaced and the low half stays random: 0xC7 becomes 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed: 0xC7 becomes 0x87.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

AssistantStore default_assistant_store() {
  AssistantProfile profile{new_profile_id(), "Default", build::kChatBase, "gpt-4o-mini", false};
  AssistantStore store;
  store.version = 1;
  // The id must be copied before the next line moves the profile away.
  store.active_profile_id = profile.id;
  store.profiles.push_back(std::move(profile));
  return store;
}

// Checks shape only: an empty profile list or an active id that matches no profile is accepted.
std::expected<AssistantStore, std::string> store_from_document(const json& document) {
  if (!document.is_object()) return std::unexpected(std::string("the store is not an object"));
  // Testing presence first keeps the at() calls below from throwing.
  for (auto member : kStoreMembers) {
    if (!document.contains(member)) {
      return std::unexpected("the store lacks `" + std::string(member) + "`");
    }
  }
  AssistantStore store;
  store.version = DESK_TRY(version_from_document(document.at("version")));

  const json& active = document.at("active_profile_id");
  if (!active.is_string()) return std::unexpected(std::string("`active_profile_id` is not a string"));
  store.active_profile_id = active.get<std::string>();

  const json& profiles = document.at("profiles");
  if (!profiles.is_array()) return std::unexpected(std::string("`profiles` is not an array"));
  for (const json& element : profiles) {
    // One malformed profile rejects the whole store; no partial list is returned.
    store.profiles.push_back(DESK_TRY(profile_from_document(element)));
  }
  return store;
}

// The member names must match those the reader looks up. Members ignored on reading have no place
// in AssistantStore, so reading and then saving drops them.
json store_to_document(const AssistantStore& store) {
  json profiles = json::array();
  for (const auto& p : store.profiles) {
    profiles.push_back(json{{"id", p.id},
                            {"name", p.name},
                            {"apiUrl", p.api_url},
                            {"model", p.model},
                            {"hasApiKey", p.has_api_key}});
  }
  return json{{"version", store.version},
              {"active_profile_id", store.active_profile_id},
              {"profiles", std::move(profiles)}};
}

std::expected<AssistantStore, StoreProblem> read_assistant_store() {
  const fs::path path = assistant_store_path();
  // Read once: a FIFO planted at the name fails here instead of blocking, and
  // the duplicate check below looks at the very text that was parsed.
  auto text = read_regular_file(path, LinkPolicy::Follow, kMaxDocumentBytes);
  if (!text) {
    return std::unexpected(is_missing(path, text.error()) ? StoreProblem::Missing
                                                          : StoreProblem::Damaged);
  }
  auto document = parse_document_text(*text);
  if (!document) return std::unexpected(StoreProblem::Damaged);
  auto store = store_from_document(*document);
  // The duplicate scan is needed even after a good conversion, which has seen only the last of two
  // equal members.
  if (!store || has_duplicate_store_member(*text)) return std::unexpected(StoreProblem::Damaged);
  return std::move(*store);
}

// Missing and damaged files look alike to the caller; use read_assistant_store where the
// difference matters. Each fallback creates a new profile id, so two loads without a readable
// store return different ids.
AssistantStore load_assistant_store() {
  auto store = read_assistant_store();
  if (store) return std::move(*store);
  return default_assistant_store();
}

// ordered_json keeps insertion order, whereas plain json would sort the members by name.
ordered_json profile_for_page(const AssistantProfile& profile) {
  ordered_json value = ordered_json::object();
  value["id"] = profile.id;
  value["name"] = profile.name;
  value["apiUrl"] = profile.api_url;
  value["model"] = profile.model;
  value["hasApiKey"] = profile.has_api_key;
  return value;
}

}  // namespace desk
