#include "support/json_read.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonRead, NestingIsBoundedWhenReadAndNeverWhenWritten) {
  // The limit itself is still read; objects count as arrays do.
  EXPECT_EQ(try_read_json(nested(JSON_MAX_DEPTH)), read_json(nested(JSON_MAX_DEPTH)));
  EXPECT_EQ(json_compact_ascii(read_json(nested(JSON_MAX_DEPTH))), nested(JSON_MAX_DEPTH));
  for (const std::string& text :
       {nested(JSON_MAX_DEPTH + 1), nested(50000), "{\"a\": " + nested(JSON_MAX_DEPTH) + "}"}) {
    EXPECT_EQ(try_read_json(text), std::nullopt) << text.size();
    try {
      read_json(text);
      ADD_FAILURE() << "read " << text.size();
    } catch (const JsonReadError& e) {
      EXPECT_STREQ(e.what(), "nested deeper than 512 levels");
    }
  }
  // A value built in the program may be deeper; writing it needs no stack.
  ordered_json deep = ordered_json::array();
  for (int i = 1; i < 200000; ++i) deep = ordered_json::array({std::move(deep)});
  EXPECT_EQ(json_compact_ascii(deep), nested(200000));
}

TEST(JsonRead, OnlyFilesMayBeginWithAUtf8ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(read_json_file_text(bom + R"({"a": [1]})"), ordered_json({{"a", {1}}}));
  EXPECT_EQ(try_read_json_file_text(bom + "[]"), ordered_json::array());
  // Only one, and only at the start.
  for (const std::string& text : {bom + bom + "{}", " " + bom + "{}", bom}) {
    EXPECT_EQ(try_read_json_file_text(text), std::nullopt) << text;
  }
  // What a peer sends is JSON or not, as Python's json module has it.
  EXPECT_EQ(try_read_json(bom + "{}"), std::nullopt);
  EXPECT_THROW(read_json(bom + "{}"), JsonReadError);
}

TEST(JsonRead, ReadsAsNlohmannDoesKeepingOrderAndTheLastOfARepeatedKey) {
  for (const std::string text : {
           R"({"b": 1, "a": [true, null, -2, 3.5e1, "x\u00e9"], "b": {"c": {}}, "d": []})",
           R"([{"z": 1, "y": 2, "z": 3}, 18446744073709551615, -9223372036854775808, ""])",
           R"("only text")",
       }) {
    EXPECT_EQ(read_json(text), ordered_json::parse(text)) << text;
  }
  // Past the size where members get an index: the repeated key keeps its
  // first place, the last value and nothing else moves.
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k7": "again", "k19999": "last"})";
  const ordered_json read = read_json(text);
  ASSERT_EQ(read.size(), 20000u);
  auto member = read.begin();
  for (int i = 0; i < 20000; ++i, ++member) ASSERT_EQ(member.key(), "k" + std::to_string(i));
  EXPECT_EQ(read.at("k7"), "again");
  EXPECT_EQ(read.at("k19999"), "last");
  EXPECT_EQ(read.at("k8"), 8);
}

TEST(JsonRead, BigIntegersAsTextKeepTheirDigitsOnlyWhenAsked) {
  const std::string text = R"([123456789012345678901234567890, -18446744073709551616, 1.5e30, 7])";
  EXPECT_EQ(read_json(text), ordered_json::parse(text));
  EXPECT_EQ(read_json(text, BigIntegers::as_text),
            ordered_json::parse(R"(["123456789012345678901234567890", "-18446744073709551616", 1.5e30, 7])"));
  EXPECT_EQ(try_read_json("{\"id\": 1" + std::string(400, '0') + "}", BigIntegers::as_text), std::nullopt);
}

TEST(JsonRead, TextThatIsNotJsonSaysWhere) {
  for (const std::string text : {"{\"a\": }", "[1, 2", "{} {}", "1e400", ""}) {
    try {
      read_json(text);
      ADD_FAILURE() << text;
    } catch (const JsonReadError& e) {
      EXPECT_FALSE(std::string(e.what()).starts_with("[json.exception")) << e.what();
      EXPECT_NE(std::string(e.what()), "") << text;
    }
  }
}

}  // namespace
}  // namespace support
