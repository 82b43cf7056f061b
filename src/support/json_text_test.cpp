#include "support/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace support {
namespace {

// Expected texts are what Python's json.dumps writes for the same values.

ordered_json _document() {
  return ordered_json::parse(R"({"b": 1, "a": [1, 2.5, "x", [], {}], "c": {}, "d": [], "e": null,
                                 "f": true, "g": {"h": [{"i": false}]}, "ключ": "ق"})");
}

TEST(JsonText, CompactKeepsKeyOrderAndEscapesNonAscii) {
  EXPECT_EQ(json_compact_ascii(_document()),
            R"({"b": 1, "a": [1, 2.5, "x", [], {}], "c": {}, "d": [], "e": null, "f": true, )"
            R"("g": {"h": [{"i": false}]}, "\u043a\u043b\u044e\u0447": "\u0642"})");
}

TEST(JsonText, IndentedFormsDifferOnlyInNonAscii) {
  const std::string layout =
      "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"x\",\n    [],\n    {}\n  ],\n  \"c\": {},\n"
      "  \"d\": [],\n  \"e\": null,\n  \"f\": true,\n  \"g\": {\n    \"h\": [\n      {\n"
      "        \"i\": false\n      }\n    ]\n  },\n  ";
  EXPECT_EQ(json_indented_ascii(_document()), layout + R"("\u043a\u043b\u044e\u0447": "\u0642")" + "\n}");
  EXPECT_EQ(json_indented_utf8(_document()), layout + R"("ключ": "ق")" + "\n}");
}

TEST(JsonText, NestedContainersAtTopLevel) {
  const auto v = ordered_json::parse(R"([[1, [2]], {"a": {"b": []}}])");
  EXPECT_EQ(json_indented_ascii(v),
            "[\n  [\n    1,\n    [\n      2\n    ]\n  ],\n  {\n    \"a\": {\n      \"b\": []\n    }\n  }\n]");
  EXPECT_EQ(json_compact_ascii(v), R"([[1, [2]], {"a": {"b": []}}])");
  for (const char* scalar : {"[]", "{}", "null", "\"x\"", "-7"}) {
    EXPECT_EQ(json_indented_utf8(ordered_json::parse(scalar)), scalar);
  }
}

TEST(JsonText, StringEscapes) {
  const ordered_json s = "é😀\x7f\x01\x1f\b\f\n\r\t\"\\/ <>&'\u2028";
  EXPECT_EQ(json_compact_ascii(s), R"("\u00e9\ud83d\ude00\u007f\u0001\u001f\b\f\n\r\t\"\\/ <>&'\u2028")");
  EXPECT_EQ(json_indented_utf8(s), "\"é😀\x7f\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/ <>&'\u2028\"");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  const ordered_json v = {{"k\xff", "a\xffz\xe2\x82"}};
  EXPECT_EQ(json_compact_ascii(v), R"({"k\ufffd": "a\ufffdz\ufffd"})");
  EXPECT_EQ(json_indented_utf8(v), "{\n  \"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBDz\xEF\xBF\xBD\"\n}");
}

TEST(JsonText, NumbersAsPythonWritesThem) {
  const ordered_json floats = {10.0,
                               0.1,
                               1e-05,
                               0.0001,
                               1e16,
                               1e15,
                               123456789012345680.0,
                               -0.0,
                               0.0,
                               76258.599467,
                               0.1 + 0.2,
                               5e-324,
                               1.7976931348623157e+308,
                               2.5e-10,
                               100.0,
                               7641663221391731.0,
                               9999999999999998.0,
                               1234.5,
                               -0.001,
                               1e22,
                               1e100};
  EXPECT_EQ(json_compact_ascii(floats),
            "[10.0, 0.1, 1e-05, 0.0001, 1e+16, 1000000000000000.0, 1.2345678901234568e+17, -0.0, 0.0, "
            "76258.599467, 0.30000000000000004, 5e-324, 1.7976931348623157e+308, 2.5e-10, 100.0, "
            "7641663221391731.0, 9999999999999998.0, 1234.5, -0.001, 1e+22, 1e+100]");
  const ordered_json integers = {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(),
                                 0};
  EXPECT_EQ(json_compact_ascii(integers), "[-9223372036854775808, 18446744073709551615, 0]");
}

TEST(JsonText, BinaryAndNonFiniteNumbersHaveNoText) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const ordered_json& value :
       {ordered_json::binary({1, 2}), ordered_json(std::nan("")), ordered_json(inf),
        ordered_json{{"totals", {{"payable_amount", -inf}}}}}) {
    EXPECT_THROW(json_compact_ascii(value), std::invalid_argument);
    EXPECT_THROW(json_indented_ascii(value), std::invalid_argument);
    EXPECT_THROW(json_indented_utf8(value), std::invalid_argument);
  }
}

}  // namespace
}  // namespace support
