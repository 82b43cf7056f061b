/*
 * Checks tree parsing and streaming by running literal and generated documents through them and
 * comparing the texts, attributes, order and error messages that come out. The XmlTree cases parse
 * a whole document and query the tree they own. In the XmlStream cases an element is valid only
 * during its callback, so the callbacks copy out what they need and the comparison follows the
 * parse. Two helpers drive XmlElementStream in pieces, one cutting at chosen offsets, the other at
 * a fixed size with a bound on each element, so outcomes can be compared across ways of cutting.
 */
#include "support/xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

std::vector<std::string> _ids(const std::vector<const XmlElement*>& elements) {
  std::vector<std::string> out;
  for (const auto* e : elements) out.push_back(e->attribute("i"));
  return out;
}

TEST(XmlTree, TextIsOwnCharacterDataUpToFirstChild) {
  const auto root = parse_xml("<A>head &amp; <![CDATA[a<b]]>\r\n&#233;<B>x</B>tail<C/>more</A>");
  EXPECT_EQ(root->tag, "A");
  // The literal CR LF arrives as a single \n, as XML line ends are normalised. "tail" and "more"
  // are missing because the end of a child removes the character data handler.
  EXPECT_EQ(root->text, "head & a<b\né");
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->child_text("B"), "x");
  EXPECT_EQ(root->child_text("C"), "");
  EXPECT_EQ(root->child_text("D"), "");
}

TEST(XmlTree, AllowedCharacterReferencesParse) {
  // A carriage return written as a reference survives, unlike a literal one, which would be
  // normalised to a line feed.
  EXPECT_EQ(parse_xml("<A>x&#9;y&#10;z&#13;&#x41;</A>")->text, "x\ty\nz\rA");
}

TEST(XmlTree, AttributesAreDecoded) {
  const auto root = parse_xml(R"(<LEDGER NAME="Acme &amp; Sons &lt;LLC&gt;" X='1'/>)");
  EXPECT_EQ(root->attribute("NAME"), "Acme & Sons <LLC>");
  EXPECT_EQ(root->attribute("X"), "1");
  EXPECT_EQ(root->attribute("name"), "");
}

TEST(XmlTree, DeclaredEncodingIsOverridden) {
  // The é is two bytes in UTF-8; were the declared encoding honoured, they would come out as two
  // characters.
  EXPECT_EQ(parse_xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>é</a>")->text, "é");
}

TEST(XmlTree, ChildAndDescendantsInDocumentOrder) {
  const auto root =
      parse_xml(R"(<X i="0"><Y><X i="1"><X i="2"/></X><Z><X i="3"/></Z></Y><X i="4"><Y i="5"/></X></X>)");
  // The root's "0" is absent because the walk starts at its children. The walk pushes children in
  // reverse onto a stack, so "2" comes out before "3" although it lies deeper.
  EXPECT_EQ(_ids(root->descendants("X")), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(root->first_descendant("X")->attribute("i"), "1");
  EXPECT_EQ(root->first_descendant("Y")->attribute("i"), "");  // the outer Y comes first
  EXPECT_EQ(root->first_descendant("Q"), nullptr);
  EXPECT_TRUE(root->descendants("Q").empty());
  EXPECT_EQ(root->child("X")->attribute("i"), "4");  // direct children only
  EXPECT_EQ(root->child("Z"), nullptr);
}

// Messages are expat's, placed as Python's ElementTree places them.
TEST(XmlTree, MalformedDocumentsFailWithPosition) {
  // Columns count from 0, and a mismatched tag is placed at the name in the end tag: in the first
  // case "</a>" starts at column 6, so its name is at 8. The empty document fails only because the
  // final piece reaches expat even when it has no bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a><b></a>", "mismatched tag: line 1, column 8"},
      {"<a>\n  <b>\n</a>", "mismatched tag: line 3, column 2"},
      {"", "no element found: line 1, column 0"},
      {"<a/><b/>", "junk after document element: line 1, column 4"},
      {"<a>&nbsp;</a>", "undefined entity: line 1, column 3"},
      {"<a>&#4;</a>", "reference to invalid character number: line 1, column 3"},
      {"<a x='1' x='2'/>", "duplicate attribute: line 1, column 9"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_xml(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const XmlParseError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(XmlTree, DeepNestingIsFreedWithoutRecursion) {
  constexpr int DEPTH = 200000;
  std::string text;
  for (int i = 0; i < DEPTH; ++i) text += "<e>";
  text += "x";
  for (int i = 0; i < DEPTH; ++i) text += "</e>";
  auto root = parse_xml(text);
  // The root is itself an "e" but not its own descendant, hence one less than DEPTH.
  EXPECT_EQ(root->descendants("e").size(), static_cast<size_t>(DEPTH - 1));
  // Destroys the tree inside the test. The destructor moves children onto a heap list first, so
  // each node dies childless; a recursive one would need a stack frame or more per level here.
  root.reset();
}

constexpr const char* REGISTER = R"(<ENVELOPE><HEADER><V i="no">header</V></HEADER>
<BODY><DATA>
  <VOUCHER i="1"><N>one</N><LIST><VOUCHER i="1a"/></LIST></VOUCHER>
  <OTHER><VOUCHER i="2">two</VOUCHER></OTHER>
  <VOUCHER i="3"/>
</DATA></BODY></ENVELOPE>)";

TEST(XmlStream, HandsOverTrackedElementsInOrder) {
  std::vector<std::string> seen;
  stream_xml_elements(REGISTER, "VOUCHER", [&](const XmlElement& v) {
    // For voucher 1 the text is empty and N supplies "one", giving "1:one"; the loop below adds
    // "/1a", the nested voucher that is not reported on its own.
    std::string entry = v.attribute("i") + ":" + v.text + v.child_text("N");
    for (const auto* inner : v.descendants("VOUCHER")) entry += "/" + inner->attribute("i");
    seen.push_back(entry);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1:one/1a", "2:two", "3:"}));
}

// Large documents reach expat in pieces; nothing may be lost or split at
// their borders, and positions still count from the start.
TEST(XmlStream, LargeDocumentParsesAcrossPieces) {
  // Each record takes 32 bytes plus its digits, about 1.1 MB in all, so the 256 KiB pieces that
  // parse() cuts make five calls to expat.
  constexpr int COUNT = 30000;
  std::string text = "<R>\n";
  for (int i = 0; i < COUNT; ++i) text += "<V i=\"" + std::to_string(i) + "\">صندوق &amp; é</V>\n";
  int next = 0;
  stream_xml_elements(text + "</R>", "V", [&](const XmlElement& v) {
    EXPECT_EQ(v.attribute("i"), std::to_string(next));
    EXPECT_EQ(v.text, "صندوق & é");
    ++next;
  });
  EXPECT_EQ(next, COUNT);
  try {
    parse_xml(text + "<V></R>");
    ADD_FAILURE() << "parsed";
  } catch (const XmlParseError& e) {
    EXPECT_EQ(std::string(e.what()), "mismatched tag: line " + std::to_string(COUNT + 2) + ", column 5");
  }
}

TEST(XmlStream, MalformedTailFailsAfterEarlierElements) {
  std::vector<std::string> seen;
  const auto collect = [&](const XmlElement& v) { seen.push_back(v.attribute("i")); };
  try {
    stream_xml_elements(R"(<R><V i="1"/><V i="2"></R>)", "V", collect);
    ADD_FAILURE() << "parsed";
  } catch (const XmlParseError& e) {
    EXPECT_EQ(std::string(e.what()), "mismatched tag: line 1, column 24");
  }
  // The second V had started but not ended when the parse failed, so it was not handed over.
  EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
}

TEST(XmlStream, CallbackExceptionStopsParseAndIsRethrown) {
  struct Stop {
    std::string id;
  };
  int calls = 0;
  try {
    // The unclosed <broken> must not surface as an XmlParseError: the kept exception is rethrown
    // before expat's status is looked at.
    stream_xml_elements(R"(<R><V i="1"/><V i="2"/><broken></R>)", "V", [&](const XmlElement& v) {
      ++calls;
      throw Stop{v.attribute("i")};
    });
    ADD_FAILURE() << "no exception";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.id, "1");
  }
  EXPECT_EQ(calls, 1);
}

// What a streamed parse saw: the tracked elements and the error, if any.
struct StreamOutcome {
  std::vector<std::string> elements;
  std::string error;
  bool operator==(const StreamOutcome&) const = default;
};

// Cuts are byte offsets in ascending order, since each piece runs from the previous cut to this
// one. The rest after the last cut is fed separately, so an empty list feeds the text whole.
StreamOutcome _stream_in_pieces(std::string_view text, const std::vector<size_t>& cuts) {
  StreamOutcome outcome;
  XmlElementStream stream(
      "V", [&](const XmlElement& v) { outcome.elements.push_back(v.attribute("i") + v.text); });
  try {
    size_t from = 0;
    for (size_t cut : cuts) {
      stream.feed(text.substr(from, cut - from));
      from = cut;
    }
    stream.feed(text.substr(from));
    stream.finish();
  } catch (const XmlParseError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

TEST(XmlStream, PiecesGiveTheWholeTextsElementsAndErrors) {
  const std::vector<std::string> documents = {
      "<R>\n<V i=\"1\">a &amp; \xC3\xA9<![CDATA[<x>]]></V><!-- c --><V i='2'/>\r\n<?pi x?><V "
      "i=\"3\">\xE2\x82\xAC</V></R>",
      "<R><V i=\"1\">x</V>\n  <V i=\"2\"></W></R>",            // mismatched tag after an element
      "<R><V i=\"1\"/>\n<V i=\"2\">\xC3\xA9&#4;</V></R>",      // invalid reference
      "<R><V i=\"1\"/><V i=\"2\">\xE2\x82\xAC&nbsp;</V></R>",  // undefined entity
      "<R><V i=\"1\"/>\n\n<V i=\"2\" a=\"x\" a=\"y\"/></R>",   // duplicate attribute
      "<R><V i=\"1\">\xC3\xA9</V>\n<V i=\"2\"><!-- open",      // unclosed token at the end
      "<R><V i=\"1\">\xC3\xA9</V>\n<V i=\"2\">tail",           // no closing tags
      "<R><V i=\"1\"/></R>\n<V i=\"2\"/>",                     // junk after the document
      "",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    // The whole text at once is the reference; its error is the one a single
    // expat call over the whole text reports.
    StreamOutcome whole = _stream_in_pieces(text, {});
    if (!whole.error.empty()) {
      try {
        parse_xml(text);
        ADD_FAILURE() << "parsed";
      } catch (const XmlParseError& e) {
        EXPECT_EQ(whole.error, e.what());
      }
    }
    // Both ends are included, so an empty first or last piece is tried too. Cuts also fall inside
    // UTF-8 sequences, references and tags.
    for (size_t i = 0; i <= text.size(); ++i)
      EXPECT_EQ(_stream_in_pieces(text, {i}), whole) << "cut at " << i;
    std::vector<size_t> every_byte(text.size());
    // Cuts at 0 to size - 1 give one empty piece, then single bytes; the last byte is the rest fed
    // after the loop.
    for (size_t i = 0; i < text.size(); ++i) every_byte[i] = i;
    EXPECT_EQ(_stream_in_pieces(text, every_byte), whole);
  }
}

TEST(XmlStream, SpentStreamThrowsTheSameFailureAgain) {
  struct Stop {
    int id;
  };
  XmlElementStream stopping("V", [](const XmlElement&) { throw Stop{7}; });
  EXPECT_THROW(stopping.feed("<R><V/>"), Stop);
  try {
    // This piece does not reach expat: the stream rethrows the stored exception, so id is still 7.
    stopping.feed("<V/>");
    ADD_FAILURE() << "fed a spent stream";
  } catch (const Stop& stop) {
    EXPECT_EQ(stop.id, 7);
  }
  EXPECT_THROW(stopping.finish(), Stop);

  XmlElementStream malformed("V", [](const XmlElement&) {});
  EXPECT_THROW(malformed.feed("<R></Q>"), XmlParseError);
  try {
    malformed.feed("</R>");
    ADD_FAILURE() << "fed a spent stream";
  } catch (const XmlParseError& e) {
    EXPECT_EQ(std::string(e.what()), "mismatched tag: line 1, column 5");
  }
}

// A peer that never ends a tag must not make the parser buffer it for ever;
// a text as long is fine, as it is reported in pieces.
TEST(XmlStream, EndlessMarkupFailsButLongTextStreams) {
  const std::string piece(64 * 1024, 'x');
  const size_t pieces = 20 * 16;  // 20 MiB

  XmlElementStream endless_tag("A", [](const XmlElement&) {});
  endless_tag.feed("<ENVELOPE><A B=\"");
  std::string error;
  try {
    // The start of ENVELOPE resets the count of unreported bytes, so counting begins with these
    // pieces. 256 of them make exactly 16 MiB, which still passes; the 257th goes over and throws.
    for (size_t i = 0; i < pieces; ++i) endless_tag.feed(piece);
  } catch (const XmlParseError& e) {
    error = e.what();
  }
  EXPECT_EQ(error.rfind("markup longer than 16 MiB: line 1, column ", 0), 0u) << error;

  size_t text_size = 0;
  // The size is taken inside the callback because the element is emptied for reuse afterwards. No
  // bound is set here, so the whole 20 MiB text is held.
  XmlElementStream long_text("A", [&](const XmlElement& a) { text_size = a.text.size(); });
  long_text.feed("<ENVELOPE><A>");
  for (size_t i = 0; i < pieces; ++i) long_text.feed(piece);
  long_text.feed("</A></ENVELOPE>");
  long_text.finish();
  EXPECT_EQ(text_size, pieces * piece.size());
}

// What one streamed element held when it went past its bound, and what
// streamed after it.
struct LimitedStream {
  std::vector<std::string> oversized;  // "n=..;CHILD,CHILD|text" of each handed over
  std::vector<std::string> elements;   // the n of each element handed over whole
};

// `piece` must be above 0, or the feeding loop would not advance. A parse error is not caught here
// and reaches the caller.
LimitedStream _stream_limited(const std::string& document, size_t max_bytes, size_t piece) {
  LimitedStream seen;
  XmlElementStream stream("V", [&](const XmlElement& e) { seen.elements.push_back(e.attribute("n")); });
  stream.limit_elements(max_bytes, [&](const XmlElement& e) {
    std::string shown = "n=" + e.attribute("n") + ";";
    for (const auto& child : e.children) shown += child->tag + "=" + child->text + ",";
    seen.oversized.push_back(shown + "|" + e.text);
  });
  for (size_t at = 0; at < document.size(); at += piece)
    stream.feed(std::string_view(document).substr(at, piece));
  stream.finish();
  return seen;
}

TEST(XmlStream, ElementPastItsBoundIsHandedOverAsFarAsCompleteAndDropped) {
  const std::string big_text(5000, 'x');
  std::string many_children;
  for (int i = 0; i < 200; ++i) many_children += "<E/>";
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> oversized;
  };
  // In each case the 5000-byte text alone breaks the bound of 4000. Open elements are cut from the
  // innermost outwards, so "deep inside" loses its whole L chain and keeps only NUM; T comes after
  // the drop and is skipped.
  const std::vector<Case> cases = {
      {"a long text in an open child",
       "<R><V n='1'>own<NUM>A</NUM><BIG>" + big_text + "</BIG><T>t</T></V>",
       {"n=1;NUM=A,|"}},
      {"a long text of its own", "<R><V n='1'>" + big_text + "<NUM>A</NUM></V>", {"n=1;|"}},
      {"deep inside",
       "<R><V n='1'><NUM>A</NUM><L><L><L>" + big_text + "</L></L></L><T>t</T></V>",
       {"n=1;NUM=A,|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second V shows that the skip depth returned to zero at the end of the first, so building
    // resumed.
    const std::string document = c.document + "<V n='2'><NUM>B</NUM></V></R>";
    // In one piece the text can pass the bound at once; in pieces of 7 bytes it adds up gradually.
    // What is handed over must be the same.
    for (size_t piece : {document.size(), size_t{7}}) {
      const LimitedStream seen = _stream_limited(document, 4000, piece);
      EXPECT_EQ(seen.oversized, c.oversized);
      EXPECT_EQ(seen.elements, std::vector<std::string>{"2"});
    }
  }
}

TEST(XmlStream, ManyEmptyChildrenCountTheirNodesTowardsTheBound) {
  std::string children;
  for (int i = 0; i < 1000; ++i) children += "<E/>";
  // 4000 bytes of markup, but far more held as nodes.
  const LimitedStream seen = _stream_limited("<R><V n='1'>" + children + "</V><V n='2'/></R>", 4000, 64);
  ASSERT_EQ(seen.oversized.size(), 1u);
  // Recovers the number of children from the shown string: each adds the three characters "E=,",
  // around a fixed five. With 30 children it would be 95 characters, and (95 - 5) / 3 = 30.
  const size_t held = (seen.oversized[0].size() - std::string("n=1;|").size()) / std::string("E=,").size();
  // Without this the next check would also pass if no child had been handed over.
  EXPECT_GT(held, 0u);
  // The child whose start broke the bound was still open and was cut, so those left fit within it.
  EXPECT_LE(held * ELEMENT_NODE_BYTES, 4000u);
  EXPECT_EQ(seen.elements, std::vector<std::string>{"2"});
}

TEST(XmlStream, ElementsWithinTheBoundStreamWhole) {
  const LimitedStream seen =
      _stream_limited("<R><V n='1'><NUM>A</NUM></V><V n='2'>" + std::string(3000, 'y') + "</V></R>", 4000, 5);
  EXPECT_TRUE(seen.oversized.empty());
  EXPECT_EQ(seen.elements, (std::vector<std::string>{"1", "2"}));
}

TEST(XmlStream, DroppedElementIsStillCheckedForWellFormedness) {
  // The drop happens some feeds before the bad tag arrives. Expat itself matches the tags, so the
  // mismatch is found although no nodes are being built.
  EXPECT_THROW(_stream_limited("<R><V n='1'>" + std::string(5000, 'x') + "<A></B></V></R>", 4000, 100),
               XmlParseError);
}

}  // namespace
}  // namespace support
