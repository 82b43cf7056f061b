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

}  // namespace
}  // namespace support
