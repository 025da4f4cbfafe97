// The page's font configuration: which families it cuts and to what, that the
// written configuration does cut them (and nothing else) when fontconfig
// loads it, and that the list it knows is the stylesheet's.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/page_fonts.h"
#include "support/test_support.h"

namespace desk {
namespace {

// A configuration with no fonts at all, so every family is missing, and
// rules like a system's: aliases of each binding, and a weak generic family
// appended to every pattern.
constexpr const char* kRules = R"(<?xml version="1.0"?>
<fontconfig>
  <alias binding="same"><family>Beta</family><accept><family>Beta Twin</family></accept></alias>
  <alias><family>Beta</family><default><family>Beta Weak</family></default></alias>
  <alias><family>Eps</family><accept><family>Eps Weak</family></accept></alias>
  <alias><family>Zeta</family><prefer><family>Zeta First</family></prefer></alias>
  <match target="pattern"><edit name="family" mode="append_last"><string>Fallback Sans</string></edit></match>
</fontconfig>
)";

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;

Config load_config(const std::string& xml) {
  Config config(FcConfigCreate());
  EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()),
                                              FcTrue));
  EXPECT_TRUE(FcConfigBuildFonts(config.get()));
  return config;
}

std::vector<std::string> substituted(FcConfig* config, const std::string& family) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  std::vector<std::string> list;
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
    list.emplace_back(reinterpret_cast<const char*>(value));
  }
  FcPatternDestroy(pattern);
  return list;
}

std::vector<std::string> names(const std::vector<FontAlias>& kept) {
  std::vector<std::string> out;
  for (const auto& alias : kept) out.push_back(alias.family + (alias.strong ? "" : " (weak)"));
  return out;
}

TEST(PageFonts, KeepsEachMissingFamilyUpToItsLastStrongAlias) {
  const Config config = load_config(kRules);
  const std::string_view families[] = {"Alpha", "Beta", "Eps", "Zeta"};
  const auto missing = missing_font_families(config.get(), families);
  const struct {
    const char* family;
    std::vector<std::string> kept;
  } expected[] = {
      {"Alpha", {"Alpha"}},                // only the weak generic after it
      {"Beta", {"Beta", "Beta Twin"}},     // a strong alias stays, the weak default goes
      {"Eps", {"Eps"}},                    // a weak alias is never accepted for it
  };                                       // Zeta: an alias comes first, so it is left alone
  ASSERT_EQ(missing.size(), std::size(expected));
  for (std::size_t i = 0; i < missing.size(); ++i) {
    SCOPED_TRACE(expected[i].family);
    EXPECT_EQ(missing[i].family, expected[i].family);
    EXPECT_EQ(names(missing[i].kept), expected[i].kept);
  }
}

TEST(PageFonts, TheWrittenConfigurationCutsOnlyTheMissingFamilies) {
  test::TempDir tmp;
  const auto base = tmp / "base.conf";
  test::write_file(base, kRules);
  const std::string_view families[] = {"Alpha", "Beta", "Eps", "Zeta"};
  const Config before = load_config(kRules);
  const auto missing = missing_font_families(before.get(), families);
  const Config after = load_config(font_configuration_text(base, missing));

  const struct {
    const char* family;
    std::vector<std::string> list;
  } cases[] = {
      {"Alpha", {"Alpha"}},
      {"Beta", {"Beta", "Beta Twin"}},
      {"Eps", {"Eps"}},
      {"Zeta", {"Zeta First", "Zeta", "Fallback Sans"}},   // untouched
      {"Other", {"Other", "Fallback Sans"}},               // untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(substituted(after.get(), c.family), c.list);
  }
  // Cutting again changes nothing.
  EXPECT_EQ(font_configuration_text(base, missing_font_families(after.get(), families)),
            font_configuration_text(base, missing));
}

TEST(PageFonts, NamesAreEscaped) {
  const MissingFamily odd{"A&B <C> \"D\"", {{"A&B <C> \"D\"", true}}};
  const std::string text = font_configuration_text("/x/<y>&.conf", std::span(&odd, 1));
  EXPECT_NE(text.find("<string>A&amp;B &lt;C&gt; &quot;D&quot;</string>"), std::string::npos) << text;
  EXPECT_NE(text.find(">/x/&lt;y&gt;&amp;.conf</include>"), std::string::npos) << text;
  EXPECT_TRUE(load_config(text));
}

TEST(PageFonts, TheListIsTheStylesheets) {
  const std::string css = test::read_file(TORVIN_DESK_PAGE_STYLES);
  std::smatch root;
  ASSERT_TRUE(std::regex_search(css, root, std::regex(R"(:root\s*\{[^}]*?font-family:\s*([^;]+);)")));
  std::vector<std::string> named;
  const std::string list = root[1];
  const std::regex item(R"(\s*([^,]+?)\s*(,|$))");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it) {
    std::string family = (*it)[1];
    if (family.size() >= 2 && (family.front() == '"' || family.front() == '\'')) {
      family = family.substr(1, family.size() - 2);
    }
    named.push_back(family);
  }
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.back(), "sans-serif");  // the generic family that ends it
  named.pop_back();
  EXPECT_EQ(named, std::vector<std::string>(kPageFontFamilies.begin(), kPageFontFamilies.end()));
}

}  // namespace
}  // namespace desk
