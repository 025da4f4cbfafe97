// The page's font list without its cost. The stylesheet names system font
// families of other platforms before its generic family; where they are
// missing, WebKit asks fontconfig, for every size and weight the page uses,
// whether the font it got instead is a strong alias of the missing name, and
// that check runs one match per family of the name's whole substitution list
// (about a hundred with a common configuration). The desk hands the web
// process a font configuration of its own: the system's, plus, for each such
// missing family, a rule that cuts its substitution list down to the part
// that check can accept. What each name resolves to stays the same; only
// the hundred matches per lookup go.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct _FcConfig FcConfig;

namespace desk {

// The families the page's stylesheet names before its generic family, in its
// order (src/styles.css, :root). A test holds the two together.
inline constexpr std::array<std::string_view, 3> kPageFontFamilies = {
    "-apple-system", "BlinkMacSystemFont", "Segoe UI"};

struct FontAlias {
  std::string family;
  bool strong = false;
};

// A family that no installed font carries, and what its substitution list
// keeps: the family itself and its aliases up to the last strong one (a
// weak alias after it is never accepted in its place).
struct MissingFamily {
  std::string family;
  std::vector<FontAlias> kept;
};

// The families among `families` that no font carries under `config`
// (nullptr: the process's current configuration).
[[nodiscard]] std::vector<MissingFamily> missing_font_families(
    FcConfig* config, std::span<const std::string_view> families);

// A configuration that includes `base_file` and then cuts the list of each
// missing family. Every name is escaped for XML.
[[nodiscard]] std::string font_configuration_text(const std::filesystem::path& base_file,
                                                  std::span<const MissingFamily> missing);

// Writes the configuration for the page's families into `dir` and points
// FONTCONFIG_FILE at it, so the web process started after it reads it; the
// desk's own children keep the variable as it was. The
// configuration it extends is the one in force (a FONTCONFIG_FILE of the
// user's included, one of an earlier desk's replaced). With no missing
// family nothing is written and the environment stays as it is. Call it
// before the web context exists, while no other thread reads the environment.
[[nodiscard]] Result<> install_page_font_configuration(const std::filesystem::path& dir);

}  // namespace desk
