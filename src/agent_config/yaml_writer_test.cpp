/*
 * Checks write_yaml from two sides. The round-trip tests write a tree, parse the result and
 * compare both trees with same, which catches any loss of type, value or order. The other tests
 * compare the exact text, which catches needless quotes, folded lines or a changed layout that a
 * round trip would not notice. Trees are either built by hand with map_of and make_text, or parsed
 * first where they should hold what the reader produces.
 */
#include "agent_config/yaml_writer.h"

#include "agent_config/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent_config {
namespace {

using Kind = YamlValue::Kind;

// Same type and value; `quoted` is how a text was written, not what it is.
bool same(const YamlValue& a, const YamlValue& b) {
  // Numbers are compared by their stored rendering, not as floating-point values, so two nan nodes
  // count as equal.
  if (a.kind != b.kind || a.text != b.text || a.boolean != b.boolean) return false;
  // Equal sizes are settled first because the loops below index both trees with one counter.
  if (a.items.size() != b.items.size() || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  // Entries are compared by position, so the same keys in another order count as a difference.
  for (size_t i = 0; i < a.entries.size(); ++i)
    if (!same(a.entries[i].first, b.entries[i].first) || !same(a.entries[i].second, b.entries[i].second))
      return false;
  return true;
}

YamlValue map_of(std::vector<std::pair<YamlValue, YamlValue>> entries) {
  YamlValue map = YamlValue::make_map();
  map.entries = std::move(entries);
  return map;
}

// Writes `tree`, reads it back and expects the same tree.
void expect_round_trip(const YamlValue& tree, const std::string& label) {
  // Stands outside the try: an exception from the writer is not caught here and fails the whole
  // test.
  std::string text = write_yaml(tree);
  YamlValue back;
  try {
    back = parse_yaml(text);
  } catch (const YamlError& e) {
    // Records the failure and returns without throwing, so the caller's loop still runs the
    // remaining cases.
    ADD_FAILURE() << label << ": written text does not parse (" << e.what() << "):\n" << text;
    return;
  }
  EXPECT_TRUE(same(back, tree)) << label << " came back different from:\n" << text;
}

std::string long_base64() {
  std::string text;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 7 and 64 share no factor, so the index visits all 64 letters before repeating: 0, 7, 14 give
  // A, H, O. With the "==" the text is 202 characters long.
  for (size_t i = 0; i < 200; ++i) text += alphabet[(i * 7) % 64];
  return text + "==";
}

TEST(YamlWriter, TextsReadBackAsTheSameTextAsValueAndAsKey) {
  std::string long_words;
  // The blanks matter: they are the places where an emitter with a line width could fold the text.
  for (int i = 0; i < 40; ++i) long_words += "word" + std::to_string(i) + " ";
  long_words += "end";
  const std::vector<std::string> texts = {
      // YAML 1.1 would type these plain
      "yes", "No", "ON", "off", "y", "123", "-17", "0x10", "017", "0b101", "1_000", "12:30", "1.5", "1.0e+16",
      ".inf", "-.inf", ".NaN", "190:20:30.15", "", "null", "Null", "~",
      // plain-looking texts that stay plain
      "1e+16", "+.5", "ZRC-,ZRS-", "http://localhost:9000/", "2026-03-01", "a-b", "x:y",
      // indicators and blanks that libyaml has to quote
      " leading", "trailing ", "a: b", "a #b", "#x", "- item", "-", "?", ":", "[x]", "{x}", "*alias",
      "&anchor", "!tag", "%dir", "@at", "`tick", "'single'", "\"double\"", "it's", "<<", "=", "---", "...",
      // breaks and characters that need escapes
      "line1\nline2", "a\n b", "a \nb", "trailing break\n", "a\r\nb", "tab\there", "bell\x07", "del\x7f",
      "\xEF\xBB\xBF"
      "bom",
      "nel \xC2\x85 x", "ls \xE2\x80\xA8 x", "nbsp\xC2\xA0",
      // non-ASCII and long lines
      "شركة مسقط للتجارة ش.م.م", "مؤسسة النور: فرع صلالة", "emoji \xF0\x9F\x98\x80", long_base64(),
      long_words};
  // Each text is tried in three positions, because what may stand plain, and how it is laid out,
  // depends on where it stands.
  for (const std::string& text : texts) {
    YamlValue value = YamlValue::make_text(text);
    expect_round_trip(map_of({{YamlValue::make_text("key"), value}}), "value [" + text + "]");
    // As a key, a text with line breaks or of great length cannot use the short "key: value" form;
    // libyaml then writes an explicit "? " key.
    expect_round_trip(map_of({{value, YamlValue::make_text("v")}}), "key [" + text + "]");
    YamlValue sequence;
    sequence.kind = Kind::Sequence;
    // The second copy shows that the first one ended where it should.
    sequence.items = {value, value};
    expect_round_trip(sequence, "item [" + text + "]");
  }
}

TEST(YamlWriter, QuotesOnlyWhereNeeded) {
  // Pairs of a text and its expected spelling after "k: ". "1.5" needs quotes because it would
  // read as a float, while "1e+16" has no "." in the mantissa and so is text to YAML 1.1 even when
  // plain.
  const std::pair<std::string, std::string> cases[] = {
      {"yes", "'yes'"},
      {"123", "'123'"},
      {"", "''"},
      {"~", "'~'"},
      {"0x10", "'0x10'"},
      {"1.5", "'1.5'"},
      {"null", "'null'"},
      {"<<", "'<<'"},
      {"a: b", "'a: b'"},
      {" x", "' x'"},
      {"1e+16", "1e+16"},
      {"it's", "it's"},
      {"ZRC-,ZRS-", "ZRC-,ZRS-"},
      {"Qalvo Oman SPC", "Qalvo Oman SPC"},
  };
  for (const auto& [text, written] : cases)
    EXPECT_EQ(write_yaml(map_of({{YamlValue::make_text("k"), YamlValue::make_text(text)}})),
              "k: " + written + "\n")
        << text;
}

TEST(YamlWriter, LongTextsStayOnOneLine) {
  std::string text =
      write_yaml(map_of({{YamlValue::make_text("api_key_enc"), YamlValue::make_text(long_base64())}}));
  // Comparing the whole output also catches a break between the key and its value.
  EXPECT_EQ(text, "api_key_enc: " + long_base64() + "\n");
}

TEST(YamlWriter, ScalarsOfOtherTypesKeepTypeAndValue) {
  // Read from YAML so the tree holds exactly what the reader makes of them.
  const char* documents[] = {
      "a: true\nb: no\nc: ~\nd:\ne: null\n",
      "a: 0\nb: -17\nc: 0x10\nd: 0o7\ne: 017\nf: 123456789012345678901234567890\ng: 1:30\n",
      ("a: 1.5\nb: 1.0e+16\nc: 1.5e-7\nd: .inf\ne: -.inf\nf: .nan\ng: 0.0001\nh: 190:20:30.15\n"
       "i: -0.0\nj: 1.0e+400\nk: 5.\nl: 1e+16\n"),
      "true: 1\n1: one\n1.5: x\n~: n\n",
  };
  for (const char* document : documents) expect_round_trip(parse_yaml(document), document);

  // The reader holds 1.0e+16 as "1e+16", and the writer puts ".0" before the "e" again. 1.5e-7
  // comes out as 1.5e-07 because the reader's rendering is what gets written.
  YamlValue floats = parse_yaml("a: 1.0e+16\nb: .inf\nc: -.inf\nd: .nan\ne: 1.5e-7\n");
  EXPECT_EQ(write_yaml(floats), "a: 1.0e+16\nb: .inf\nc: -.inf\nd: .nan\ne: 1.5e-07\n");
}

TEST(YamlWriter, NestedCollectionsAndEmptyOnes) {
  const char* documents[] = {
      "a:\n  b:\n    c: [1, [2, [3, {}]], {d: []}]\n  e: {}\n  f: []\n",
      "- - a\n  - b\n- {x: 1, y: [z]}\n- []\n- {}\n",
      "{}\n",
      "[]\n",
      "z: 1\na: 2\nm: 3\n",  // stored order, never sorted
  };
  // The flow collections in these inputs are written in block style unless empty, so the second
  // parse reads a different layout of the same tree.
  for (const char* document : documents) expect_round_trip(parse_yaml(document), document);
  // An empty map has no block form, so the writer switches to flow style for it.
  EXPECT_EQ(write_yaml(YamlValue::make_map()), "{}\n");
}

TEST(YamlWriter, TypicalSettingsFileExactText) {
  // Mixes quoting styles, a flow map, four-space indentation and `on`, so that the expected text
  // shows each of them brought to one form.
  YamlValue tree = parse_yaml(
      "platform:\n"
      "  base_url: \"https://sandbox.qalvo.om\"\n"
      "  api_key_enc: RFRaElGdTPHtXcLaIX4jlrsvC1dh\n"
      "tally: {url: 'http://localhost:9000', company: \"شركة مسقط للتجارة ش.م.م\"}\n"
      "agent:\n"
      "    poll_seconds: 5\n"
      "    auto_send: on\n"
      "    invoice_prefixes: [ZRC-, ZRS-]\n"
      "    max_attempts: '60'\n"
      "    bind_host: ''\n"
      "_comment: 'keys: kept'\n"
      "extra: {}\n");
  // Quotes depend on the text alone, not on `quoted`: the URLs lose theirs, while '60' keeps them
  // because it would otherwise turn into a number. `on` was read as a boolean and is written as
  // true.
  EXPECT_EQ(write_yaml(tree),
            "platform:\n"
            "  base_url: https://sandbox.qalvo.om\n"
            "  api_key_enc: RFRaElGdTPHtXcLaIX4jlrsvC1dh\n"
            "tally:\n"
            "  url: http://localhost:9000\n"
            "  company: شركة مسقط للتجارة ش.م.م\n"
            "agent:\n"
            "  poll_seconds: 5\n"
            "  auto_send: true\n"
            "  invoice_prefixes:\n"
            "  - ZRC-\n"
            "  - ZRS-\n"
            "  max_attempts: '60'\n"
            "  bind_host: ''\n"
            "_comment: 'keys: kept'\n"
            "extra: {}\n");
}

TEST(YamlWriter, RefusesNumbersItCannotWriteAsNumbers) {
  YamlValue number;
  // Built by hand, since the reader stores 0x10 as "16" and would not yield this node. The leading
  // zero followed by more characters is what gets it refused.
  number.kind = Kind::Int;
  number.text = "0x10";
  EXPECT_THROW(write_yaml(map_of({{YamlValue::make_text("n"), number}})), std::invalid_argument);
  // The same node can be changed and used again because map_of received a copy. "five" has no
  // exponent to adjust, so it reaches the writer's final type check unchanged and fails there.
  number.kind = Kind::Float;
  number.text = "five";
  EXPECT_THROW(write_yaml(map_of({{YamlValue::make_text("n"), number}})), std::invalid_argument);
}

}  // namespace
}  // namespace agent_config
