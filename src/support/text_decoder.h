// The bytes of a peer's text and UTF-8, whichever Unicode form the peer
// chose. Decoding follows what the peer declares and what its bytes begin
// with: a UTF-16 byte order mark (FF FE little-endian, FE FF big-endian;
// the mark itself is dropped) wins; otherwise a declared UTF-16 is read in
// the declared order, and anything else as UTF-8. Sequences that are not
// valid become U+FFFD either way.
#pragma once

#include "support/text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The form a peer declares for its bytes.
enum class TextForm {
  detect,   // nothing declared (or UTF-8, or a charset we do not read): the bytes tell
  utf16le,  // UTF-16, little-endian unless a byte order mark says otherwise
  utf16be,  // UTF-16, big-endian unless a byte order mark says otherwise
};

// The form the charset parameter of a Content-Type value declares:
// "utf-16" (TallyPrime's: little-endian, without a byte order mark) and
// "utf-16le" are utf16le, "utf-16be" is utf16be, in any case; any other
// charset, or none, is detect.
TextForm declared_text_form(std::string_view content_type);

// The whole text at once. Valid UTF-8 read as UTF-8 comes back unchanged,
// without a copy.
std::string decode_text_lossy(std::string bytes, TextForm declared = TextForm::detect);

// decode_text_lossy for bytes that arrive in pieces: the output is the same
// however the bytes are cut.
class TextLossyDecoder {
 public:
  explicit TextLossyDecoder(TextForm declared = TextForm::detect) : declared_(declared) {}

  // The most bytes decode() writes for `size` bytes (with what it held
  // back from before).
  static constexpr size_t max_output(size_t size) { return 3 * size + 12; }

  // Appends the decoded form of the next bytes to `out`.
  void decode(std::string_view bytes, std::string& out);
  // Writes it from `out` on, which has room for max_output(bytes.size());
  // returns the end of what it wrote.
  char* decode(std::string_view bytes, char* out);
  // Ends the text: whatever is still held back becomes U+FFFD (or, when
  // fewer than two bytes came at all and nothing declared UTF-16, is
  // decoded as UTF-8).
  void finish(std::string& out);

 private:
  enum class Form { undecided, utf8, utf16le, utf16be };

  // Decides the form once two bytes have come, taking what decides it off
  // `bytes` into `head` (to be decoded first; a byte order mark is
  // dropped). False while undecided: the bytes are held.
  bool settle(std::string_view& bytes, std::string& head);
  char* decode_utf16(std::string_view bytes, char* out);
  char* code_unit(std::uint16_t unit, char* out);

  TextForm declared_;
  Form form_ = Form::undecided;
  std::string start_;  // the first byte while the form is undecided
  Utf8LossyDecoder utf8_;
  std::string utf8_scratch_;    // UTF-8 on its way to a caller's buffer
  unsigned char odd_byte_ = 0;  // half a UTF-16 code unit
  bool has_odd_byte_ = false;
  std::uint16_t high_ = 0;  // a high surrogate waiting for its low one
};

// UTF-8 text as UTF-16LE, without a byte order mark. Bytes that are not
// UTF-8 become U+FFFD.
std::string encode_utf16le(std::string_view utf8);

}  // namespace support
