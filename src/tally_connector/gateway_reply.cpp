#include "tally_connector/gateway_reply.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tally_connector {

namespace {

// A control character XML 1.0 does not allow, raw or as a reference.
bool forbidden_character(unsigned value) {
  return value < 32 && value != 9 && value != 10 && value != 13;
}

bool forbidden_raw(char c) {
  return forbidden_character(static_cast<unsigned char>(c));
}

// "&" may start a reference; a forbidden control character goes.
bool needs_a_look(char c) {
  return c == '&' || forbidden_raw(c);
}

// The first byte from `from` on that needs a look, or the text's size.
// Eight bytes at a time: replies are tens of megabytes of plain text, and a
// word holding neither "&" nor any byte below 32 is passed whole.
size_t next_look(std::string_view text, size_t from) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t HIGHS = 0x8080808080808080;
  const size_t size = text.size();
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen at a time where the machine has SSE2 (every x86-64); the line
  // ends after every element do not stop it.
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i last_control = _mm_set1_epi8(31);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i allowed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, line_feed)),
                     _mm_cmpeq_epi8(bytes, carriage_return));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, amp), _mm_andnot_si128(allowed, control)));
    if (hits != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(hits)));
  }
#endif
  while (i < size) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      const std::uint64_t amp = word ^ (ONES * '&');
      // A set high bit marks a byte below 32, or a zero byte of `amp`
      // (exact as to whether there is one at all).
      if ((((word - ONES * 32) & ~word) | ((amp - ONES) & ~amp)) & HIGHS) break;
    }
    // A word that may hold one (tab, line feed and carriage return land
    // here too), or the tail of the text.
    const size_t end = std::min(size, i + 8);
    for (; i < end; ++i)
      if (needs_a_look(text[i])) return i;
  }
  return size;
}

// Whether a decimal reference has more digits than any real one.
bool has_overlong_reference(const std::string& reply) {
  size_t pos = 0;
  while ((pos = reply.find("&#", pos)) != std::string::npos) {
    size_t end = pos + 2;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
    if (end - (pos + 2) > REFERENCE_MAX_DIGITS) return true;
    pos = std::max(end, pos + 2);
  }
  return false;
}

void remove_raw_controls(std::string& reply) {
  size_t write = 0;  // reply[0, write) is the result so far
  size_t read = 0;
  for (size_t pos = next_look(reply, 0); pos < reply.size(); pos = next_look(reply, pos + 1)) {
    if (reply[pos] == '&') continue;
    if (write != read) std::copy(reply.begin() + read, reply.begin() + pos, reply.begin() + write);
    write += pos - read;
    read = pos + 1;
  }
  if (write != read) {
    std::copy(reply.begin() + read, reply.end(), reply.begin() + write);
    reply.resize(write + reply.size() - read);
  }
}

}  // namespace

void sanitize_in_place(std::string& reply) {
  remove_raw_controls(reply);
  if (has_overlong_reference(reply)) {
    // No gateway writes one: a copy is fine.
    ReplySanitizer sanitizer;
    std::string out;
    sanitizer.feed(reply, out);
    sanitizer.finish(out);
    reply = std::move(out);
    return;
  }
  size_t write = 0;  // reply[0, write) is the result so far
  size_t read = 0;
  size_t pos = 0;
  while ((pos = reply.find("&#", pos)) != std::string::npos) {
    size_t end = pos + 2;
    unsigned value = 0;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') {
      if (value < 32) value = value * 10 + static_cast<unsigned>(reply[end] - '0');
      ++end;
    }
    bool forbidden = end > pos + 2 && end < reply.size() && reply[end] == ';' && forbidden_character(value);
    if (forbidden) {
      if (write != read) std::copy(reply.begin() + read, reply.begin() + pos, reply.begin() + write);
      write += pos - read;
      read = end + 1;
    }
    pos = std::max(end, pos + 2);
  }
  if (write != read) {
    std::copy(reply.begin() + read, reply.end(), reply.begin() + write);
    reply.resize(write + reply.size() - read);
  }
}

std::string sanitize(std::string_view reply) {
  std::string out(reply);
  sanitize_in_place(out);
  return out;
}

char* ReplySanitizer::feed(std::string_view piece, char* out) {
  auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  size_t i = 0;
  while (i < piece.size()) {
    if (held_.empty()) {
      const size_t look = next_look(piece, i);
      put(piece.substr(i, look - i));
      if (look == piece.size()) return out;
      i = look + 1;
      if (piece[look] == '&') {
        held_ = "&";
        value_ = 0;
      }
      continue;  // a forbidden control character is dropped
    }
    const char c = piece[i];
    if (forbidden_raw(c)) {
      // Gone before references are looked for, so it cannot end one.
      ++i;
      continue;
    }
    if (held_.size() == 1) {
      if (c == '#') {
        held_ += c;
        ++i;
        continue;
      }
    } else if (c >= '0' && c <= '9') {
      ++i;
      if (held_.size() - 2 == REFERENCE_MAX_DIGITS) {
        // Longer than any real reference: text, so that the XML parser
        // never has to hold a reference without end either. The digits
        // that follow pass as text.
        put("&amp;");
        put(std::string_view(held_).substr(1));
        *out++ = c;
        held_.clear();
        continue;
      }
      held_ += c;
      if (value_ < 32) value_ = value_ * 10 + static_cast<unsigned>(c - '0');
      continue;
    } else if (c == ';' && held_.size() > 2) {
      if (!forbidden_character(value_)) {
        put(held_);
        *out++ = ';';
      }
      held_.clear();
      ++i;
      continue;
    }
    // No forbidden reference: what was held stays, and c is looked at
    // afresh (it may start the next reference).
    put(held_);
    held_.clear();
  }
  return out;
}

char* ReplySanitizer::finish(char* out) {
  std::memcpy(out, held_.data(), held_.size());
  out += held_.size();
  held_.clear();
  return out;
}

void ReplySanitizer::feed(std::string_view piece, std::string& out) {
  const size_t start = out.size();
  out.resize(start + max_output(piece.size()));
  out.resize(static_cast<size_t>(feed(piece, out.data() + start) - out.data()));
}

void ReplySanitizer::finish(std::string& out) {
  out.append(held_);
  held_.clear();
}

ReplyStream::ReplyStream(support::TextForm declared, std::vector<std::string> tags,
                         std::function<void(const support::XmlElement&)> on_element)
    : decoder_(declared),
      xml_(std::move(tags), std::move(on_element)),
      decoded_(new char[support::TextLossyDecoder::max_output(SLICE)]) {}

void ReplyStream::feed(std::string_view bytes) {
  while (!parse_error_ && !bytes.empty()) {
    const std::string_view slice = bytes.substr(0, SLICE);
    bytes.remove_prefix(slice.size());
    const char* end = decoder_.decode(slice, decoded_.get());
    parse({decoded_.get(), static_cast<size_t>(end - decoded_.get())}, false);
  }
}

void ReplyStream::finish() {
  if (parse_error_) return;
  std::string rest;
  decoder_.finish(rest);
  parse(rest, true);
}

void ReplyStream::parse(std::string_view decoded, bool end) {
  try {
    // Sanitised straight into the parser's buffer.
    xml_.feed_written(ReplySanitizer::max_output(decoded.size()), [&](char* out) {
      char* written = sanitizer_.feed(decoded, out);
      if (end) written = sanitizer_.finish(written);
      return static_cast<size_t>(written - out);
    });
    if (end) xml_.finish();
  } catch (const support::XmlParseError& e) {
    parse_error_ = e.what();
  }
}

}  // namespace tally_connector
