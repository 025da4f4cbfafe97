// The assistant's provider profiles and the document that keeps them. The
// API keys live apart, in the key store (key_store.h); nothing here ever
// holds one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace desk {

struct AssistantProfile {
  std::string id;
  std::string name;
  std::string api_url;
  std::string model;
  bool has_api_key = false;
};

struct AssistantStore {
  std::uint8_t version = 1;
  std::string active_profile_id;
  std::vector<AssistantProfile> profiles;
};

// "desk-assistant-v1.json" in the desk's data directory.
[[nodiscard]] std::filesystem::path assistant_store_path();

// Why no store could be read from the file.
enum class StoreProblem {
  Missing,  // no file, or a file that cannot be opened or read
  Damaged,  // a file that is there but is not a store
};

// The store in the file, or why there is none.
[[nodiscard]] std::expected<AssistantStore, StoreProblem> read_assistant_store();

// The store in the file, or the default store when there is none. Never fails.
[[nodiscard]] AssistantStore load_assistant_store();

// One "Default" profile with a fresh id, the build's default provider and
// no key; it is also the active one.
[[nodiscard]] AssistantStore default_assistant_store();

// A random version-4 UUID in canonical lower-case form.
[[nodiscard]] std::string new_profile_id();

// The document's own conversion: all members required, other members
// ignored, the three top-level members exactly once.
[[nodiscard]] std::expected<AssistantStore, std::string> store_from_document(
    const nlohmann::json& document);
[[nodiscard]] nlohmann::json store_to_document(const AssistantStore& store);

// The page's form: id, name, apiUrl, model, hasApiKey, in that order.
[[nodiscard]] nlohmann::ordered_json profile_for_page(const AssistantProfile& profile);

}  // namespace desk
