/*
 * Checks Decimal through tables of literal inputs and expected results, from parsing through
 * arithmetic, division, rounding and comparison to text and double output. Results are mostly
 * compared as printed text, often with the exponent as well, because Decimal's own equality is
 * numeric and would not notice lost or added places. Table rows run under a trace or message
 * naming the input, so a failure points to its row.
 */
#include "support/decimal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <string>
#include <vector>

namespace support {
// Readable failure messages.
void PrintTo(const Decimal& value, std::ostream* out) {
  *out << value.to_string() << " (exponent " << value.exponent() << ")";
}
}  // namespace support

namespace {

using support::Decimal;
using support::DecimalError;

// A mistyped literal throws DecimalError here instead of quietly becoming another number.
Decimal dec(const char* text) {
  return Decimal::from_text(text);
}

// Coefficient, exponent and printed form are checked separately: comparing with another Decimal
// would let "10.000" pass as 10.
TEST(DecimalParse, KeepsDigitsAsWritten) {
  struct Case {
    const char* text;
    // Held as text because the longest row has 33 digits, more than a built-in integer can hold.
    const char* coefficient;
    int exponent;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"10.000", "10000", -3, "10.000"},
      {"-25.000", "-25000", -3, "-25.000"},
      {"1250.500", "1250500", -3, "1250.500"},
      {".5", "5", -1, "0.5"},
      {"-.5", "-5", -1, "-0.5"},
      {"5.", "5", 0, "5"},
      {"+7", "7", 0, "7"},
      {"007", "7", 0, "7"},  // leading zeros are not octal
      {"0.070", "70", -3, "0.070"},
      {"089.90", "8990", -2, "89.90"},
      {"0", "0", 0, "0"},
      {"-0.00", "0", -2, "0.00"},
      {"1E+3", "1", 3, "1000"},
      {"1e3", "1", 3, "1000"},
      {"2.5E-3", "25", -4, "0.0025"},
      {"12.5E1", "125", 0, "125"},
      {"123456789012345678901234567890.123", "123456789012345678901234567890123", -3,
       "123456789012345678901234567890.123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = Decimal::parse(c.text);
    // Must be an ASSERT, since the lines below dereference the value; a failure ends the test and
    // skips the remaining rows.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->coefficient().str(), c.coefficient);
    EXPECT_EQ(value->exponent(), c.exponent);
    EXPECT_EQ(value->to_string(), c.printed);
  }
}

TEST(DecimalParse, RejectsAnythingElse) {
  // The last row has an exponent far beyond int. Parsing gives up as soon as the running value
  // passes 2000, so it is refused without overflowing. The two rows before it are read in full and
  // refused by the limit on the resulting exponent.
  for (const char* text : {"",         ".",        "-",
                           "+",        "-.",       "1.2.3",
                           "1,250",    " 5",       "5 ",
                           "abc",      "nan",      "NaN",
                           "inf",      "Infinity", "1_000",
                           "1E",       "1E+",      "E5",
                           ".E1",      "1E2.5",    "--1",
                           "+-1",      "0x10",     "5%",
                           "\xd9\xa5",  // ARABIC-INDIC DIGIT FIVE
                           "1E+1001",  "1E-1001",  "1E999999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decimal::parse(text).has_value());
  }
  // The bounds against absurd sizes still leave plenty of room.
  EXPECT_TRUE(Decimal::parse("1E+1000").has_value());
  // The digit limit is inclusive: 1000 digits pass and 1001 do not.
  EXPECT_TRUE(Decimal::parse(std::string(1000, '9')).has_value());
  EXPECT_FALSE(Decimal::parse(std::string(1001, '9')).has_value());
  // Digits on both sides of the point count together, 1 + 1000 here. The resulting exponent of
  // -1000 would be allowed, so it is the digit limit that refuses this text.
  EXPECT_FALSE(Decimal::parse("1." + std::string(1000, '0')).has_value());
}

TEST(DecimalParse, FromTextThrowsNamingTheText) {
  EXPECT_EQ(Decimal::from_text("1250.50"), Decimal::parse("1250.50"));
  // The matcher calls the lambda itself and checks both the exception type and its message.
  EXPECT_THAT([] { Decimal::from_text("1.2.3"); },
              testing::ThrowsMessage<DecimalError>(testing::HasSubstr("invalid decimal text '1.2.3'")));
}

// Expected values are text, so a sum that is numerically right but has the wrong number of places
// fails.
TEST(DecimalArithmetic, SumsAreExactAndKeepPlaces) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
  };
  const std::vector<Case> cases = {
      {"10.000", "5", "15.000", "5.000"},
      {"1.5", "1.50", "3.00", "0.00"},
      {"0.1", "0.2", "0.3", "-0.1"},
      {"-25.000", "25", "0.000", "-50.000"},
      {"1E+2", "1", "101", "99"},
      {"99999999999999999999999999999.999", "0.001", "100000000000000000000000000000.000",
       "99999999999999999999999999999.998"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    EXPECT_EQ((dec(c.a) + dec(c.b)).to_string(), c.sum);
    EXPECT_EQ((dec(c.a) - dec(c.b)).to_string(), c.difference);
    Decimal running = dec(c.a);
    running += dec(c.b);
    EXPECT_EQ(running.to_string(), c.sum);
    running -= dec(c.b);
    // The first subtraction undoes the addition and the second gives a - b. For 10.000 and 5 the
    // running value goes 15.000, 10.000, 5.000; the places never shrink, so the text equals that
    // of the direct difference.
    running -= dec(c.b);
    EXPECT_EQ(running.to_string(), c.difference);
  }
}

TEST(DecimalArithmetic, ProductsAndNegation) {
  // 125 * -4 = -500 and the exponents -2 and -1 add up to -3, so the trailing zeros stay.
  EXPECT_EQ((dec("1.25") * dec("-0.4")).to_string(), "-0.500");
  EXPECT_EQ((dec("12.500") * dec("3")).to_string(), "37.500");
  EXPECT_EQ((dec("1E+2") * dec("0.05")).to_string(), "5");
  EXPECT_EQ((-dec("2.50")).to_string(), "-2.50");
  EXPECT_EQ((-dec("-2.50")).to_string(), "2.50");
  EXPECT_EQ(Decimal(-25).to_string(), "-25");
  // The magnitude of LLONG_MIN does not fit in a long long; printing works because the absolute
  // value is taken on the big integer.
  EXPECT_EQ(Decimal(LLONG_MIN).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal().to_string(), "0");
}

TEST(DecimalDivide, MatchesTwentyEightDigitHalfEven) {
  struct Case {
    const char* dividend;
    const char* divisor;
    const char* quotient;
    // Needed beside the text, which cannot tell 1 at exponent 1 from 10 at exponent 0. For 5 / 0.5
    // the ideal exponent is 0 - (-1) = 1, so the first form is expected.
    int exponent;
  };
  // The rows ending in 85 and 75 are both exact ties at the 29th digit and both end in 80: the
  // kept digit 8 is even and stays, while 7 is odd and goes up to 8.
  const std::vector<Case> cases = {
      // Exact quotients take the ideal exponent, stripped no further.
      {"10", "4", "2.5", -1},
      {"1.00", "1", "1.00", -2},
      {"100", "2", "50", 0},
      {"1E+3", "4", "250", 1},
      {"5", "0.5", "10", 1},
      {"7.000", "0.001", "7000", 0},
      {"2.5", "1E+2", "0.025", -3},
      {"1", "-8", "-0.125", -3},
      {"0", "3", "0", 0},
      {"0.00", "0.1", "0.0", -1},
      {"-0.000", "7", "0.000", -3},
      // Inexact quotients: 28 significant digits.
      {"100.000", "3", "33.33333333333333333333333333", -26},
      {"2", "3", "0.6666666666666666666666666667", -28},
      {"-2", "3", "-0.6666666666666666666666666667", -28},
      {"-100.000", "-3", "33.33333333333333333333333333", -26},
      {"1", "7", "0.1428571428571428571428571429", -28},  // 29th digit 5 with a remainder: not a tie
      {"1", "3E+5", "0.000003333333333333333333333333333", -33},
      // Exact but too long: rounded, carrying into a new digit where needed.
      {"12345678901234567890123456789", "1", "12345678901234567890123456790", 1},
      {"99999999999999999999999999999", "1", "100000000000000000000000000000", 2},
      {"99999999999999999999999999985", "1", "99999999999999999999999999980", 1},  // tie to even
      {"99999999999999999999999999975", "1", "99999999999999999999999999980", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dividend) + " / " + c.divisor);
    const Decimal quotient = dec(c.dividend).divide(dec(c.divisor));
    EXPECT_EQ(quotient.to_string(), c.quotient);
    EXPECT_EQ(quotient.exponent(), c.exponent);
  }
}

TEST(DecimalDivide, ByZeroThrows) {
  EXPECT_THROW(dec("1").divide(dec("0.00")), DecimalError);
  // A zero dividend has its own early return in divide, so this fails if that return is ever moved
  // ahead of the divisor check.
  EXPECT_THROW(dec("0").divide(dec("0")), DecimalError);
}

TEST(DecimalQuantize, RoundsHalfToEven) {
  struct Case {
    const char* value;
    int exponent;
    const char* result;
  };
  // 2.125 and 2.135 are ties that go to the even neighbours 2.12 and 2.14, while 2.1250001 lies
  // just above the tie and goes up to 2.13. A positive exponent rounds whole digits: 1250 at 2
  // keeps 12, a tie with an even digit, and prints 1200.
  const std::vector<Case> cases = {
      {"2.125", -2, "2.12"},    {"2.135", -2, "2.14"},      {"-2.125", -2, "-2.12"},
      {"-2.135", -2, "-2.14"},  {"2.1250001", -2, "2.13"},  {"2.1249999", -2, "2.12"},
      {"0.0015", -3, "0.002"},  {"-1.0015", -3, "-1.002"},  {"0.0005", -3, "0.000"},
      {"-0.0005", -3, "0.000"}, {"-0.5", 0, "0"},           {"1.5", 0, "2"},
      {"2.5", 0, "2"},          {"1234.5678", 0, "1235"},   {"1234.5678", -3, "1234.568"},
      {"5", -3, "5.000"},       {"-0.5", -2, "-0.50"},      {"2.12", -2, "2.12"},
      {"1250", 2, "1200"},      {"1350", 2, "1400"},        {"1E+3", -1, "1000.0"},
      {"99.995", -2, "100.00"}, {"-99.995", -2, "-100.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.exponent));
    const Decimal rounded = dec(c.value).quantize(c.exponent);
    EXPECT_EQ(rounded.to_string(), c.result);
    // The requested exponent holds even when rounding carries: 99.995 at -2 becomes 10000 at -2,
    // with one digit more, not a shortened coefficient.
    EXPECT_EQ(rounded.exponent(), c.exponent);
  }
}

TEST(DecimalCompare, IsNumeric) {
  EXPECT_EQ(dec("1.0"), dec("1.00"));
  EXPECT_EQ(dec("0.000"), Decimal(0));
  EXPECT_EQ(dec("1E+2"), Decimal(100));
  EXPECT_NE(dec("1.0"), dec("1.01"));
  EXPECT_LT(dec("-2"), dec("-1.5"));
  EXPECT_LT(dec("0.999"), dec("1"));
  EXPECT_GT(dec("10"), dec("9.99999"));
  EXPECT_GT(dec("0.001"), dec("-1000"));
  // Asks for the ordering itself, as the operands differ in exponent (-2 and -1) and must still
  // come out equal.
  EXPECT_EQ(dec("2.50") <=> dec("2.5"), std::strong_ordering::equal);
}

TEST(DecimalCompare, SignAndMagnitude) {
  EXPECT_TRUE(dec("0.00").is_zero());
  EXPECT_FALSE(dec("0.01").is_zero());
  EXPECT_TRUE(dec("-0.01").is_negative());
  // Parsing drops the sign of a zero, so a negative zero never counts as negative.
  EXPECT_FALSE(dec("-0.00").is_negative());
  EXPECT_FALSE(dec("3").is_negative());
  EXPECT_EQ(dec("-12.50").abs().to_string(), "12.50");
  EXPECT_EQ(dec("12.50").abs().to_string(), "12.50");
}

TEST(DecimalText, PlainNotationKeepsPlaces) {
  struct Case {
    const char* value;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"1250.500", "1250.500"},
      {"-0.5", "-0.5"},
      {"0.001", "0.001"},
      {"-0.001", "-0.001"},
      {"1E+2", "100"},
      {"1.5E+3", "1500"},
      {"0E+2", "0"},
      {"1E-30", "0.000000000000000000000000000001"},
      {"0.000", "0.000"},
      {"-0.000", "0.000"},
      {"123.45E-2", "1.2345"},
  };
  // 1E-30 has one digit and 30 places, so 30 zeros are put in front and the point goes after the
  // first of them.
  for (const auto& c : cases) EXPECT_EQ(dec(c.value).to_string(), c.printed) << c.value;
}

TEST(DecimalText, ToDoubleIsNearest) {
  struct Case {
    const char* value;
    double expected;
  };
  // 9007199254740993 lies exactly between the doubles ending in 992 and 994 and goes to the one
  // with the even significand, 992. The tiny fraction in the next row breaks the tie upward, so it
  // must not be cut off before rounding.
  const std::vector<Case> cases = {
      {"33.333", 33.333},
      {"0.1", 0.1},
      {"-1250.500", -1250.5},
      {"0.000", 0.0},
      {"1E+2", 100.0},
      {"33.33333333333333333333333333", 33.333333333333336},
      // Halfway between two doubles on the 17th digit: strtod-style correct rounding is needed.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993.000000000000001", 9007199254740994.0},
      {"1E-1000", 0.0},
  };
  // Compares exactly, not within a tolerance, so a result one step away from the nearest double
  // fails.
  for (const auto& c : cases) EXPECT_EQ(dec(c.value).to_double(), c.expected) << c.value;
  // Values beyond the range of a double become infinity with their sign and do not throw; the
  // 1E-1000 row covers the small end, which becomes zero.
  EXPECT_EQ(dec("1E+1000").to_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(dec("-1E+1000").to_double(), -std::numeric_limits<double>::infinity());
}

}  // namespace
