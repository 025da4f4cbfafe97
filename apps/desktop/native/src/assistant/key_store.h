// Where the assistant's API keys are kept, one per profile id: the desktop's
// keyring when the session has one, else a key file per profile. The key
// never leaves this module except to be sent with a chat request: it is not
// put in the store, in a reply to the page, in a log or in an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/keyring.h"
#include "core/error.h"

namespace desk {

enum class KeyStorage { Keyring, File };

// The page's names: "keyring", "file".
[[nodiscard]] std::string_view key_storage_name(KeyStorage storage);

// Whether a profile has a key, and where it is kept (for a profile without
// one: where a save would keep it).
struct KeyState {
  bool has_key = false;
  KeyStorage storage = KeyStorage::File;
};

// Key files "<id>.key" in "credentials/assistant" of the desk's data
// directory: the directory 0700, each file 0600, holding the key's bytes and
// nothing else. Symbolic links are neither read through nor written through.
class FileKeyStore {
 public:
  // Whether a key file is there; any failure to look counts as no.
  [[nodiscard]] bool has_key(const std::string& id) const;
  // The key exactly as saved, or nothing when there is none that can be read.
  [[nodiscard]] std::optional<std::string> load(const std::string& id) const;
  // Replaces the profile's key file. Errors never quote the key.
  [[nodiscard]] Result<> save(const std::string& id, const std::string& key) const;
  // Overwrites the key file's bytes, then removes it; a file already gone is
  // no failure.
  [[nodiscard]] Result<> erase(const std::string& id) const;
};

// The keys the commands use. A key file found while the keyring is there is
// moved into the keyring (written, read back and compared, and only then
// overwritten and removed) by the next save or chat; until that succeeds the
// file stays, and it is the key that counts.
class AssistantKeys {
 public:
  explicit AssistantKeys(KeyringLimits limits = {}) : limits_(limits) {}

  // For the listing: one state per id, asking the keyring once.
  [[nodiscard]] std::vector<KeyState> states(const std::vector<std::string>& ids) const;
  // The profile's key, or nothing when it has none; an error only when the
  // keyring holds the key but could not give it.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read(
      const std::string& id, std::string_view profile_name);
  // Replaces the profile's key: in the keyring, or in the key file when the
  // session has no keyring or the keyring refuses. A keyring that does not
  // answer, or stays locked, fails the save with nothing written.
  [[nodiscard]] std::expected<KeyStorage, std::string> save(const std::string& id,
                                                            std::string_view profile_name,
                                                            const std::string& key);
  // For a save without a key: moves a key file into the keyring. The state
  // afterwards, or the text that says why the file stayed.
  struct Settled {
    KeyState state;
    std::optional<std::string> move_failure;
  };
  [[nodiscard]] Settled settle(const std::string& id, std::string_view profile_name);

  [[nodiscard]] const FileKeyStore& files() const { return files_; }

 private:
  std::optional<std::string> move_into(Keyring& keyring, const std::string& id,
                                       std::string_view profile_name);

  KeyringLimits limits_;
  FileKeyStore files_;
  // Saves and moves, so that a chat moving an old key file in cannot put the
  // old key over one that a save has just stored.
  std::mutex writing_;
};

// The keys the commands use.
[[nodiscard]] AssistantKeys& assistant_keys();

// Whether the id can name a file of its own: no "/", no NUL, not "." or "..".
[[nodiscard]] bool is_usable_profile_id(const std::string& id);

// The key file of the profile, or nothing for an id that is not usable.
// Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> assistant_key_path(const std::string& id);

// The profile's key from the keys the commands use; nothing when it has none
// or it cannot be read.
[[nodiscard]] std::optional<std::string> load_api_key(const std::string& id);

}  // namespace desk
