// Exact decimal numbers for amounts and quantities read from TallyPrime.
//
// A value is coefficient x 10^exponent, so "10.000" keeps its three places
// and sums are exact. Division works to 28 significant digits and every
// rounding is half to even. A value becomes a double only when it is written
// into a JSON document.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace support {

class Decimal {
 public:
  static constexpr int DIVISION_DIGITS = 28;

  Decimal() = default;       // 0
  Decimal(long long value);  // NOLINT: whole numbers convert implicitly

  // Parses decimal text: optional sign, digits with an optional point
  // ("1250.500", "-25", ".5", "5."), optional exponent ("1E+3"). Surrounding
  // white space is not allowed. Returns nullopt for anything else ("", ".",
  // "1.2.3", "abc", "1,250") and for absurd sizes (over 1000 digits, or a
  // resulting exponent beyond +-1000), which no amount comes near.
  static std::optional<Decimal> parse(std::string_view text);

  // Like parse, but throws DecimalError naming the text.
  static Decimal from_text(std::string_view text);

  Decimal operator-() const;
  Decimal operator+(const Decimal& other) const;
  Decimal operator-(const Decimal& other) const;
  Decimal operator*(const Decimal& other) const;
  Decimal& operator+=(const Decimal& other);
  Decimal& operator-=(const Decimal& other);

  // Quotient rounded half to even to DIVISION_DIGITS significant digits.
  // Throws DecimalError on division by zero.
  Decimal divide(const Decimal& divisor) const;

  // Rounded half to even to the given exponent: quantize(-3) gives three
  // decimal places, quantize(-2) two. Keeps trailing zeros ("5" -> "5.000").
  Decimal quantize(int exponent) const;

  Decimal abs() const;
  bool is_zero() const;
  bool is_negative() const;  // strictly below zero

  // Numeric comparison: 1.0 == 1.00.
  std::strong_ordering operator<=>(const Decimal& other) const;
  bool operator==(const Decimal& other) const;

  // Plain notation, never scientific, keeping the exponent's places:
  // "1250.500", "-0.5", "100", "0.000". A negative zero prints as "0".
  std::string to_string() const;

  // The nearest double (correctly rounded).
  double to_double() const;

  const boost::multiprecision::cpp_int& coefficient() const { return coefficient_; }
  int exponent() const { return exponent_; }

 private:
  Decimal(boost::multiprecision::cpp_int coefficient, int exponent);

  boost::multiprecision::cpp_int coefficient_ = 0;
  int exponent_ = 0;
};

struct DecimalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace support
