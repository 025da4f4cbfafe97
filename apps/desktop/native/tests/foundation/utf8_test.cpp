#include <gtest/gtest.h>

#include "core/error.h"
#include "platform/utf8.h"

namespace desk {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xff" "b", "a" + kFffd + "b"},
      {"\xe4\xb8", kFffd},                         // truncated at the end: one replacement
      {"\xe4\xb8" "a", kFffd + "a"},               // truncated in the middle
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},     // surrogate: each byte
      {"\xc0\xaf", kFffd + kFffd},                 // overlong
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},   // four-byte character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST(Utf8, StreamDecoderJoinsCharactersSplitAcrossChunks) {
  const std::string text = "终端输出 😀 ok";
  // Every split point, including inside multi-byte characters.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8StreamDecoder decoder;
    std::string out = decoder.feed(text.substr(0, cut));
    out += decoder.feed(text.substr(cut));
    out += decoder.finish();
    EXPECT_EQ(out, text) << "cut at " << cut;
  }
  // One byte at a time.
  Utf8StreamDecoder decoder;
  std::string out;
  for (char c : text) out += decoder.feed(std::string(1, c));
  EXPECT_EQ(out + decoder.finish(), text);
}

TEST(Utf8, StreamDecoderReplacesOnlyWhatIsInvalid) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.feed("a\xe4"), "a");
  EXPECT_EQ(decoder.feed("x"), kFffd + "x");     // the held byte could not be completed
  EXPECT_EQ(decoder.feed("\xff"), kFffd);
  EXPECT_EQ(decoder.feed("\xe4\xb8"), "");
  EXPECT_EQ(decoder.finish(), kFffd);            // left incomplete at the end
  EXPECT_EQ(decoder.finish(), "");
}

TEST(OsError, HasTheSystemDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(32), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace desk
