#include "shell/page_fonts.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace desk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigName = "page-fonts.conf";

// A family no font has, to see what the configuration gives every family it
// does not know.
constexpr const char* kUnknownFamily = "torvin-desk: a family no font has";

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

const FcChar8* fc_text(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

// The family names installed fonts carry (all of each font's names), told
// apart as fontconfig tells family names apart: blanks left out, case folded
// the way it folds. Folded once, so that asking costs one lookup however
// many fonts a machine has.
class InstalledFamilies {
 public:
  explicit InstalledFamilies(FcConfig* config) {
    Pattern all(FcPatternCreate());
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(config, all.get(), objects);
    FcObjectSetDestroy(objects);
    if (!fonts) return;
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* name = nullptr;
      for (int id = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, id, &name) == FcResultMatch; ++id) {
        folded_.insert(folded(reinterpret_cast<const char*>(name)));
      }
    }
    FcFontSetDestroy(fonts);
  }

  [[nodiscard]] bool carry(const std::string& family) const { return folded_.contains(folded(family)); }

  static bool same(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

 private:
  // FcStrDowncase folds with the same walk as FcStrCmpIgnoreCase compares.
  static std::string folded(std::string name) {
    std::erase(name, ' ');
    FcChar8* lower = FcStrDowncase(fc_text(name));
    if (lower == nullptr) return name;
    std::string out(reinterpret_cast<const char*>(lower));
    FcStrFree(lower);
    return out;
  }

  std::unordered_set<std::string> folded_;
};

// What a lookup of `family` gets after the configuration, substituted as
// WebKit substitutes it: the family list, with each entry's binding, and the
// languages the rules saw (fontconfig gives a pattern without one the
// default languages of the process, which the desk and its web process
// share).
struct Substituted {
  std::vector<FontAlias> families;
  std::vector<std::string> languages;
};

Substituted substitute(FcConfig* config, const std::string& family) {
  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(family));
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  Substituted out;
  FcChar8* language = nullptr;
  for (int id = 0; FcPatternGetString(pattern.get(), FC_LANG, id, &language) == FcResultMatch; ++id) {
    out.languages.emplace_back(reinterpret_cast<const char*>(language));
  }
  FcDefaultSubstitute(pattern.get());
  FcPatternIter iter;
  if (!FcPatternFindIter(pattern.get(), &iter, FC_FAMILY)) return out;
  const int count = FcPatternIterValueCount(pattern.get(), &iter);
  for (int id = 0; id < count; ++id) {
    FcValue value;
    FcValueBinding binding;
    if (FcPatternIterGetValue(pattern.get(), &iter, id, &value, &binding) != FcResultMatch ||
        value.type != FcTypeString) {
      continue;
    }
    out.families.push_back({reinterpret_cast<const char*>(value.u.s), binding != FcValueBindingWeak});
  }
  return out;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Edits that replace the family list with `list`, binding by binding.
std::string list_edits(std::span<const FontAlias> list) {
  std::string text;
  bool first = true;
  for (const FontAlias& alias : list) {
    text += std::string("    <edit name=\"family\" mode=\"") + (first ? "assign_replace" : "append_last") +
            "\" binding=\"" + (alias.strong ? "strong" : "weak") + "\"><string>" +
            xml_escaped(alias.family) + "</string></edit>\n";
    first = false;
  }
  return text;
}

std::string family_test(std::string_view qual, std::string_view family) {
  return "    <test name=\"family\" qual=\"" + std::string(qual) + "\"><string>" + xml_escaped(family) +
         "</string></test>\n";
}

std::vector<MissingFamily> missing_families(FcConfig* config, const InstalledFamilies& installed,
                                            std::span<const std::string_view> families) {
  std::vector<MissingFamily> missing;
  // Every family the configuration does not know gets a generic family
  // appended, and with it what the rules give that generic family: in a
  // Chinese locale the CJK family, bound strongly. That tail of its list is
  // the generic's, not the missing family's own; the page's list ends with a
  // generic family of its own, which is asked for next.
  const std::vector<FontAlias> anyone = substitute(config, kUnknownFamily).families;
  const auto generic_tail = [&anyone](const std::vector<FontAlias>& list) {
    std::size_t tail = 0;
    while (tail + 1 < list.size() && tail + 1 < anyone.size()) {
      const FontAlias& a = list[list.size() - 1 - tail];
      const FontAlias& b = anyone[anyone.size() - 1 - tail];
      if (a.strong != b.strong || !InstalledFamilies::same(a.family, b.family)) break;
      ++tail;
    }
    return tail;
  };
  for (const std::string_view name : families) {
    const std::string family(name);
    if (installed.carry(family)) continue;
    const std::vector<FontAlias> list = substitute(config, family).families;
    // Only a list that still starts with the family is the one the rule
    // below matches; a configuration that put something before it is left
    // to do what it does.
    if (list.empty() || list.front().family != family) continue;
    std::vector<FontAlias> aliases(list.begin() + 1, list.end() - static_cast<std::ptrdiff_t>(generic_tail(list)));
    // A weak alias after the last strong one is never accepted in its
    // place, and one no installed font carries is never the font a lookup
    // gets, nor changes which one it gets.
    const auto last_strong = std::find_if(aliases.rbegin(), aliases.rend(), [](const FontAlias& a) { return a.strong; });
    aliases.erase(last_strong.base(), aliases.end());
    std::vector<FontAlias> kept{{family, true}};
    std::copy_if(aliases.begin(), aliases.end(), std::back_inserter(kept),
                 [&](const FontAlias& alias) { return installed.carry(alias.family); });
    missing.push_back({family, std::move(kept)});
  }
  return missing;
}

std::vector<GenericFamily> generic_families(FcConfig* config, const InstalledFamilies& installed,
                                            std::span<const std::string_view> generics) {
  std::vector<GenericFamily> cut;
  for (const std::string_view name : generics) {
    const std::string generic(name);
    const auto is_generic = [&](const FontAlias& alias) { return InstalledFamilies::same(alias.family, generic); };
    const auto keeps = [&](const FontAlias& alias) { return is_generic(alias) || installed.carry(alias.family); };
    const Substituted substituted = substitute(config, generic);
    const std::vector<FontAlias>& list = substituted.families;
    // The rule finds the list by the one language it was made for, its first
    // entry and the generic name in it. The rules of the configuration may
    // give another language another list (one that prefers its own fonts).
    if (substituted.languages.size() != 1 || std::ranges::none_of(list, is_generic)) continue;
    std::vector<FontAlias> kept;
    std::ranges::copy_if(list, std::back_inserter(kept), keeps);
    if (kept.size() == list.size()) continue;
    cut.push_back({generic, substituted.languages.front(), list.front().family, std::move(kept)});
  }
  return cut;
}

}  // namespace

std::vector<MissingFamily> missing_font_families(FcConfig* config,
                                                 std::span<const std::string_view> families) {
  return missing_families(config, InstalledFamilies(config), families);
}

std::vector<GenericFamily> generic_font_families(FcConfig* config,
                                                 std::span<const std::string_view> generics) {
  return generic_families(config, InstalledFamilies(config), generics);
}

std::string font_configuration_text(const fs::path& base_file, std::span<const MissingFamily> missing,
                                    std::span<const GenericFamily> generics) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<!-- Written by the desk for its page at every start: the configuration below;\n"
      "     for each family the page names but no font carries, its list cut to its\n"
      "     own aliases that may stand in for it and that a font here carries; and\n"
      "     for each generic family, asked for in the default language, its list\n"
      "     without the families no font here carries. -->\n"
      "<fontconfig>\n";
  text += "  <include ignore_missing=\"yes\">" + xml_escaped(base_file.string()) + "</include>\n";
  for (const MissingFamily& entry : missing) {
    text += "  <match target=\"pattern\">\n" + family_test("first", entry.family) + list_edits(entry.kept) +
            "  </match>\n";
  }
  for (const GenericFamily& entry : generics) {
    text += "  <match target=\"pattern\">\n    <test name=\"lang\" qual=\"all\"><string>" +
            xml_escaped(entry.language) + "</string></test>\n" + family_test("first", entry.first) +
            family_test("any", entry.family) + list_edits(entry.kept) + "  </match>\n";
  }
  text += "</fontconfig>\n";
  return text;
}

Result<> install_page_font_configuration(const fs::path& dir) {
  const fs::path own = dir / kConfigName;
  // A desk started with the variable pointing at this very file (copied from
  // a desk's own environment) would otherwise include its own output.
  if (const char* inherited = std::getenv("FONTCONFIG_FILE"); inherited && fs::path(inherited) == own) {
    ::unsetenv("FONTCONFIG_FILE");
    FcInitReinitialize();
  }
  FcChar8* base = FcConfigFilename(nullptr);
  if (!base) return std::unexpected(Error::message("no font configuration in force"));
  const fs::path base_file(reinterpret_cast<const char*>(base));
  FcStrFree(base);
  // One listing of the installed fonts serves both.
  const InstalledFamilies installed(nullptr);
  const std::vector<MissingFamily> missing = missing_families(nullptr, installed, kPageFontFamilies);
  const std::vector<GenericFamily> generics = generic_families(nullptr, installed, kPageGenericFamilies);
  if (missing.empty() && generics.empty()) return {};

  // Usually the same as last time: then it is only read, not written and
  // synced again on every start.
  const std::string text = font_configuration_text(base_file, missing, generics);
  if (read_regular_file(own, LinkPolicy::Refuse, text.size() + 1) != text) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::os(ec.value(), "mkdir"));
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return std::unexpected(Error::last_os("open"));
    DESK_TRY(replace_file_at(dir_fd.get(), kConfigName, text, FileMode::KeepExisting));
  }
  // Only for the web process: the CLI, the terminal's programs and Ghostty
  // get the configuration the desk was started with.
  if (!set_env_for_desk_only("FONTCONFIG_FILE", own.string())) {
    return std::unexpected(Error::last_os("setenv"));
  }
  return {};
}

}  // namespace desk
