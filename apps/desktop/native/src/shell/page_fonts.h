// The page's font lists without their cost. The page names system font
// families of other platforms before a generic family; where they are
// missing, WebKit asks fontconfig, for every size and weight the page uses,
// whether the font it got instead is a strong alias of the missing name, and
// that check runs one match per family of the name's whole substitution list
// (about a hundred with a common configuration). It runs the same check over
// the generic family's own list, most of which names fonts that are not
// installed. The desk hands the web process a font configuration of its own:
// the system's, plus
//  - for each missing family, a rule that cuts its substitution list down to
//    its own aliases that check can accept and some installed font carries.
//    What the configuration gives every family it does not know (a generic
//    family, and in a Chinese locale the CJK sans family bound strongly to
//    it) is not the family's own: without the cut WebKit took that sans
//    family for the terminal's missing monospace families. The page's lists
//    end with a generic family of their own, which WebKit asks for next;
//  - for each generic family, a rule that leaves out of its list the families
//    no installed font carries, for the lookups in the default language
//    (WebKit's lookups of a family; its fallbacks for a character name a
//    language of their own, whose rules may give another list, which stays
//    whole). A match ranks a font by the first entry of the list that it
//    carries, so entries no font carries never change a result.
// Apart from that, what each name resolves to stays the same; only the
// hundreds of matches per lookup go.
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

// The families the page names before a generic family, in their order: the
// stylesheet's (src/styles.css, :root), then the terminal widget's
// (src/terminalWidget.ts). A test holds them together.
inline constexpr std::array<std::string_view, 6> kPageFontFamilies = {
    "-apple-system", "BlinkMacSystemFont", "Segoe UI", "SFMono-Regular", "Consolas", "Menlo"};
// The generic families those two lists end with.
inline constexpr std::array<std::string_view, 2> kPageGenericFamilies = {"sans-serif", "monospace"};

struct FontAlias {
  std::string family;
  bool strong = false;
};

// A family that no installed font carries, and what its substitution list
// keeps: the family itself, and those of its own aliases (not what every
// unknown family gets) up to the last strong one (a weak alias after it is
// never accepted in its place) that some installed font carries.
struct MissingFamily {
  std::string family;
  std::vector<FontAlias> kept;
};

// A generic family whose list names families no installed font carries, and
// what its list keeps: the generic name itself and the entries some installed
// font carries, in their order and with their bindings. The list is
// the one a lookup in `language` gets (the process's default, which WebKit's
// lookups of a family get too); `first` is its first entry. The rule tests
// both.
struct GenericFamily {
  std::string family;
  std::string language;
  std::string first;
  std::vector<FontAlias> kept;
};

// The families among `families` that no font carries under `config`
// (nullptr: the process's current configuration).
[[nodiscard]] std::vector<MissingFamily> missing_font_families(
    FcConfig* config, std::span<const std::string_view> families);

// The generic families among `generics` whose lists under `config` (nullptr:
// the current one) name families that no installed font carries.
[[nodiscard]] std::vector<GenericFamily> generic_font_families(
    FcConfig* config, std::span<const std::string_view> generics);

// A configuration that includes `base_file`, then cuts the list of each
// missing family and leaves out of each generic family's list what it does
// not keep. Every name is escaped for XML.
[[nodiscard]] std::string font_configuration_text(const std::filesystem::path& base_file,
                                                  std::span<const MissingFamily> missing,
                                                  std::span<const GenericFamily> generics = {});

// Writes the configuration for the page's families into `dir` and points
// FONTCONFIG_FILE at it, so the web process started after it reads it; the
// desk's own children keep the variable as it was. The
// configuration it extends is the one in force (a FONTCONFIG_FILE of the
// user's included, one of an earlier desk's replaced). With no missing
// family nothing is written and the environment stays as it is. Call it
// before the web context exists, while no other thread reads the environment.
[[nodiscard]] Result<> install_page_font_configuration(const std::filesystem::path& dir);

}  // namespace desk
