#include "agent_config/yaml_writer.h"

#include "agent_config/yaml_reader.h"

#include <yaml.h>

#include <memory>
#include <string_view>

namespace agent_config {

namespace {

using Kind = YamlValue::Kind;

int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// -?(0|[1-9][0-9]*): anything else ("0x10", "010") would read back as
// another number or as text.
bool is_decimal_int(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The reader keeps floats as Python writes them ("5.0", "1e+16", "inf");
// YAML 1.1 needs a "." in the mantissa and spells the specials .inf/.nan.
std::string float_text(const std::string& text) {
  std::string out;
  if (text == "nan") {
    out = ".nan";
  } else if (text == "inf" || text == "-inf") {
    out = text.substr(0, text.size() - 3) + ".inf";
  } else {
    out = text;
    size_t e = out.find_first_of("eE");
    if (e != std::string::npos && out.find('.') == std::string::npos) out.insert(e, ".0");
  }
  if (plain_scalar_kind(out) != Kind::Float) throw std::invalid_argument("not a float: " + text);
  return out;
}

// "<<" is the merge key and "=" the value key of YAML 1.1; plain they could
// be taken for those by a reader.
bool plain_reads_back(const std::string& text) {
  return plain_scalar_kind(text) == Kind::Text && text != "<<" && text != "=";
}

class Emitter {
 public:
  explicit Emitter(std::string& out) {
    if (!yaml_emitter_initialize(&emitter_)) throw std::runtime_error("YAML emitter: out of memory");
    guard_.reset(&emitter_);
    yaml_emitter_set_output(&emitter_, &append_output, &out);
    yaml_emitter_set_encoding(&emitter_, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_indent(&emitter_, 2);
    // Unlimited: a long Base64 key or company name stays on one line.
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }

  void document(const YamlValue& root) {
    yaml_event_t event;
    emit(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event);
    emit(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1), event);
    node(root);
    emit(yaml_document_end_event_initialize(&event, 1), event);
    emit(yaml_stream_end_event_initialize(&event), event);
    if (!yaml_emitter_flush(&emitter_)) fail();
  }

 private:
  struct Deleter {
    void operator()(yaml_emitter_t* e) const { yaml_emitter_delete(e); }
  };

  [[noreturn]] void fail() {
    throw std::runtime_error(std::string("YAML emitter: ") +
                             (emitter_.problem ? emitter_.problem : "cannot write the document"));
  }

  // yaml_emitter_emit takes the event over, also when it fails.
  void emit(int initialised, yaml_event_t& event) {
    if (!initialised) throw std::runtime_error("YAML emitter: out of memory");
    if (!yaml_emitter_emit(&emitter_, &event)) fail();
  }

  void scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    emit(yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                      reinterpret_cast<const yaml_char_t*>(text.data()),
                                      static_cast<int>(text.size()), 1, 1, style),
         event);
  }

  void node(const YamlValue& value) {
    yaml_event_t event;
    switch (value.kind) {
      case Kind::Null:
        scalar("null", YAML_PLAIN_SCALAR_STYLE);
        break;
      case Kind::Bool:
        scalar(value.boolean ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
        break;
      case Kind::Int:
        if (!is_decimal_int(value.text)) throw std::invalid_argument("not a decimal integer: " + value.text);
        scalar(value.text, YAML_PLAIN_SCALAR_STYLE);
        break;
      case Kind::Float:
        scalar(float_text(value.text), YAML_PLAIN_SCALAR_STYLE);
        break;
      case Kind::Text:
        // libyaml quotes on its own where plain is not allowed (": ", " #",
        // leading blanks, line breaks) and goes on to double quotes where
        // single quotes cannot carry the text.
        scalar(value.text,
               plain_reads_back(value.text) ? YAML_PLAIN_SCALAR_STYLE : YAML_SINGLE_QUOTED_SCALAR_STYLE);
        break;
      case Kind::Sequence:
        emit(yaml_sequence_start_event_initialize(
                 &event, nullptr, nullptr, 1,
                 value.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE),
             event);
        for (const YamlValue& item : value.items) node(item);
        emit(yaml_sequence_end_event_initialize(&event), event);
        break;
      case Kind::Map:
        emit(yaml_mapping_start_event_initialize(
                 &event, nullptr, nullptr, 1,
                 value.entries.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE),
             event);
        for (const auto& [key, item] : value.entries) {
          node(key);
          node(item);
        }
        emit(yaml_mapping_end_event_initialize(&event), event);
        break;
    }
  }

  yaml_emitter_t emitter_;
  std::unique_ptr<yaml_emitter_t, Deleter> guard_;
};

}  // namespace

std::string write_yaml(const YamlValue& document) {
  std::string out;
  Emitter(out).document(document);
  return out;
}

}  // namespace agent_config
