#include "support/text_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

std::string in_pieces(std::string_view bytes, size_t i, size_t j) {
  TextLossyDecoder decoder;
  std::string out;
  decoder.decode(bytes.substr(0, i), out);
  decoder.decode(bytes.substr(i, j - i), out);
  decoder.decode(bytes.substr(j), out);
  decoder.finish(out);
  return out;
}

TEST(TextDecoder, Utf16AfterItsByteOrderMarkElseUtf8) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-16LE", "\xFF\xFE<\0\xE9\0\x34\x06=\xD8\x00\xDE"s, "<\xC3\xA9\xD8\xB4\xF0\x9F\x98\x80"},
      {"UTF-16BE", "\xFE\xFF\0<\0\xE9\x06\x34\xD8=\xDE\x00"s, "<\xC3\xA9\xD8\xB4\xF0\x9F\x98\x80"},
      {"lone surrogates and half a unit", "\xFF\xFE\x00\xDC" "a\0\x00\xD8" "b\0\x00\xD8" "c"s,
       "\xEF\xBF\xBD" "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"only the mark", "\xFF\xFE", ""},
      {"UTF-8 stays", "<A>\xD8\xB4</A>", "<A>\xD8\xB4</A>"},
      {"invalid UTF-8", "a\xFF\xFE", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"UTF-8 mark stays", "\xEF\xBB\xBF<A/>", "\xEF\xBB\xBF<A/>"},
      {"one byte", "\xFF", "\xEF\xBF\xBD"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text_lossy(c.bytes), c.text) << c.name;
    for (size_t i = 0; i <= c.bytes.size(); ++i)
      for (size_t j = i; j <= c.bytes.size(); ++j)
        EXPECT_EQ(in_pieces(c.bytes, i, j), c.text) << c.name << " cut at " << i << ", " << j;
  }
}

}  // namespace
}  // namespace support
