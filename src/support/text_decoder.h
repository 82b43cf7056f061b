// Decoding the bytes of a reply into UTF-8 text, whichever Unicode form the
// peer chose: UTF-16 when the bytes begin with its byte order mark (FF FE
// little-endian, FE FF big-endian; the mark itself is dropped), UTF-8
// otherwise. Sequences that are not valid become U+FFFD either way.
#pragma once

#include "support/text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The whole text at once. Valid UTF-8 without a UTF-16 mark comes back
// unchanged, without a copy.
std::string decode_text_lossy(std::string bytes);

// decode_text_lossy for bytes that arrive in pieces: the output is the same
// however the bytes are cut.
class TextLossyDecoder {
 public:
  // Appends the decoded form of the next bytes to `out`.
  void decode(std::string_view bytes, std::string& out);
  // Ends the text: whatever is still held back becomes U+FFFD (or, when
  // fewer than two bytes came at all, is decoded as UTF-8).
  void finish(std::string& out);

 private:
  enum class Form { undecided, utf8, utf16le, utf16be };

  void decode_utf16(std::string_view bytes, std::string& out);
  void code_unit(std::uint16_t unit, std::string& out);

  Form form_ = Form::undecided;
  std::string start_;        // the first byte while the form is undecided
  Utf8LossyDecoder utf8_;
  unsigned char odd_byte_ = 0;  // half a UTF-16 code unit
  bool has_odd_byte_ = false;
  std::uint16_t high_ = 0;   // a high surrogate waiting for its low one
};

}  // namespace support
