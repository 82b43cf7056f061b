#include "support/xml_tree.h"

#include "support/text.h"

#include <expat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

namespace support {
namespace {

const std::string EMPTY;

// Expat holds an unfinished token (a tag, an attribute value, a comment) in
// its buffer until it ends; a peer that never ends one would make that
// buffer grow without limit. No real document has markup near this size:
// long texts are reported in pieces and do not count.
constexpr size_t MAX_UNFINISHED_MARKUP = size_t{16} << 20;

// Builds elements on expat's callbacks. In streaming mode only elements with
// the tracked tag (and what is inside them) are built; everything else costs
// one comparison per start tag. Takes the text in as many pieces as it comes.
struct TreeBuilder {
  TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;  // expat keeps a pointer to it
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Parses the next piece of the document; `final` marks its end. Throws
  // XmlParseError, or what on_element threw.
  void parse(std::string_view text, bool final);
  // The same for a piece `write` puts straight into expat's buffer.
  void parse_written(size_t size, const std::function<size_t(char*)>& write);
  // Throws what the last call to expat ran into.
  void check(XML_Status status);

  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> owner;
  XML_Parser parser = nullptr;
  bool streaming = false;
  std::vector<std::string> tracked;
  std::function<void(const XmlElement&)> on_element;

  std::unique_ptr<XmlElement> root;
  std::vector<XmlElement*> open;  // innermost last
  // Streaming: the nodes of elements already handed over, emptied, to be
  // built again. Registers repeat the same shape thousands of times, and
  // reusing nodes (and the room their texts took) spares most allocations.
  std::vector<std::unique_ptr<XmlElement>> spare;

  std::unique_ptr<XmlElement> new_element() {
    if (spare.empty()) return std::make_unique<XmlElement>();
    std::unique_ptr<XmlElement> element = std::move(spare.back());
    spare.pop_back();
    return element;
  }

  void recycle(std::unique_ptr<XmlElement> top) {
    size_t next = spare.size();
    spare.push_back(std::move(top));
    for (; next < spare.size(); ++next) {
      XmlElement& element = *spare[next];
      for (auto& child : element.children) spare.push_back(std::move(child));
      element.children.clear();
      element.attributes.clear();
      element.text.clear();
    }
  }
  // Streaming: the most one element may hold (0: no bound), what the one
  // being built holds, and how deep inside a dropped element the parse is.
  size_t max_element_bytes = 0;
  std::function<void(const XmlElement&)> on_oversized;
  size_t held_bytes = 0;
  size_t skip_depth = 0;

  // Counts `bytes` more held; an element past its bound is dropped.
  void hold(size_t bytes) {
    held_bytes += bytes;
    if (max_element_bytes > 0 && held_bytes > max_element_bytes) drop_oversized();
  }

  void drop_oversized() {
    // An open element is always its parent's last child: what is still
    // open, and the top's own text, are cut and not handed over half-read.
    for (size_t i = open.size() - 1; i > 0; --i) open[i - 1]->children.pop_back();
    root->text.clear();
    skip_depth = open.size();
    open.clear();
    XML_SetCharacterDataHandler(parser, nullptr);
    // Freed, not recycled: the spare nodes would keep its room.
    const std::unique_ptr<XmlElement> partial = std::move(root);
    try {
      on_oversized(*partial);
    } catch (...) {
      fail();
    }
  }

  // Bytes handed to expat since it last reported anything.
  size_t unreported = 0;
  // Exceptions must not cross expat's C frames: kept here, rethrown after.
  std::exception_ptr failure;

  void fail() {
    if (!failure) failure = std::current_exception();
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL _on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<TreeBuilder*>(data);
  b->unreported = 0;
  if (b->failure) return;
  try {
    b->open.back()->text.append(s, static_cast<size_t>(len));
    b->hold(static_cast<size_t>(len));
  } catch (...) {
    b->fail();
  }
}

void XMLCALL _on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<TreeBuilder*>(data);
  b->unreported = 0;
  if (b->failure) return;
  if (b->skip_depth > 0) {
    ++b->skip_depth;
    return;
  }
  if (b->streaming && b->open.empty() &&
      std::find(b->tracked.begin(), b->tracked.end(), name) == b->tracked.end())
    return;
  try {
    auto element = b->new_element();
    element->tag.assign(name);
    for (; *atts != nullptr; atts += 2) element->attributes.emplace_back(atts[0], atts[1]);
    XmlElement* raw = element.get();
    size_t bytes = ELEMENT_NODE_BYTES + raw->tag.size();
    for (const auto& [key, value] : raw->attributes) bytes += key.size() + value.size();
    if (b->open.empty()) {
      b->held_bytes = 0;
      b->root = std::move(element);
    } else {
      // Elements with children mostly have several: one allocation for the
      // first few instead of one per doubling.
      auto& siblings = b->open.back()->children;
      if (siblings.empty()) siblings.reserve(8);
      siblings.push_back(std::move(element));
    }
    b->open.push_back(raw);
    // Character data is wanted only while the innermost open element has no
    // child yet; the rest of the time expat need not call us at all.
    XML_SetCharacterDataHandler(b->parser, _on_text);
    b->hold(bytes);
  } catch (...) {
    b->fail();
  }
}

void XMLCALL _on_end(void* data, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(data);
  b->unreported = 0;
  if (b->failure) return;
  if (b->skip_depth > 0) {
    --b->skip_depth;
    return;
  }
  if (b->open.empty()) return;
  b->open.pop_back();
  // The parent, if any, now has a child, so its text is complete.
  XML_SetCharacterDataHandler(b->parser, nullptr);
  if (b->streaming && b->open.empty()) {
    try {
      b->on_element(*b->root);
    } catch (...) {
      b->fail();
    }
    b->recycle(std::move(b->root));
  }
}

std::string _error_text(XML_Parser parser) {
  return std::string(XML_ErrorString(XML_GetErrorCode(parser))) + ": line " +
         std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser));
}

// The document was decoded already: UTF-8 overrides any declaration.
TreeBuilder::TreeBuilder() : owner(XML_ParserCreate("UTF-8"), XML_ParserFree), parser(owner.get()) {
  if (parser == nullptr) throw std::bad_alloc();
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, _on_start, _on_end);
  // Everything else expat reads (text outside the elements built, comments,
  // declarations) only shows that it is moving on; entities still expand.
  XML_SetDefaultHandlerExpand(
      parser, [](void* data, const XML_Char*, int) { static_cast<TreeBuilder*>(data)->unreported = 0; });
}

void TreeBuilder::parse(std::string_view text, bool final) {
  // Expat copies whatever it is given into its own buffer: pieces of 256 KiB
  // keep that buffer small and in cache, which parses registers of tens of
  // megabytes markedly faster than one document-sized copy.
  constexpr size_t CHUNK = size_t{1} << 18;
  size_t pos = 0;
  do {
    const size_t len = std::min(CHUNK, text.size() - pos);
    const bool last = pos + len == text.size();
    if (len == 0 && !final) return;
    unreported += len;
    check(XML_Parse(parser, text.data() + pos, static_cast<int>(len), last && final));
    pos += len;
  } while (pos < text.size());
}

void TreeBuilder::parse_written(size_t size, const std::function<size_t(char*)>& write) {
  void* buffer = XML_GetBuffer(parser, static_cast<int>(size));
  if (buffer == nullptr) throw XmlParseError(_error_text(parser));
  const size_t len = write(static_cast<char*>(buffer));
  unreported += len;
  check(XML_ParseBuffer(parser, static_cast<int>(len), XML_FALSE));
}

void TreeBuilder::check(XML_Status status) {
  if (failure) std::rethrow_exception(failure);
  if (status != XML_STATUS_OK) throw XmlParseError(_error_text(parser));
  if (unreported > MAX_UNFINISHED_MARKUP) {
    throw XmlParseError("markup longer than " + std::to_string(MAX_UNFINISHED_MARKUP >> 20) + " MiB: line " +
                        std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                        std::to_string(XML_GetCurrentColumnNumber(parser)));
  }
}

}  // namespace

XmlElement::~XmlElement() {
  std::vector<std::unique_ptr<XmlElement>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<XmlElement> element = std::move(pending.back());
    pending.pop_back();
    for (auto& child : element->children) pending.push_back(std::move(child));
    element->children.clear();
  }
}

const std::string& XmlElement::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return EMPTY;
}

const XmlElement* XmlElement::child(std::string_view name) const {
  for (const auto& c : children) {
    if (c->tag == name) return c.get();
  }
  return nullptr;
}

const std::string& XmlElement::child_text(std::string_view name) const {
  const XmlElement* c = child(name);
  return c != nullptr ? c->text : EMPTY;
}

namespace {

// Visits the elements below `top` in document order until `visit` says stop.
template <typename Visit>
void _walk(const XmlElement& top, Visit visit) {
  std::vector<const XmlElement*> pending;
  for (auto it = top.children.rbegin(); it != top.children.rend(); ++it) pending.push_back(it->get());
  while (!pending.empty()) {
    const XmlElement* e = pending.back();
    pending.pop_back();
    if (!visit(*e)) return;
    for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) pending.push_back(it->get());
  }
}

}  // namespace

std::vector<const XmlElement*> XmlElement::descendants(std::string_view name) const {
  std::vector<const XmlElement*> found;
  _walk(*this, [&](const XmlElement& e) {
    if (e.tag == name) found.push_back(&e);
    return true;
  });
  return found;
}

const XmlElement* XmlElement::first_descendant(std::string_view name) const {
  const XmlElement* found = nullptr;
  _walk(*this, [&](const XmlElement& e) {
    if (e.tag == name) found = &e;
    return found == nullptr;
  });
  return found;
}

std::unique_ptr<XmlElement> parse_xml(std::string_view text) {
  TreeBuilder b;
  b.parse(text, true);
  return std::move(b.root);
}

void stream_xml_elements(std::string_view text, std::string_view tag,
                         const std::function<void(const XmlElement&)>& on_element) {
  XmlElementStream stream(tag, on_element);
  stream.feed(text);
  stream.finish();
}

struct XmlElementStream::Impl {
  TreeBuilder builder;
  std::exception_ptr spent;

  template <class Parse>
  void run(Parse parse) {
    if (spent) std::rethrow_exception(spent);
    try {
      parse();
    } catch (...) {
      spent = std::current_exception();
      throw;
    }
  }
};

XmlElementStream::XmlElementStream(std::string_view tag, std::function<void(const XmlElement&)> on_element)
    : XmlElementStream(std::vector<std::string>{std::string(tag)}, std::move(on_element)) {}

XmlElementStream::XmlElementStream(std::vector<std::string> tags,
                                   std::function<void(const XmlElement&)> on_element)
    : impl_(std::make_unique<Impl>()) {
  impl_->builder.streaming = true;
  impl_->builder.tracked = std::move(tags);
  impl_->builder.on_element = std::move(on_element);
}

XmlElementStream::~XmlElementStream() = default;

void XmlElementStream::feed(std::string_view text) {
  impl_->run([&] { impl_->builder.parse(text, false); });
}

void XmlElementStream::feed_written(size_t size, const std::function<size_t(char*)>& write) {
  impl_->run([&] { impl_->builder.parse_written(size, write); });
}

void XmlElementStream::limit_elements(size_t max_bytes, std::function<void(const XmlElement&)> on_oversized) {
  impl_->builder.max_element_bytes = max_bytes;
  impl_->builder.on_oversized = std::move(on_oversized);
}

void XmlElementStream::finish() {
  impl_->run([&] { impl_->builder.parse({}, true); });
}

namespace {

// The character a reference's name ("amp", "#39", "#x27") stands for, or
// nullopt.
std::optional<unsigned long> _referenced(std::string_view name) {
  static const std::pair<std::string_view, char> ENTITIES[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, character] : ENTITIES)
    if (name == entity) return static_cast<unsigned long>(character);
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
  }
  // The characters XML 1.0 allows.
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                       (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
  return allowed ? std::optional<unsigned long>(value) : std::nullopt;
}

}  // namespace

std::string decode_xml_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    const size_t semicolon = text.find(';', amp);
    std::optional<unsigned long> character;
    if (semicolon != std::string_view::npos && semicolon - amp <= 11)
      character = _referenced(text.substr(amp + 1, semicolon - amp - 1));
    if (character) {
      append_utf8(out, static_cast<uint32_t>(*character));
      at = semicolon + 1;
    } else {
      out += '&';
      at = amp + 1;
    }
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace support
