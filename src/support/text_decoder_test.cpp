#include "support/text_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

std::string in_pieces(std::string_view bytes, size_t i, size_t j, TextForm declared = TextForm::detect) {
  TextLossyDecoder decoder(declared);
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
      {"lone surrogates and half a unit",
       "\xFF\xFE\x00\xDC"
       "a\0\x00\xD8"
       "b\0\x00\xD8"
       "c"s,
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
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

// As TallyPrime answers a UTF-16 request: declared, without a mark.
TEST(TextDecoder, DeclaredUtf16IsReadInItsOrderUnlessAMarkSaysOtherwise) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    TextForm declared;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"declared, no mark", TextForm::utf16le, "<\0E\0\x34\x06=\xD8\x00\xDE"s, "<E\xD8\xB4\xF0\x9F\x98\x80"},
      {"big-endian declared", TextForm::utf16be, "\0<\0E\x06\x34"s, "<E\xD8\xB4"},
      {"the mark wins", TextForm::utf16le, "\xFE\xFF\0<\x06\x34"s, "<\xD8\xB4"},
      {"a mark in the declared order is dropped", TextForm::utf16le, "\xFF\xFE<\0"s, "<"},
      {"odd trailing byte", TextForm::utf16le, "<\0A\0B"s, "<A\xEF\xBF\xBD"},
      {"one byte only", TextForm::utf16le, "<", "\xEF\xBF\xBD"},
      {"unpaired surrogates", TextForm::utf16le, "\x00\xD8<\0\x00\xDC>\0\x00\xD8"s,
       "\xEF\xBF\xBD<\xEF\xBF\xBD>\xEF\xBF\xBD"},
      {"long ASCII runs and a character between", TextForm::utf16le,
       "<\0E\0N\0V\0E\0L\0O\0P\0E\0>\0\x39\x06"
       "a\0b\0c\0d\0e\0f\0g\0h\0"s,
       "<ENVELOPE>\xD8\xB9"
       "abcdefgh"},
      {"nothing", TextForm::utf16le, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text_lossy(c.bytes, c.declared), c.text) << c.name;
    for (size_t i = 0; i <= c.bytes.size(); ++i)
      for (size_t j = i; j <= c.bytes.size(); ++j)
        EXPECT_EQ(in_pieces(c.bytes, i, j, c.declared), c.text) << c.name << " cut at " << i << ", " << j;
  }
}

// Long runs of ASCII go many code units at a time: a character of any other
// kind at any place in or after such a run still comes out right, through
// both ways of handing the output over.
TEST(TextDecoder, LongAsciiRunsAroundOtherCharacters) {
  const std::string run = "<VOUCHER>0123456789abcdefghijklmnopqrstuvwxyz</VOUCHER>\r\n";
  for (const std::string other : {"\xD8\xB9", "\xC3\xA9", "\xE2\x82\xB9", "\xF0\x9F\x98\x80", "\x7F"}) {
    for (size_t at = 0; at <= run.size(); ++at) {
      const std::string text = run.substr(0, at) + other + run.substr(at) + run;
      const std::string bytes = encode_utf16le(text);
      EXPECT_EQ(decode_text_lossy(bytes, TextForm::utf16le), text) << "at " << at;
      TextLossyDecoder decoder(TextForm::utf16le);
      std::string out(TextLossyDecoder::max_output(bytes.size()), '\0');
      out.resize(static_cast<size_t>(decoder.decode(bytes, out.data()) - out.data()));
      decoder.finish(out);
      EXPECT_EQ(out, text) << "at " << at << ", into a buffer";
      EXPECT_EQ(in_pieces(bytes, at, bytes.size() - at, TextForm::utf16le), text)
          << "at " << at << ", in pieces";
    }
  }
}

TEST(TextDecoder, FormDeclaredByTheContentType) {
  struct Case {
    const char* content_type;
    TextForm form;
  } cases[] = {
      {"text/xml; charset=utf-16", TextForm::utf16le},
      {"text/xml;charset=UTF-16", TextForm::utf16le},
      {"text/xml; Charset=\"utf-16le\"", TextForm::utf16le},
      {"text/xml; q=1; charset=utf-16BE", TextForm::utf16be},
      {"text/xml; charset=utf-8", TextForm::detect},
      {"text/xml", TextForm::detect},
      {"text/xml; charset", TextForm::detect},
      {"", TextForm::detect},
      {"text/xml; charset=utf-16x", TextForm::detect},
  };
  for (const Case& c : cases) EXPECT_EQ(declared_text_form(c.content_type), c.form) << c.content_type;
}

TEST(TextDecoder, EncodesUtf16LittleEndianWithoutMark) {
  using namespace std::string_literals;
  EXPECT_EQ(encode_utf16le("<\xD8\xB4\xF0\x9F\x98\x80"), "<\0\x34\x06=\xD8\x00\xDE"s);
  EXPECT_EQ(encode_utf16le("a\xFF"), "a\0\xFD\xFF"s);
  EXPECT_EQ(encode_utf16le(""), "");
  const std::string text = "Mu\xC3\xA9 \xD8\xB9\xD9\x85\xD8\xA7\xD9\x86 \xF0\x9F\x98\x80 & more";
  EXPECT_EQ(decode_text_lossy(encode_utf16le(text), TextForm::utf16le), text);
}

}  // namespace
}  // namespace support
