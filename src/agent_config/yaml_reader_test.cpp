/*
 * Checks parse_yaml from the outside, by feeding it small YAML texts and looking at the resulting
 * tree or the thrown YamlError. One table of scalars covers implicit typing and canonical
 * rendering, a second table covers error messages and positions. The single tests between and
 * after them look at structure: key order, duplicates, aliases, merges, empty input and the limits
 * on size and depth.
 */
#include "agent_config/yaml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace agent_config {
namespace {

using Kind = YamlValue::Kind;
using ::testing::HasSubstr;

struct ScalarCase {
  std::string yaml;  // the value written after "v: "
  Kind kind;
  std::string text;  // the value's text (plain rendering for non-text)
};

class ScalarTyping : public ::testing::TestWithParam<ScalarCase> {};

// Compares as_text() as well as the kind, so a row also pins the canonical form: "No" has to come
// back as "false". The ASSERT stops a failed lookup before the pointer is used.
TEST_P(ScalarTyping, FollowsYaml11Rules) {
  const ScalarCase& c = GetParam();
  YamlValue doc = parse_yaml("v: " + c.yaml + "\n");
  const YamlValue* v = doc.find("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->kind, c.kind) << c.yaml;
  EXPECT_EQ(v->as_text(), c.text) << c.yaml;
}

// Many rows are near misses of each other, and a change to one pattern should be checked against
// both sides: "017" and "09", "190:20:30" and "1:60", "1.5e+16" and "1.5e16", ".5" and "+.5".
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarTyping,
    ::testing::Values(
        // booleans: three spellings of six words, nothing else
        ScalarCase{"yes", Kind::Bool, "true"}, ScalarCase{"No", Kind::Bool, "false"},
        ScalarCase{"ON", Kind::Bool, "true"}, ScalarCase{"off", Kind::Bool, "false"},
        ScalarCase{"True", Kind::Bool, "true"}, ScalarCase{"FALSE", Kind::Bool, "false"},
        ScalarCase{"y", Kind::Text, "y"}, ScalarCase{"oN", Kind::Text, "oN"},
        ScalarCase{"tRUE", Kind::Text, "tRUE"},
        // nulls
        ScalarCase{"~", Kind::Null, ""}, ScalarCase{"null", Kind::Null, ""},
        ScalarCase{"NULL", Kind::Null, ""}, ScalarCase{"", Kind::Null, ""},
        ScalarCase{"nULL", Kind::Text, "nULL"},
        // integers
        ScalarCase{"0", Kind::Int, "0"}, ScalarCase{"-0", Kind::Int, "0"}, ScalarCase{"+42", Kind::Int, "42"},
        ScalarCase{"1_000", Kind::Int, "1000"}, ScalarCase{"0b1010", Kind::Int, "10"},
        ScalarCase{"-0x1F", Kind::Int, "-31"}, ScalarCase{"017", Kind::Int, "15"},
        ScalarCase{"0_", Kind::Int, "0"}, ScalarCase{"190:20:30", Kind::Int, "685230"},
        ScalarCase{"123456789012345678901234567890", Kind::Int, "123456789012345678901234567890"},
        ScalarCase{"09", Kind::Text, "09"}, ScalarCase{"1:60", Kind::Text, "1:60"},
        ScalarCase{"0x", Kind::Text, "0x"}, ScalarCase{"1e3", Kind::Text, "1e3"},
        ScalarCase{"12 ", Kind::Int, "12"},
        // floats, rendered like Python's repr
        ScalarCase{"5.0", Kind::Float, "5.0"}, ScalarCase{"1.", Kind::Float, "1.0"},
        ScalarCase{".5", Kind::Float, "0.5"}, ScalarCase{"0.1", Kind::Float, "0.1"},
        ScalarCase{"-1_0.25", Kind::Float, "-10.25"}, ScalarCase{"1.0e+3", Kind::Float, "1000.0"},
        ScalarCase{"1.5e16", Kind::Text, "1.5e16"}, ScalarCase{"1.5e+16", Kind::Float, "1.5e+16"},
        ScalarCase{"1.0e-5", Kind::Float, "1e-05"}, ScalarCase{"0.0001", Kind::Float, "0.0001"},
        ScalarCase{"1.0e+400", Kind::Float, "inf"}, ScalarCase{"1.0e-400", Kind::Float, "0.0"},
        ScalarCase{".inf", Kind::Float, "inf"}, ScalarCase{"-.Inf", Kind::Float, "-inf"},
        ScalarCase{".NaN", Kind::Float, "nan"}, ScalarCase{"190:20:30.15", Kind::Float, "685230.15"},
        ScalarCase{"+.5", Kind::Text, "+.5"}, ScalarCase{"-.nan", Kind::Text, "-.nan"},
        // quoted, block and tagged scalars
        ScalarCase{"'yes'", Kind::Text, "yes"}, ScalarCase{"\"5\"", Kind::Text, "5"},
        ScalarCase{"''", Kind::Text, ""}, ScalarCase{"|\n  on\n", Kind::Text, "on\n"},
        ScalarCase{"!!str 5", Kind::Text, "5"}, ScalarCase{"!!str", Kind::Text, ""},
        ScalarCase{"!!int '0x10'", Kind::Int, "16"}, ScalarCase{"!!bool \"off\"", Kind::Bool, "false"},
        ScalarCase{"!!null x", Kind::Null, ""}, ScalarCase{"!custom 7", Kind::Int, "7"},
        // plain text stays as written, inner blanks included
        ScalarCase{"http://localhost:9000/", Kind::Text, "http://localhost:9000/"},
        ScalarCase{"Qalvo  Oman", Kind::Text, "Qalvo  Oman"},
        ScalarCase{"2026-01-01", Kind::Text, "2026-01-01"}));

// The folded block scalar counts as quoted although it has no quote marks, because the flag means
// "not plain".
TEST(YamlReader, QuotedFlagMarksQuotedAndBlockScalars) {
  YamlValue doc = parse_yaml("a: x\nb: 'x'\nc: >\n  x\n");
  EXPECT_FALSE(doc.find("a")->quoted);
  EXPECT_TRUE(doc.find("b")->quoted);
  EXPECT_TRUE(doc.find("c")->quoted);
}

TEST(YamlReader, KeepsKeyOrderAndNesting) {
  YamlValue doc = parse_yaml("zeta: 1\nalpha:\n  inner: [a, b]\nmid: x\n");
  ASSERT_TRUE(doc.is_map());
  ASSERT_EQ(doc.entries.size(), 3u);
  EXPECT_EQ(doc.entries[0].first.text, "zeta");
  EXPECT_EQ(doc.entries[1].first.text, "alpha");
  EXPECT_EQ(doc.entries[2].first.text, "mid");
  const YamlValue* inner = doc.find("alpha")->find("inner");
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->is_sequence());
  EXPECT_EQ(inner->items.size(), 2u);
  EXPECT_EQ(inner->as_text(), "[a, b]");
}

// Plain on is the boolean true, quoted 'on' is text and 3 is an integer, so the three keys stay
// separate. A lookup by "on" must therefore reach the second entry, and a lookup by "3" must find
// nothing.
TEST(YamlReader, NonTextKeysNeverMatchTextLookup) {
  YamlValue doc = parse_yaml("on: 1\n'on': 2\n3: x\n");
  EXPECT_EQ(doc.entries.size(), 3u);
  EXPECT_EQ(doc.find("on")->text, "2");
  EXPECT_EQ(doc.find("3"), nullptr);
}

// Five pairs shrink to three entries: a with 3, b with 2, and the number key with y. The repeated
// a does not move behind b.
TEST(YamlReader, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  YamlValue doc = parse_yaml("a: 1\nb: 2\na: 3\n1: x\n1.0: y\n");
  ASSERT_EQ(doc.entries.size(), 3u);
  EXPECT_EQ(doc.entries[0].first.text, "a");
  EXPECT_EQ(doc.entries[0].second.text, "3");
  EXPECT_EQ(doc.entries[2].second.text, "y");  // 1 and 1.0 are one key
}

TEST(YamlReader, AliasesAndMergeKeys) {
  YamlValue doc = parse_yaml(
      "base: &b {x: 1, y: 2}\n"
      "other: &o {y: 5, z: 6}\n"
      "copy: *b\n"
      "merged:\n  <<: *b\n  y: 3\n"
      "both:\n  <<: [*b, *o]\n"
      "'<<': quoted\n");
  EXPECT_EQ(doc.find("copy")->as_text(), "{x: 1, y: 2}");
  // The map's own y replaces the merged value but keeps the merged key's place after x.
  EXPECT_EQ(doc.find("merged")->as_text(), "{x: 1, y: 3}");
  // The earlier map in the list wins, as PyYAML merges them.
  EXPECT_EQ(doc.find("both")->as_text(), "{y: 2, z: 6, x: 1}");
  // Quoting turns "<<" into an ordinary text key, so its plain text value is no merge error.
  ASSERT_NE(doc.find("<<"), nullptr);
  EXPECT_EQ(doc.find("<<")->text, "quoted");
}

// Quotes appear where the bare text would change on reading back: "a, b" would split in a list,
// "yes" would become a boolean and the empty text a null. The number 12 was never text and stays
// bare.
TEST(YamlReader, FlowRenderingQuotesWhatWouldReadBackDifferently) {
  YamlValue doc = parse_yaml("v: ['a, b', 'yes', '', ~, 12, ZRC-, \"x\\\"y\", {k: [1.5]}]\n");
  EXPECT_EQ(doc.find("v")->as_text(), R"(["a, b", "yes", "", null, 12, ZRC-, "x\"y", {k: [1.5]}])");
}

// Some of these inputs hold no document at all, while "---" opens one with an empty scalar; both
// ways must end in Null.
TEST(YamlReader, EmptyStreamsAreNull) {
  for (const char* text : {"", "# only a comment\n", "---\n", "\xEF\xBB\xBF", "---\n...\n"})
    EXPECT_TRUE(parse_yaml(text).is_null()) << text;
}

TEST(YamlReader, LeadingByteOrderMarkIgnored) {
  // The byte-order mark is a literal of its own because a hex escape takes in as many hex digits
  // as follow, and the c of "company" is one.
  YamlValue doc = parse_yaml(
      "\xEF\xBB\xBF"
      "company: \xD8\xB9\xD9\x85\xD8\xA7\xD9\x86\n");
  ASSERT_TRUE(doc.is_map());
  ASSERT_NE(doc.find("company"), nullptr);
  EXPECT_EQ(doc.find("company")->text, "\xD8\xB9\xD9\x85\xD8\xA7\xD9\x86");
}

struct ErrorCase {
  std::string yaml;
  std::string message;  // expected what(), or a part of it
  bool exact;
};

class YamlErrors : public ::testing::TestWithParam<ErrorCase> {};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// FAIL() returns from the test without throwing, so the handler below sees only errors that come
// from parse_yaml.
TEST_P(YamlErrors, ReportProblemAndPosition) {
  const ErrorCase& c = GetParam();
  try {
    parse_yaml(c.yaml);
    FAIL() << "no error for: " << c.yaml;
  } catch (const YamlError& e) {
    if (c.exact)
      EXPECT_EQ(std::string(e.what()), c.message);
    else
      EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlErrors,
    ::testing::Values(
        ErrorCase{"a: b: c\n", "mapping values are not allowed in this context at line 1, column 5", true},
        ErrorCase{"a: 1\n---\nb: 2\n",
                  "expected a single document in the stream, but found another document at line 2, column 1",
                  true},
        ErrorCase{"--- a\n...\n--- b\n", "expected a single document in the stream", false},
        ErrorCase{"a: ok\nb: \xFF\n", "invalid leading UTF-8 octet (byte 0xFF) at line 2, column 4", true},
        ErrorCase{"\xFF\xFE"
                  "a\n",
                  "invalid leading UTF-8 octet", false},  // no UTF-16
        ErrorCase{"a: 'open\n", "found unexpected end of stream", false},
        ErrorCase{"a: *nowhere\n", "found undefined alias 'nowhere' at line 1, column 4", true},
        ErrorCase{"? [a]\n: b\n", "found unhashable key at line 1, column 3", true},
        ErrorCase{"a:\n  <<: 5\n", "expected a mapping or list of mappings for merging", false},
        ErrorCase{"a: !!int abc\n", "cannot read 'abc' as !!int", false},
        ErrorCase{"a: 0x_\n", "cannot read '0x_' as an integer", false},
        // Expansion is bounded in bytes too: twenty copies of a 100 KB anchor.
        ErrorCase{"a: &a " + std::string(100000, 'x') + "\nb: [" + repeated("*a, ", 20) + "]\n",
                  "document has more than 1048576 bytes of text once aliases are expanded at line 2", false},
        ErrorCase{"n: 1" + std::string(4300, '0') + "\n",
                  "an integer has more than 4300 digits at line 1, column 4", true},
        ErrorCase{"n: !!int 0x" + std::string(4301, 'f') + "\n", "an integer has more than 4300 digits",
                  false}));

// Each level holds ten aliases of the one before, so the sizes run 11, 111, 1111, 11111 nodes. The
// level a4 would need 111111 and passes the limit of 100000 partway through; in full, a7 would
// hold 100 million scalars.
TEST(YamlReader, AliasExpansionIsBounded) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) text += ", " + prev;
    text += "]\n";
  }
  EXPECT_THROW(parse_yaml(text), YamlError);
}

// The nesting is far beyond the 512 levels Builder allows. Only the exception type is checked, not
// its message.
TEST(YamlReader, DeepNestingIsRejected) {
  EXPECT_THROW(parse_yaml(std::string(100000, '[') + std::string(100000, ']')), YamlError);
}

}  // namespace
}  // namespace agent_config
