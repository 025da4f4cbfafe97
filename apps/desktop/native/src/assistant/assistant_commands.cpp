#include "assistant/assistant_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "assistant/chat.h"
#include "assistant/key_store.h"
#include "assistant/profile_store.h"
#include "core/argument_text.h"
#include "core/error.h"
#include "platform/fd_io.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "storage/json_document.h"

namespace desk {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kSaveCommand = "save_assistant_profile";

struct SaveProfileInput {
  std::optional<std::string> id;
  std::string name;
  std::string api_url;
  std::string model;
  std::optional<std::string> api_key;
};

enum class Presence { Required, Optional };

// One member of the save record, by the bridge's rules: absent and null
// mean "not given"; the error names the member as "profile.<key>".
std::expected<std::optional<std::string>, std::string> member_string(const json& record,
                                                                     const std::string& key,
                                                                     Presence presence) {
  const std::string shown = "profile." + key;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) {
    if (presence == Presence::Optional) return std::optional<std::string>();
    return std::unexpected(
        args::invalid_argument(kSaveCommand, shown, "missing required key `" + key + "`"));
  }
  if (!it->is_string()) {
    return std::unexpected(args::invalid_argument(
        kSaveCommand, shown, "expected a string, got " + args::type_name(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<SaveProfileInput, std::string> decode_save_input(const json& record) {
  if (!record.is_object()) {
    return std::unexpected(args::invalid_argument(kSaveCommand, "profile", "expected an object"));
  }
  SaveProfileInput input;
  struct Member {
    const char* key;
    Presence presence;
  };
  // Decoded in the record's declared order, so the first bad member is named.
  constexpr Member kMembers[] = {{"id", Presence::Optional},
                                 {"name", Presence::Required},
                                 {"apiUrl", Presence::Required},
                                 {"model", Presence::Required},
                                 {"apiKey", Presence::Optional}};
  std::optional<std::string> values[std::size(kMembers)];
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    values[i] = DESK_TRY(member_string(record, kMembers[i].key, kMembers[i].presence));
  }
  input.id = std::move(values[0]);
  input.name = std::move(*values[1]);
  input.api_url = std::move(*values[2]);
  input.model = std::move(*values[3]);
  input.api_key = std::move(values[4]);
  return input;
}

// Keeps the bytes of a store that cannot be read, beside it, before a save
// replaces it: the profiles in it may still be recovered by hand.
Result<> keep_damaged_store(const fs::path& store) {
  // Only a file is copied, and only one a reader would have read: a link to
  // a device such as /dev/zero would otherwise fill the disk.
  auto bytes = read_regular_file(store, LinkPolicy::Follow, kMaxDocumentBytes);
  if (!bytes) {
    const Error& error = bytes.error();
    if (error.kind() == ErrorKind::NotAFile) {
      return std::unexpected(
          Error::message("无法保存：" + lossy_utf8(store.native()) + " 不是普通文件"));
    }
    if (error.kind() == ErrorKind::Limit) {
      return std::unexpected(Error::message("无法保存：" + lossy_utf8(store.native()) + " 超过 " +
                                            std::to_string(kMaxDocumentBytes / (1024 * 1024)) +
                                            " MiB，无法留存其副本"));
    }
    return std::unexpected(error);
  }

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string stem = store.string() + ".damaged-" + std::to_string(now);
  UniqueFd copy;
  for (int n = 1; !copy && n <= 100; ++n) {
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    copy.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy && errno != EEXIST) return std::unexpected(Error::last_os("open"));
  }
  if (!copy) return std::unexpected(Error::os(EEXIST, "open"));
  DESK_TRY(write_all(copy.get(), *bytes));
  if (::fsync(copy.get()) != 0) return std::unexpected(Error::last_os("fsync"));
  return {};
}

// The store a save starts from. Without a valid store file the saved
// profile starts a new store on its own: a freshly built default profile
// would push it to second place, where the page never shows it.
Result<AssistantStore> store_to_save_into() {
  auto existing = read_assistant_store();
  if (existing) return std::move(*existing);
  if (existing.error() == StoreProblem::Damaged) {
    DESK_TRY(keep_damaged_store(assistant_store_path()));
  }
  AssistantStore fresh;
  fresh.version = 1;
  return fresh;
}

void put_profile(AssistantStore& store, AssistantProfile profile) {
  store.active_profile_id = profile.id;
  for (auto& existing : store.profiles) {
    if (existing.id == profile.id) {
      existing = std::move(profile);
      return;
    }
  }
  store.profiles.push_back(std::move(profile));
}

// The page's record of a profile, with where its key is kept.
ordered_json profile_with_storage(const AssistantProfile& profile, KeyStorage storage) {
  ordered_json value = profile_for_page(profile);
  value["keyStorage"] = key_storage_name(storage);
  return value;
}

}  // namespace

CommandResult get_assistant_profiles() {
  const AssistantStore store = load_assistant_store();
  std::vector<std::string> ids;
  for (const auto& profile : store.profiles) ids.push_back(profile.id);
  const std::vector<KeyState> states = assistant_keys().states(ids);
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < store.profiles.size(); ++i) {
    AssistantProfile profile = store.profiles[i];
    profile.has_api_key = states[i].has_key;
    list.push_back(profile_with_storage(profile, states[i].storage));
  }
  return list;
}

CommandResult save_assistant_profile(const json& record) {
  SaveProfileInput input = DESK_TRY(decode_save_input(record));

  const std::string id = input.id.value_or(new_profile_id());
  if (!is_usable_profile_id(id)) return std::unexpected(std::string("无效的 Profile ID"));

  AssistantStore store = DESK_TRY(store_to_save_into());

  AssistantKeys& keys = assistant_keys();
  KeyState key_state;
  std::optional<std::string> move_failure;
  if (input.api_key && !input.api_key->empty()) {
    key_state = {true, DESK_TRY(keys.save(id, input.name, *input.api_key))};
  } else {
    // No new key: one kept in a file from before moves into the keyring now.
    auto settled = keys.settle(id, input.name);
    key_state = settled.state;
    move_failure = std::move(settled.move_failure);
  }
  AssistantProfile profile{id, std::move(input.name), std::move(input.api_url),
                           std::move(input.model), key_state.has_key};
  put_profile(store, profile);
  DESK_TRY(write_json_atomic(assistant_store_path(), store_to_document(store)));
  // The profile is saved; the page still hears that the key did not move.
  if (move_failure) return std::unexpected("Provider 已保存，但 " + *move_failure);
  return profile_with_storage(profile, key_state.storage);
}

CommandResult assistant_chat(const std::string& message, const std::string& mode) {
  return ordered_json(DESK_TRY(run_assistant_chat(message, mode, chat_http_limits())));
}

}  // namespace desk
