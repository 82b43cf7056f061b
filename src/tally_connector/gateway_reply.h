// From a gateway reply's bytes to XML. TallyPrime writes characters XML 1.0
// forbids into texts, both as decimal references ("&#4; Primary") and raw
// ("2024\x05" "1036" in a STATKEY); either would make the parser reject the
// whole reply, so they are removed before parsing.
#pragma once

#include "support/text_decoder.h"
#include "support/xml_tree.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally_connector {

// A decimal character reference with more digits than this is longer than
// any real one (leading zeros included).
inline constexpr size_t REFERENCE_MAX_DIGITS = 10;

// Removes the C0 control characters XML 1.0 forbids (all below 32 except
// tab, line feed and carriage return), raw or as decimal references (&#4;).
// Raw ones go first, as if they had never been there. Hexadecimal
// references stay. A run of more than REFERENCE_MAX_DIGITS digits after
// "&#" is made text: its "&" is written "&amp;", so the XML parser reads it
// as text, not as a reference.
std::string sanitize(std::string_view reply);

// sanitize in place; replies can be tens of megabytes.
void sanitize_in_place(std::string& reply);

// sanitize for a reply that arrives in pieces: the output is the same
// however the reply is cut. What may be the start of a reference at the end
// of a piece ("&", "&#1") is held back until the next piece settles it;
// never more than REFERENCE_MAX_DIGITS + 2 bytes are held.
class ReplySanitizer {
 public:
  // The most feed() and finish() together write for a piece of `size`
  // bytes.
  static constexpr size_t max_output(size_t size) { return 2 * size + 2 * (REFERENCE_MAX_DIGITS + 2); }

  // Writes the sanitised form of the next piece from `out` on; returns the
  // end of what it wrote.
  char* feed(std::string_view piece, char* out);
  // Ends the reply: whatever is held back was no reference and is kept.
  char* finish(char* out);

  // The same, appending to `out`.
  void feed(std::string_view piece, std::string& out);
  void finish(std::string& out);

 private:
  std::string held_;    // empty, "&", or "&#" and digits
  unsigned value_ = 0;  // of the digits held, up to where it cannot be forbidden
};

// A reply read as it arrives, never held whole: its bytes are decoded as the
// reply declares, sanitised and parsed piece by piece, and every element
// with one of the tags is handed to `on_element` once it is complete (see
// support::XmlElementStream).
class ReplyStream {
 public:
  ReplyStream(support::TextForm declared, std::vector<std::string> tags,
              std::function<void(const support::XmlElement&)> on_element);

  // The next bytes; ignored once the reply has proved not well-formed.
  // Throws what `on_element` threw.
  void feed(std::string_view bytes);
  // The end of the reply.
  void finish();
  // Drops elements that grow past `max_bytes` as they stream (see
  // support::XmlElementStream::limit_elements). Call before the first feed().
  void limit_elements(size_t max_bytes, std::function<void(const support::XmlElement&)> on_oversized) {
    xml_.limit_elements(max_bytes, std::move(on_oversized));
  }
  // The XML parser's description once the reply has proved not
  // well-formed (expat may word and place it differently depending on where
  // the pieces were cut).
  const std::optional<std::string>& parse_error() const { return parse_error_; }

 private:
  // The reply is decoded this many bytes at a time, so that what is held
  // decoded stays small whatever size the pieces come in.
  static constexpr size_t SLICE = 64 * 1024;

  void parse(std::string_view decoded, bool end);

  support::TextLossyDecoder decoder_;
  ReplySanitizer sanitizer_;
  support::XmlElementStream xml_;
  // Room for one slice decoded, reused from slice to slice.
  std::unique_ptr<char[]> decoded_;
  std::optional<std::string> parse_error_;
};

}  // namespace tally_connector
