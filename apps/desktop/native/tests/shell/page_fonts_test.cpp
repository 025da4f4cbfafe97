// The page's font configuration: which families it cuts and to what, that the
// written configuration does cut them (and nothing else) when fontconfig
// loads it, that every match comes out as before, and that the lists it knows
// are the page's.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shell/page_fonts.h"
#include "support/test_support.h"

namespace desk {
namespace {

// The CJK fonts the desk's setup installs: one file, several families.
constexpr const char* kCjkFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Rules like a system's, over one installed font file: aliases of each
// binding, some of them installed; a generic family that prefers families of
// which one is installed, and another one for a language; and a weak generic
// family appended to every pattern, which brings a strongly bound installed
// family with it (as a Chinese locale's rules bring the CJK family).
constexpr const char* kRules = R"(<?xml version="1.0"?>
<fontconfig>
  <alias binding="same"><family>Beta</family><accept><family>Beta Twin</family><family>Noto Sans CJK SC</family></accept></alias>
  <alias><family>Beta</family><default><family>Beta Weak</family></default></alias>
  <alias><family>Eps</family><accept><family>Eps Weak</family></accept></alias>
  <alias binding="same"><family>Delta</family><accept><family>Noto Sans CJK TC</family></accept></alias>
  <alias><family>Zeta</family><prefer><family>Zeta First</family></prefer></alias>
  <alias><family>Gen</family><prefer><family>Missing One</family><family>Noto Sans CJK SC</family><family>Missing Two</family></prefer></alias>
  <match target="pattern">
    <test name="lang"><string>ja</string></test>
    <test name="family"><string>Gen</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Noto Sans CJK JP</string></edit>
  </match>
  <match target="pattern"><edit name="family" mode="append_last"><string>Fallback Sans</string></edit></match>
  <match target="pattern">
    <test name="family"><string>Fallback Sans</string></test>
    <edit name="family" mode="prepend" binding="strong"><string>Noto Sans CJK TC</string></edit>
  </match>
</fontconfig>
)";

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;

Config load_config(const std::string& xml) {
  EXPECT_TRUE(std::filesystem::exists(kCjkFont)) << "the desk's setup installs it";
  Config config(FcConfigCreate());
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()),
                                              FcTrue));
  EXPECT_TRUE(FcConfigBuildFonts(config.get()));
  EXPECT_TRUE(FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(kCjkFont)));
  return config;
}

std::vector<std::string> names(const std::vector<FontAlias>& kept) {
  std::vector<std::string> out;
  for (const auto& alias : kept) out.push_back(alias.family + (alias.strong ? "" : " (weak)"));
  return out;
}

// A pattern for `family` (and `lang`, when not empty) as WebKit asks with it:
// substituted, then given the defaults.
FcPattern* asked(FcConfig* config, const std::string& family, const std::string& lang) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  if (!lang.empty()) {
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang.c_str()));
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    FcLangSetDestroy(langs);
  }
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  return pattern;
}

std::vector<std::string> families_of(FcPattern* pattern) {
  std::vector<std::string> list;
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
    list.emplace_back(reinterpret_cast<const char*>(value));
  }
  return list;
}

std::string font_of(FcPattern* font) {
  FcChar8* file = nullptr;
  FcChar8* family = nullptr;
  int index = 0;
  FcPatternGetString(font, FC_FILE, 0, &file);
  FcPatternGetString(font, FC_FAMILY, 0, &family);
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  return std::string(file ? reinterpret_cast<const char*>(file) : "?") + "#" + std::to_string(index) +
         " " + (family ? reinterpret_cast<const char*>(family) : "?");
}

// What fontconfig makes of the question: the substituted list, the font a
// match gives, and the order a sort gives.
struct Answer {
  std::vector<std::string> list;
  std::string matched;
  std::vector<std::string> sorted;
};

Answer answer(FcConfig* config, const std::string& family, const std::string& lang) {
  FcPattern* pattern = asked(config, family, lang);
  Answer out{families_of(pattern), {}, {}};
  FcDefaultSubstitute(pattern);
  FcResult result;
  if (FcPattern* font = FcFontMatch(config, pattern, &result)) {
    out.matched = font_of(font);
    FcPatternDestroy(font);
  }
  if (FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result)) {
    for (int i = 0; i < fonts->nfont; ++i) out.sorted.push_back(font_of(fonts->fonts[i]));
    FcFontSetDestroy(fonts);
  }
  FcPatternDestroy(pattern);
  return out;
}

TEST(PageFonts, KeepsEachMissingFamilyUpToItsLastStrongInstalledAlias) {
  const Config config = load_config(kRules);
  const std::string_view families[] = {"Alpha", "Beta", "Delta", "Eps", "Zeta", "Noto Sans CJK KR"};
  const auto missing = missing_font_families(config.get(), families);
  const struct {
    const char* family;
    std::vector<std::string> kept;
  } expected[] = {
      {"Alpha", {"Alpha"}},                    // only what the appended generic brings
      {"Beta", {"Beta", "Noto Sans CJK SC"}},  // its own strong aliases stay if installed; the weak default goes
      {"Delta", {"Delta", "Noto Sans CJK TC"}},  // its own alias, though the appended generic brings it too
      {"Eps", {"Eps"}},                        // a weak alias is never accepted for it
  };  // Zeta: an alias comes first, so it is left alone; the CJK family is installed
  ASSERT_EQ(missing.size(), std::size(expected));
  for (std::size_t i = 0; i < missing.size(); ++i) {
    SCOPED_TRACE(expected[i].family);
    EXPECT_EQ(missing[i].family, expected[i].family);
    EXPECT_EQ(names(missing[i].kept), expected[i].kept);
  }
}

TEST(PageFonts, AGenericFamilyKeepsWhatAFontHereCarries) {
  const Config config = load_config(kRules);
  const std::string_view generics[] = {"Gen", "Plain"};
  const auto cut = generic_font_families(config.get(), generics);
  const struct {
    const char* family;
    const char* first;
    std::vector<std::string> kept;
  } expected[] = {
      {"Gen", "Missing One", {"Noto Sans CJK SC (weak)", "Gen", "Noto Sans CJK TC"}},
      {"Plain", "Plain", {"Plain", "Noto Sans CJK TC"}},  // the appended family goes, what it brought stays
  };
  ASSERT_EQ(cut.size(), std::size(expected));
  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(expected[i].family);
    EXPECT_EQ(cut[i].family, expected[i].family);
    EXPECT_FALSE(cut[i].language.empty());  // the process's default
    EXPECT_EQ(cut[i].first, expected[i].first);
    EXPECT_EQ(names(cut[i].kept), expected[i].kept);
  }
}

// The point of the cuts: fontconfig answers every question as before, and
// only lists change. Asked without a language (as WebKit asks for a family;
// fontconfig gives it the default one), a generic family's list is the short
// one; asked in another language (as WebKit asks for a fallback), it keeps
// what the rules for that language put in. Families the page does not name
// are left alone. The one answer that changes on purpose: a missing family
// no longer gets the strongly bound family its appended generic brings, so
// WebKit moves on to the page's own generic family.
TEST(PageFonts, EveryMatchComesOutAsBefore) {
  test::TempDir tmp;
  const auto base = tmp / "base.conf";
  test::write_file(base, kRules);
  const Config before = load_config(kRules);
  const std::string_view families[] = {"Alpha", "Beta", "Delta", "Eps", "Zeta"};
  const std::string_view generics[] = {"Gen"};
  const Config after = load_config(font_configuration_text(
      base, missing_font_families(before.get(), families), generic_font_families(before.get(), generics)));

  // A family lookup takes the matched font; a fallback goes down the sorted
  // fonts, and only a generic family's list is asked for that way.
  enum class Match { AsBefore, SameFont, Changes };
  const struct {
    const char* family;
    const char* lang;
    std::vector<std::string> list;  // after the cuts
    Match match;
  } cases[] = {
      {"Alpha", "", {"Alpha"}, Match::Changes},  // was Noto Sans CJK TC, the generic's
      {"Beta", "", {"Beta", "Noto Sans CJK SC"}, Match::SameFont},
      {"Delta", "", {"Delta", "Noto Sans CJK TC"}, Match::SameFont},
      {"Eps", "", {"Eps"}, Match::Changes},      // was Noto Sans CJK TC, the generic's
      {"Zeta", "", {"Zeta First", "Zeta", "Noto Sans CJK TC", "Fallback Sans"}, Match::AsBefore},  // untouched
      {"Gen", "", {"Noto Sans CJK SC", "Gen", "Noto Sans CJK TC"}, Match::AsBefore},
      {"Gen", "ja", {"Missing One", "Noto Sans CJK SC", "Missing Two", "Noto Sans CJK JP", "Gen", "Noto Sans CJK TC", "Fallback Sans"}, Match::AsBefore},
      {"Gen", "zh-cn", {"Missing One", "Noto Sans CJK SC", "Missing Two", "Gen", "Noto Sans CJK TC", "Fallback Sans"}, Match::AsBefore},
      {"Other", "", {"Other", "Noto Sans CJK TC", "Fallback Sans"}, Match::AsBefore},  // untouched
      {"Noto Sans CJK KR", "", {"Noto Sans CJK KR", "Noto Sans CJK TC", "Fallback Sans"}, Match::AsBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " lang " + c.lang);
    const Answer was = answer(before.get(), c.family, c.lang);
    const Answer is = answer(after.get(), c.family, c.lang);
    EXPECT_EQ(is.list, c.list);
    EXPECT_FALSE(is.matched.empty());
    if (c.match == Match::Changes) {
      EXPECT_NE(is.matched, was.matched);
    } else {
      EXPECT_EQ(is.matched, was.matched);
    }
    if (c.match == Match::AsBefore) {
      EXPECT_EQ(is.sorted, was.sorted);
    }
  }
  // Cutting again changes nothing.
  EXPECT_EQ(font_configuration_text(base, missing_font_families(after.get(), families)),
            font_configuration_text(base, missing_font_families(before.get(), families)));
}

TEST(PageFonts, NamesAreEscaped) {
  const MissingFamily odd{"A&B <C> \"D\"", {{"A&B <C> \"D\"", true}}};
  const std::string text = font_configuration_text("/x/<y>&.conf", std::span(&odd, 1));
  EXPECT_NE(text.find("<string>A&amp;B &lt;C&gt; &quot;D&quot;</string>"), std::string::npos) << text;
  EXPECT_NE(text.find(">/x/&lt;y&gt;&amp;.conf</include>"), std::string::npos) << text;
  EXPECT_TRUE(load_config(text));
}

// The families of a CSS font list, in order, unquoted.
std::vector<std::string> font_list(const std::string& list) {
  std::vector<std::string> named;
  const std::regex item(R"(\s*([^,]+?)\s*(,|$))");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
    std::string family = (*it)[1];
    if (family.size() >= 2 && (family.front() == '"' || family.front() == '\'')) {
      family = family.substr(1, family.size() - 2);
    }
    named.push_back(family);
  }
  return named;
}

TEST(PageFonts, TheListsAreThePages) {
  const std::string css = test::read_file(TORVIN_DESK_PAGE_STYLES);
  const std::string widget = test::read_file(TORVIN_DESK_PAGE_TERMINAL_WIDGET);
  std::smatch root;
  std::smatch terminal;
  ASSERT_TRUE(std::regex_search(css, root, std::regex(R"(:root\s*\{[^}]*?font-family:\s*([^;]+);)")));
  ASSERT_TRUE(std::regex_search(widget, terminal, std::regex(R"(fontFamily:\s*'([^']+)')")));
  std::vector<std::string> named;
  std::vector<std::string> generics;
  for (const std::string& list : {root[1].str(), terminal[1].str()}) {
    std::vector<std::string> families = font_list(list);
    ASSERT_FALSE(families.empty());
    generics.push_back(families.back());  // the generic family that ends it
    families.pop_back();
    named.insert(named.end(), families.begin(), families.end());
  }
  EXPECT_EQ(named, std::vector<std::string>(kPageFontFamilies.begin(), kPageFontFamilies.end()));
  EXPECT_EQ(generics, std::vector<std::string>(kPageGenericFamilies.begin(), kPageGenericFamilies.end()));
}

}  // namespace
}  // namespace desk
