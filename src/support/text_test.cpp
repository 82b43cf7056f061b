#include "support/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace support {
namespace {

#define FFFD "\xEF\xBF\xBD"

// Expected results are Python's bytes.decode("utf-8", "replace").
const std::vector<std::pair<std::string, std::string>> DECODE_CASES = {
    {"plain ascii text", "plain ascii text"},
    {"a€b", "a€b"},
    {"\xD8\xB5\xD9\x86 \xF4\x8F\xBF\xBF \xEF\xBF\xBF", "\xD8\xB5\xD9\x86 \xF4\x8F\xBF\xBF \xEF\xBF\xBF"},
    {"", ""},
    {"\xE2\x82", FFFD},                                 // truncated
    {"\xE2\x82-", FFFD "-"},                            // interrupted
    {"\xFF\xFE", FFFD FFFD},                            // never valid
    {"\x80", FFFD},                                     // lone continuation
    {"\xED\xA0\x80", FFFD FFFD FFFD},                   // surrogate
    {"\xC0\xAF", FFFD FFFD},                            // overlong
    {"\xE0\x80\x80", FFFD FFFD FFFD},                   // overlong
    {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},          // above U+10FFFF
    {"\xF0\x9F\x98", FFFD},                             // truncated 4-byte
    {"\xF1\x80\x80", FFFD},                             // truncated 4-byte
    {"\xF0\x90\x80\xE2\x82\xAC", FFFD "\xE2\x82\xAC"},  // next sequence kept
    {"\xF0\x9F\x98\x80\xC2", "\xF0\x9F\x98\x80" FFFD},
    {"\xC2\xC2\xA9", FFFD "\xC2\xA9"},
    {"abcdefghijklmnop\xFFqrstuvwxyz0123", "abcdefghijklmnop" FFFD "qrstuvwxyz0123"},
};

TEST(Text, DecodeReplacesEachMaximalInvalidSubpart) {
  for (const auto& [bytes, text] : DECODE_CASES) {
    EXPECT_EQ(decode_utf8_lossy(bytes), text) << bytes;
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text) << bytes;
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(bytes)));
  }
}

// Decodes the bytes cut at the given offsets (ascending).
std::string _decode_in_pieces(std::string_view bytes, const std::vector<size_t>& cuts) {
  Utf8LossyDecoder decoder;
  std::string out;
  size_t from = 0;
  for (size_t cut : cuts) {
    decoder.decode(bytes.substr(from, cut - from), out);
    from = cut;
  }
  decoder.decode(bytes.substr(from), out);
  decoder.finish(out);
  return out;
}

TEST(Text, DecoderInPiecesGivesTheWholeTextsResult) {
  // Every cut into three pieces (empty ones too) of the table's bytes.
  for (const auto& [bytes, text] : DECODE_CASES) {
    for (size_t i = 0; i <= bytes.size(); ++i) {
      for (size_t j = i; j <= bytes.size(); ++j) {
        EXPECT_EQ(_decode_in_pieces(bytes, {i, j}), text) << bytes << " cut at " << i << ", " << j;
      }
    }
  }
  // Random bytes rich in lead and continuation bytes, cut at random places.
  std::mt19937 random(20260101);
  const std::vector<std::string> parts = {
      "a",    "<",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F",
      "\x80", "\xBF", "\xED\xA0", "\xE0\x80",     "\xF4\x90",         "\xC0", "\xFF"};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int k = 0; k < length; ++k)
      bytes += parts[std::uniform_int_distribution<size_t>(0, parts.size() - 1)(random)];
    std::vector<size_t> cuts(std::uniform_int_distribution<size_t>(0, 8)(random));
    for (size_t& cut : cuts) cut = std::uniform_int_distribution<size_t>(0, bytes.size())(random);
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(_decode_in_pieces(bytes, cuts), decode_utf8_lossy(bytes)) << "round " << round;
  }
}

std::string _utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every character Python's str.strip() removes, and neighbours it keeps.
TEST(Text, TrimRemovesExactlyTheWhiteSpaceSet) {
  const std::vector<char32_t> blanks = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,
                                        0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                        0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : blanks) {
    const std::string b = _utf8(c);
    EXPECT_EQ(trim(b + b + "x y" + b), "x y") << std::hex << static_cast<uint32_t>(c);
    EXPECT_EQ(trim_left(b + "x" + b), "x" + b) << std::hex << static_cast<uint32_t>(c);
    EXPECT_EQ(trim_right(b + "x" + b), b + "x") << std::hex << static_cast<uint32_t>(c);
    EXPECT_TRUE(is_blank(b + " " + b)) << std::hex << static_cast<uint32_t>(c);
  }
  const std::vector<char32_t> kept = {0x08,   0x0E,   0x21,   0x84,   0xA1,   0x180E, 0x1681, 0x200B,
                                      0x2027, 0x202A, 0x2030, 0x205E, 0x2060, 0x3001, 0xFEFF};
  for (char32_t c : kept) {
    const std::string k = _utf8(c);
    EXPECT_EQ(trim(" " + k + " "), k) << std::hex << static_cast<uint32_t>(c);
    EXPECT_FALSE(is_blank(k)) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_TRUE(is_blank(""));
  EXPECT_EQ(trim("\x04 x"), "\x04 x");
}

TEST(Text, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(to_lower_ascii("ÄBc-Z@[`{"), "Äbc-z@[`{");
  EXPECT_EQ(to_upper_ascii("äbC-z@[`{"), "äBC-Z@[`{");
}

TEST(Text, UnicodeCaseMapsEveryScriptOneToOne) {
  struct Case {
    std::string lower, upper;
  };
  const std::vector<Case> pairs = {
      {"box", "BOX"},     {"äöü", "ÄÖÜ"}, {"привет", "ПРИВЕТ"},
      {"αβγ", "ΑΒΓ"},     {"ⱥ", "Ⱥ"},  // three bytes in lower case, two in upper case
      {"𐐨", "𐐀"},                      // outside the BMP
      {"صندوق", "صندوق"},              // no case
      {"12 kg", "12 KG"},
  };
  for (const auto& [lower, upper] : pairs) {
    EXPECT_EQ(to_upper(lower), upper);
    EXPECT_EQ(to_lower(upper), lower);
  }
  // Simple mappings only: no ß -> SS, no final sigma, dotless i stays one letter.
  EXPECT_EQ(to_upper("straße"), "STRAßE");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδοσ");
  // Windows maps the dotless i to I; Wine's case tables leave it as it is.
  if (!testing_support::running_under_wine()) {
    EXPECT_EQ(to_upper("ı"), "I");
  }
  EXPECT_EQ(to_upper("a\xFFz"), "A\xFFZ");
}

TEST(Text, Utf8LengthCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("ZRC-1"), 5u);
  EXPECT_EQ(utf8_length("فاتورة"), 6u);
  EXPECT_EQ(utf8_length("a\xF0\x9F\x98\x80"
                        "b"),
            3u);
}

TEST(Text, SearchAndReplace) {
  EXPECT_TRUE(starts_with("Running", "Run"));
  EXPECT_FALSE(starts_with("Run", "Running"));
  EXPECT_TRUE(contains("Duties & Taxes", "Taxes"));
  EXPECT_FALSE(contains("Duties", "taxes"));

  struct Case {
    std::string text, from, to, expected;
  };
  const std::vector<Case> cases = {
      {"a&amp;lt;b", "&amp;", "&", "a&lt;b"},  // one pass, no re-scan
      {"aaa", "aa", "b", "ba"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

}  // namespace
}  // namespace support
