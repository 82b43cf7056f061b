#include "support/text_decoder.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace support {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

char* put_replacement(char* out) {
  std::memcpy(out, REPLACEMENT.data(), REPLACEMENT.size());
  return out + REPLACEMENT.size();
}

char* put_utf8(std::uint32_t code_point, char* out) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

bool starts_utf16(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// Whether the charset value names UTF-16, and in which order.
TextForm utf16_form(std::string_view charset) {
  std::string name;
  for (char c : charset) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (name == "utf-16" || name == "utf-16le") return TextForm::utf16le;
  if (name == "utf-16be") return TextForm::utf16be;
  return TextForm::detect;
}

}  // namespace

TextForm declared_text_form(std::string_view content_type) {
  // type/subtype; name=value; ... with names in any case.
  size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    const std::string_view parameter = content_type.substr(0, semicolon);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name;
    for (char c : parameter.substr(0, equals)) {
      if (c == ' ' || c == '\t') continue;
      name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (name == "charset") return utf16_form(parameter.substr(equals + 1));
  }
  return TextForm::detect;
}

std::string decode_text_lossy(std::string bytes, TextForm declared) {
  if (declared == TextForm::detect && !starts_utf16(bytes))
    return is_valid_utf8(bytes) ? std::move(bytes) : decode_utf8_lossy(bytes);
  TextLossyDecoder decoder(declared);
  std::string out;
  decoder.decode(bytes, out);
  decoder.finish(out);
  return out;
}

bool TextLossyDecoder::settle(std::string_view& bytes, std::string& head) {
  if (form_ != Form::undecided) return true;
  // Two bytes decide; a first byte on its own is held until then.
  if (start_.size() + bytes.size() < 2) {
    start_.append(bytes);
    bytes = {};
    return false;
  }
  const size_t taken = 2 - start_.size();
  head = start_;
  head.append(bytes.substr(0, taken));
  bytes.remove_prefix(taken);
  start_.clear();
  if (head == "\xFF\xFE") {
    form_ = Form::utf16le;
    head.clear();
  } else if (head == "\xFE\xFF") {
    form_ = Form::utf16be;
    head.clear();
  } else if (declared_ == TextForm::detect) {
    form_ = Form::utf8;
  } else {
    form_ = declared_ == TextForm::utf16le ? Form::utf16le : Form::utf16be;
  }
  return true;
}

void TextLossyDecoder::decode(std::string_view bytes, std::string& out) {
  std::string head;
  if (!settle(bytes, head)) return;
  if (form_ == Form::utf8) {
    utf8_.decode(head, out);
    utf8_.decode(bytes, out);
    return;
  }
  // Every two bytes give at most three; a code unit held from before may
  // add a replacement character.
  const size_t start = out.size();
  out.resize(start + 3 * ((head.size() + bytes.size()) / 2 + 1) + REPLACEMENT.size());
  char* end = decode_utf16(bytes, decode_utf16(head, out.data() + start));
  out.resize(static_cast<size_t>(end - out.data()));
}

char* TextLossyDecoder::decode(std::string_view bytes, char* out) {
  std::string head;
  if (!settle(bytes, head)) return out;
  if (form_ != Form::utf8) return decode_utf16(bytes, decode_utf16(head, out));
  utf8_.decode(head, utf8_scratch_);
  utf8_.decode(bytes, utf8_scratch_);
  std::memcpy(out, utf8_scratch_.data(), utf8_scratch_.size());
  out += utf8_scratch_.size();
  utf8_scratch_.clear();
  return out;
}

char* TextLossyDecoder::decode_utf16(std::string_view bytes, char* w) {
  if (bytes.empty()) return w;
  const bool little = form_ == Form::utf16le;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  if (has_odd_byte_) {
    const unsigned char second = *p++;
    w = code_unit(little ? static_cast<std::uint16_t>(odd_byte_ | (second << 8))
                         : static_cast<std::uint16_t>((odd_byte_ << 8) | second),
                  w);
    has_odd_byte_ = false;
  }
  // Four code units below U+0080 at a time: the markup and most texts of a
  // reply. The mask marks every bit but the seven of an ASCII character,
  // in the byte order of the form, whatever the machine's.
  static constexpr unsigned char LE_MASK[8] = {0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF};
  static constexpr unsigned char BE_MASK[8] = {0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80, 0xFF, 0x80};
  std::uint64_t mask;
  std::memcpy(&mask, little ? LE_MASK : BE_MASK, 8);
  const int low = little ? 0 : 1;  // where the character's byte is
  while (end - p >= 2) {
    if (high_ == 0) {
#if defined(__SSE2__)
      // Sixteen at a time where the machine has SSE2 (every x86-64), in the
      // order TallyPrime writes.
      if (little) {
        const __m128i non_ascii = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (end - p >= 32) {
          const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
          const __m128i high_bits = _mm_and_si128(_mm_or_si128(first, second), non_ascii);
          if (_mm_movemask_epi8(_mm_cmpeq_epi16(high_bits, zero)) != 0xFFFF) break;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(first, second));
          w += 16;
          p += 32;
        }
      }
#endif
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & mask) != 0) break;
        w[0] = static_cast<char>(p[low]);
        w[1] = static_cast<char>(p[low + 2]);
        w[2] = static_cast<char>(p[low + 4]);
        w[3] = static_cast<char>(p[low + 6]);
        w += 4;
        p += 8;
      }
      if (end - p < 2) break;
    }
    const auto unit = little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                             : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    p += 2;
    w = code_unit(unit, w);
  }
  if (p < end) {
    odd_byte_ = *p;
    has_odd_byte_ = true;
  }
  return w;
}

char* TextLossyDecoder::code_unit(std::uint16_t unit, char* out) {
  if (high_ != 0) {
    const std::uint32_t high = high_;
    high_ = 0;
    if (is_low_surrogate(unit)) return put_utf8(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00u), out);
    out = put_replacement(out);  // a high surrogate alone
  }
  if (is_high_surrogate(unit)) {
    high_ = unit;
    return out;
  }
  if (is_low_surrogate(unit)) return put_replacement(out);
  return put_utf8(unit, out);
}

void TextLossyDecoder::finish(std::string& out) {
  if (form_ == Form::undecided) {
    if (declared_ == TextForm::detect) {
      form_ = Form::utf8;
      utf8_.decode(start_, out);
    } else {
      // Half a code unit, the only byte there is.
      form_ = declared_ == TextForm::utf16le ? Form::utf16le : Form::utf16be;
      has_odd_byte_ = !start_.empty();
    }
    start_.clear();
  }
  if (form_ == Form::utf8) {
    utf8_.finish(out);
    return;
  }
  if (high_ != 0) out += REPLACEMENT;
  if (has_odd_byte_) out += REPLACEMENT;
  high_ = 0;
  has_odd_byte_ = false;
}

std::string encode_utf16le(std::string_view utf8) {
  std::string repaired;
  if (!is_valid_utf8(utf8)) {
    repaired = decode_utf8_lossy(utf8);
    utf8 = repaired;
  }
  // No character takes more bytes in UTF-16 than twice its UTF-8 length.
  std::string out(utf8.size() * 2, '\0');
  char* w = out.data();
  auto unit = [&](std::uint32_t u) {
    *w++ = static_cast<char>(u & 0xFF);
    *w++ = static_cast<char>(u >> 8);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  while (p < end) {
    // Eight ASCII characters at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080u) != 0) break;
      for (int k = 0; k < 8; ++k) w[2 * k] = static_cast<char>(p[k]);  // high bytes are zero already
      w += 16;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code_point = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (p[k] & 0x3F);
    p += length;
    if (code_point < 0x10000) {
      unit(code_point);
    } else {
      unit(0xD800 + ((code_point - 0x10000) >> 10));
      unit(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

}  // namespace support
