// Where the assistant's API keys are kept, one per profile id. The key never
// leaves this module except to be sent with a chat request: it is not put in
// the store, in a reply to the page, in a log or in an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace desk {

// A place for secrets, so that a system credential store can take the key
// files' place without touching the callers.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Whether a key is kept for the profile; any failure to look counts as no.
  [[nodiscard]] virtual bool has_key(const std::string& id) const = 0;
  // The key exactly as saved, or nothing when there is none that can be read.
  [[nodiscard]] virtual std::optional<std::string> load(const std::string& id) const = 0;
  // Replaces the profile's key. Errors never quote the key.
  [[nodiscard]] virtual Result<> save(const std::string& id,
                                                              const std::string& key) = 0;
};

// Key files "<id>.key" in "credentials/assistant" of the desk's data
// directory: the directory 0700, each file 0600, holding the key's bytes and
// nothing else. Symbolic links are neither read through nor written through.
class FileKeyStore final : public KeyStore {
 public:
  bool has_key(const std::string& id) const override;
  std::optional<std::string> load(const std::string& id) const override;
  Result<> save(const std::string& id, const std::string& key) override;
};

// The key store the commands use.
[[nodiscard]] KeyStore& assistant_key_store();

// Whether the id can name a file of its own: no "/", no NUL, not "." or "..".
[[nodiscard]] bool is_usable_profile_id(const std::string& id);

// The key file of the profile, or nothing for an id that is not usable.
// Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> assistant_key_path(const std::string& id);

// The profile's key from the key store the commands use.
[[nodiscard]] std::optional<std::string> load_api_key(const std::string& id);

}  // namespace desk
