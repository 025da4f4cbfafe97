#include "shell/page_fonts.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace desk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigName = "page-fonts.conf";

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

const FcChar8* fc_text(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

bool has_font_of_its_own(FcConfig* config, const std::string& family) {
  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(family));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(config, pattern.get(), objects);
  FcObjectSetDestroy(objects);
  const bool found = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  return found;
}

// The family list a lookup of `family` gets after the configuration, with
// each entry's binding, substituted as WebKit substitutes it.
std::vector<FontAlias> substituted_families(FcConfig* config, const std::string& family) {
  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, fc_text(family));
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  std::vector<FontAlias> list;
  FcPatternIter iter;
  if (!FcPatternFindIter(pattern.get(), &iter, FC_FAMILY)) return list;
  const int count = FcPatternIterValueCount(pattern.get(), &iter);
  for (int id = 0; id < count; ++id) {
    FcValue value;
    FcValueBinding binding;
    if (FcPatternIterGetValue(pattern.get(), &iter, id, &value, &binding) != FcResultMatch ||
        value.type != FcTypeString) {
      continue;
    }
    list.push_back({reinterpret_cast<const char*>(value.u.s), binding != FcValueBindingWeak});
  }
  return list;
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

}  // namespace

std::vector<MissingFamily> missing_font_families(FcConfig* config,
                                                 std::span<const std::string_view> families) {
  std::vector<MissingFamily> missing;
  for (const std::string_view name : families) {
    const std::string family(name);
    if (has_font_of_its_own(config, family)) continue;
    std::vector<FontAlias> list = substituted_families(config, family);
    // Only a list that still starts with the family is the one the rule
    // below matches; a configuration that put something before it is left
    // to do what it does.
    if (list.empty() || list.front().family != family) continue;
    std::size_t last_strong = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].strong) last_strong = i;
    }
    list.resize(last_strong + 1);
    list.front().strong = true;
    missing.push_back({family, std::move(list)});
  }
  return missing;
}

std::string font_configuration_text(const fs::path& base_file, std::span<const MissingFamily> missing) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<!-- Written by the desk for its page at every start: the configuration below,\n"
      "     and for each family the page names but no font carries, its list cut\n"
      "     after the last alias that may stand in for it. -->\n"
      "<fontconfig>\n";
  text += "  <include ignore_missing=\"yes\">" + xml_escaped(base_file.string()) + "</include>\n";
  for (const MissingFamily& entry : missing) {
    text += "  <match target=\"pattern\">\n";
    text += "    <test name=\"family\" qual=\"first\"><string>" + xml_escaped(entry.family) +
            "</string></test>\n";
    bool first = true;
    for (const FontAlias& alias : entry.kept) {
      text += std::string("    <edit name=\"family\" mode=\"") +
              (first ? "assign_replace" : "append_last") + "\" binding=\"" +
              (alias.strong ? "strong" : "weak") + "\"><string>" + xml_escaped(alias.family) +
              "</string></edit>\n";
      first = false;
    }
    text += "  </match>\n";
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
  const std::vector<MissingFamily> missing = missing_font_families(nullptr, kPageFontFamilies);
  if (missing.empty()) return {};

  // Usually the same as last time: then it is only read, not written and
  // synced again on every start.
  const std::string text = font_configuration_text(base_file, missing);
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
