#include "support/text_decoder.h"

namespace support {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool starts_utf16(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

}  // namespace

std::string decode_text_lossy(std::string bytes) {
  if (!starts_utf16(bytes)) return is_valid_utf8(bytes) ? std::move(bytes) : decode_utf8_lossy(bytes);
  TextLossyDecoder decoder;
  std::string out;
  decoder.decode(bytes, out);
  decoder.finish(out);
  return out;
}

void TextLossyDecoder::decode(std::string_view bytes, std::string& out) {
  if (form_ == Form::undecided) {
    // Two bytes decide; a first byte on its own is held until then.
    if (start_.size() + bytes.size() < 2) {
      start_.append(bytes);
      return;
    }
    const size_t taken = 2 - start_.size();
    std::string head = start_;
    head.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    start_.clear();
    if (head == "\xFF\xFE") {
      form_ = Form::utf16le;
    } else if (head == "\xFE\xFF") {
      form_ = Form::utf16be;
    } else {
      form_ = Form::utf8;
      utf8_.decode(head, out);
    }
  }
  if (form_ == Form::utf8)
    utf8_.decode(bytes, out);
  else
    decode_utf16(bytes, out);
}

void TextLossyDecoder::decode_utf16(std::string_view bytes, std::string& out) {
  size_t i = 0;
  if (has_odd_byte_ && !bytes.empty()) {
    const auto second = static_cast<unsigned char>(bytes[0]);
    code_unit(form_ == Form::utf16le ? static_cast<std::uint16_t>(odd_byte_ | (second << 8))
                                     : static_cast<std::uint16_t>((odd_byte_ << 8) | second),
              out);
    has_odd_byte_ = false;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    code_unit(form_ == Form::utf16le ? static_cast<std::uint16_t>(a | (b << 8))
                                     : static_cast<std::uint16_t>((a << 8) | b),
              out);
  }
  if (i < bytes.size()) {
    odd_byte_ = static_cast<unsigned char>(bytes[i]);
    has_odd_byte_ = true;
  }
}

void TextLossyDecoder::code_unit(std::uint16_t unit, std::string& out) {
  if (high_ != 0) {
    const std::uint32_t high = high_;
    high_ = 0;
    if (is_low_surrogate(unit)) {
      append_utf8(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00u), out);
      return;
    }
    out += REPLACEMENT;  // a high surrogate alone
  }
  if (is_high_surrogate(unit)) {
    high_ = unit;
  } else if (is_low_surrogate(unit)) {
    out += REPLACEMENT;
  } else {
    append_utf8(unit, out);
  }
}

void TextLossyDecoder::finish(std::string& out) {
  switch (form_) {
    case Form::undecided:
      form_ = Form::utf8;
      utf8_.decode(start_, out);
      start_.clear();
      utf8_.finish(out);
      break;
    case Form::utf8:
      utf8_.finish(out);
      break;
    default:
      if (high_ != 0) out += REPLACEMENT;
      if (has_odd_byte_) out += REPLACEMENT;
      high_ = 0;
      has_odd_byte_ = false;
      break;
  }
}

}  // namespace support
