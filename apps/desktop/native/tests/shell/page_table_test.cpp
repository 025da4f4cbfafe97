// The packaged page as the desk serves it: every stored file decompresses to
// its recorded size, the document names only files of the table, the script
// digests match the scripts, and each request path gets the right file.
#include <gtest/gtest.h>
#include <glib.h>

#include <regex>
#include <set>
#include <string>

#include "shell/bridge_protocol.h"
#include "shell/desk_config.h"
#include "shell/page_assets.h"
#include "shell/page_table.h"

namespace desk {
namespace {

// Checks the packed page from stored bytes up to the finished configuration and start script. The
// first tests unpack table entries and follow the document's references, the next ones cover path
// lookup, damaged data and the content security policy, and the last ones the bridge script with
// its slot for start answers. sha256_digest recomputes a script's digest as a quoted policy
// source, so it can be compared directly with the table's entries. The tests share no state beyond
// the built-in table.
std::string sha256_digest(const std::string& content) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(content.data()), content.size());
  guint8 digest[32];
  // Goes in as the buffer's capacity and comes back as the number of bytes written; the 32 bytes
  // become 44 base64 characters.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string text = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return text;
}

TEST(PageTable, EveryFileDecompressesToItsSizeAndScriptsHaveTheirDigest) {
  std::set<std::string> digests(page_table::script_digests().begin(),
                                page_table::script_digests().end());
  // Counted so that a digest without a script is noticed too: the check in the loop only proves
  // that each script has a digest. Since the set drops duplicates, two scripts with identical
  // content would make the counts differ.
  std::size_t scripts = 0;
  for (const auto& file : page_table::files()) {
    SCOPED_TRACE(std::string(file.path));
    auto content = decompress_page_file(file);
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(content->size(), file.size);
    EXPECT_LT(file.stored.size(), file.size + 64);  // compressed, not stored raw
    if (file.path.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(digests.contains(sha256_digest(*content)));
    }
  }
  EXPECT_EQ(scripts, digests.size());
}

TEST(PageTable, TheDocumentRefersOnlyToFilesOfTheTable) {
  auto document = serve_page_file("/index.html");
  ASSERT_TRUE(document.has_value());
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote.
  const std::regex reference(R"re((?:src|href)="([^"]+)")re");
  std::size_t found = 0;
  for (std::sregex_iterator it(document->body.begin(), document->body.end(), reference), end;
       it != end; ++it) {
    const std::string path = (*it)[1];
    // Looked up in the table rather than served, because serving answers an unknown path with the
    // document and would hide a dangling reference.
    EXPECT_NE(find_page_file(path), nullptr) << path;
    ++found;
  }
  EXPECT_GE(found, 2u);  // the script and the stylesheet
}

TEST(PageTable, RequestPathsAndContentTypes) {
  const auto& first_script = [] {
    for (const auto& file : page_table::files()) {
      if (file.path.ends_with(".js")) return std::string(file.path);
    }
    return std::string();
  }();
  // An empty name would be served as the document, so a table without scripts has to stop the test
  // here.
  ASSERT_FALSE(first_script.empty());
  const struct {
    std::string request;
    std::string served;
    std::string type;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8"},
      {"", "/index.html", "text/html; charset=utf-8"},
      {"/index.html", "/index.html", "text/html; charset=utf-8"},
      {"/no/such/file.js", "/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "/index.html", "text/html; charset=utf-8"},  // exact lookup only
      {"/../index.html", "/index.html", "text/html; charset=utf-8"},
      {first_script, first_script, "text/javascript; charset=utf-8"},
      {first_script + "/", "/index.html", "text/html; charset=utf-8"},
  };
  // Whatever does not match a stored path exactly, be it wrong case, a parent step or a trailing
  // slash, gets the document with its HTML type instead of an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto file = serve_page_file(c.request);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, c.served);
    EXPECT_EQ(file->content_type, c.type);
  }
  EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css; charset=utf-8");
  // The dot is in a directory name, so it must not count as an extension.
  EXPECT_EQ(content_type_for("/a.b/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/file"), "application/octet-stream");
}

TEST(PageTable, DamagedStoredFileIsAnErrorNotGarbage) {
  const auto& real = *find_page_file("/index.html");
  std::string stored(reinterpret_cast<const char*>(real.stored.data()), real.stored.size());
  // Only points at the bytes it is given; the shortened copy below lives until its whole statement
  // ends, which covers the decompression.
  const auto as_file = [](const std::string& bytes, std::size_t size) {
    return page_table::PackedFile{
        "/index.html", {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, size};
  };
  EXPECT_FALSE(decompress_page_file(as_file(stored.substr(0, stored.size() / 2), real.size)));
  EXPECT_FALSE(decompress_page_file(as_file(stored, real.size - 1)));  // longer than recorded
  EXPECT_FALSE(decompress_page_file(as_file(stored, real.size + 1)));  // shorter than recorded
  // The same bytes with the right size pass, so the failures above come from the damage and not
  // from the repacking.
  EXPECT_TRUE(decompress_page_file(as_file(stored, real.size)));
}

TEST(PageTable, PolicyAllowsOnlyThePagesOwnFiles) {
  const std::string_view digests[] = {"'sha256-abc='"};
  const std::string policy = content_security_policy(digests);
  for (const char* part :
       {"default-src 'self'", "script-src 'self' 'sha256-abc='", "style-src 'self' 'unsafe-inline'",
        "object-src 'none'", "frame-src 'none'", "frame-ancestors 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // Inline styles are allowed, so a search for the bare keyword would always hit; this looks for
  // it right after the script sources.
  EXPECT_EQ(policy.find("script-src 'self' 'sha256-abc=' 'unsafe-inline'"), std::string::npos);
}

TEST(DeskConfig, PackagedAndDevelopmentPages) {
  auto packaged = build_desk_config(PageSource::Packaged);
  ASSERT_TRUE(packaged.has_value()) << packaged.error();
  EXPECT_EQ(packaged->page_url, "torvin-desk://app/index.html");
  EXPECT_EQ(packaged->identity.version, "0.2.2");
  EXPECT_EQ(packaged->identity.identifier, "com.torvin.desk");
  EXPECT_NE(packaged->content_security_policy.find(page_table::script_digests().front()),
            std::string::npos);

  auto dev = build_desk_config(PageSource::DevServer);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->page_url, "http://127.0.0.1:1420/");
}

TEST(BridgeScript, IsEmbeddedWhole) {
  const std::string_view script = page_table::bridge_script();
  EXPECT_NE(script.find("Object.defineProperty(window, 'torvinDesk'"), std::string_view::npos);
  // A truncated copy could still contain the definition above, but not the closing call.
  EXPECT_TRUE(script.ends_with("})();\n"));
}

TEST(BridgeScript, TakesTheStartAnswersInItsSlot) {
  const std::string_view script = page_table::bridge_script();
  const auto slot = script.find(kStartAnswersSlot);
  ASSERT_NE(slot, std::string_view::npos);
  EXPECT_EQ(script.find(kStartAnswersSlot, slot + 1), std::string_view::npos) << "one slot only";

  nlohmann::ordered_json answers;
  // Holds a quote, closing brackets, a script end tag, a line separator and a backslash, which
  // could end the string or the script early if inserted unescaped.
  answers["get_workspace_cwd"] = reply_value(nlohmann::ordered_json("\"}));</script>\u2028\\"));
  answers["check_desk_update"] = reply_value(std::unexpected(std::string("offline")));
  const std::string composed = bridge_script_with_start_answers(script, answers);
  const std::string_view after = script.substr(slot + kStartAnswersSlot.size());
  ASSERT_TRUE(composed.starts_with(script.substr(0, slot)));
  ASSERT_TRUE(composed.ends_with(after));
  // What replaced the slot is the composed text minus the unchanged parts around it: with 100
  // characters before, 700 after and 1000 in all, it is the 200 from position 100.
  const std::string literal =
      composed.substr(slot, composed.size() - slot - after.size());
  EXPECT_EQ(nlohmann::ordered_json::parse(literal), answers) << literal;

  EXPECT_EQ(bridge_script_with_start_answers("no slot here", answers), "no slot here");
}

}  // namespace
}  // namespace desk
