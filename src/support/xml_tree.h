// XML 1.0 parsing on expat into a small element tree.
//
// The text of an element is its own character content up to its first child
// element (text after a child is not kept). Anything not well-formed fails.
// Names are kept as written, prefixes included (no namespace processing):
// TallyPrime writes tags such as UDF:VATDETAILS.LIST.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct XmlElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<std::unique_ptr<XmlElement>> children;

  XmlElement() = default;
  XmlElement(XmlElement&&) noexcept = default;
  XmlElement& operator=(XmlElement&&) noexcept = default;
  // Frees the subtree without recursing once per level, so a deeply nested
  // document cannot exhaust the stack.
  ~XmlElement();

  // The attribute's value, or empty text when it is absent.
  const std::string& attribute(std::string_view name) const;
  // The first direct child with that tag, or nullptr.
  const XmlElement* child(std::string_view tag) const;
  // The first direct child's text, or empty text when there is no such child.
  const std::string& child_text(std::string_view tag) const;
  // Every element below this one with that tag, at any depth, in document
  // order (not this element itself).
  std::vector<const XmlElement*> descendants(std::string_view tag) const;
  // The first of those, or nullptr.
  const XmlElement* first_descendant(std::string_view tag) const;
};

// what() is expat's description with the position, such as
// "mismatched tag: line 3, column 2".
struct XmlParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses UTF-8 text (any encoding declaration is overridden) into the
// document's root element. Throws XmlParseError.
std::unique_ptr<XmlElement> parse_xml(std::string_view text);

// Streams a document: every element with the tag `tag` is built as a tree,
// handed to `on_element` once it is complete and freed afterwards, so only
// one such element is held at a time. Elements of that tag nested inside
// another one are part of the outer tree, not reported on their own.
// Throws XmlParseError when the document is not well-formed (elements
// already reported stay reported). An exception thrown by `on_element` stops
// the parse and is rethrown unchanged.
void stream_xml_elements(std::string_view text, std::string_view tag,
                         const std::function<void(const XmlElement&)>& on_element);

// What an element's node costs beside its texts, as counted by
// XmlElementStream::limit_elements: a document of many empty elements holds
// far more than its text.
inline constexpr size_t ELEMENT_NODE_BYTES = sizeof(XmlElement) + sizeof(std::unique_ptr<XmlElement>);

// stream_xml_elements for a document that arrives in pieces: feed() the
// pieces in order, then finish(). Elements are handed over as soon as they
// are complete; a text fails however it is cut, though expat may word or
// place the error differently when the bad token is cut between pieces.
// Once a call has thrown, the stream is spent and every later call throws
// the same exception again.
class XmlElementStream {
 public:
  XmlElementStream(std::string_view tag, std::function<void(const XmlElement&)> on_element);
  // Streams the elements of any of these tags (an element nested in another
  // one that is streamed is part of the outer tree).
  XmlElementStream(std::vector<std::string> tags, std::function<void(const XmlElement&)> on_element);
  ~XmlElementStream();
  XmlElementStream(const XmlElementStream&) = delete;
  XmlElementStream& operator=(const XmlElementStream&) = delete;

  // Throws XmlParseError, or what `on_element` threw.
  void feed(std::string_view text);
  // feed() for a writer that puts the next piece straight into the parser's
  // own buffer, sparing a copy: `write` is given room for `size` bytes and
  // returns how many it wrote.
  void feed_written(size_t size, const std::function<size_t(char*)>& write);
  // The end of the document; throws XmlParseError when it is incomplete.
  void finish();

  // Bounds what one streamed element may hold: its names, attribute values
  // and texts plus ELEMENT_NODE_BYTES for each element in it. An element
  // that grows past `max_bytes` is handed to `on_oversized` as far as it was
  // complete (its attributes and the children that had ended; its own text
  // and any child still open left out), then dropped: the rest of it is
  // parsed for well-formedness but nothing of it is held, and streaming goes
  // on with the next element. It never reaches `on_element`. Call before the
  // first feed().
  void limit_elements(size_t max_bytes, std::function<void(const XmlElement&)> on_oversized);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Text taken from XML by hand (an attribute value found without parsing)
// with every entity and character reference resolved as a parser would:
// "Trader&apos;s" -> "Trader's", "&#x41;&#66;" -> "AB". A reference that is
// not one (an unknown name, a code point XML does not allow) stays as it
// stands.
std::string decode_xml_references(std::string_view text);

}  // namespace support
