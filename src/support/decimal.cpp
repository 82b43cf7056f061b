/*
 * Implements exact decimal arithmetic on a pair of an unbounded integer coefficient and a
 * power-of-ten exponent. Text comes in through parse, which keeps the written places in the
 * exponent; sums, differences and comparisons first bring both operands to the smaller exponent,
 * while products simply add the exponents. Among the operations that give a Decimal, only divide
 * and quantize can lose digits, and both do so through the same half-even helper. Pairs are not
 * reduced to a shortest form, so 1.0 and 1.00 stay distinct in print yet compare equal.
 */
#include "support/decimal.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

namespace support {

using boost::multiprecision::cpp_int;

namespace {

// Bounds on parsed text: far beyond any amount, yet small enough that a
// hostile figure cannot make the exact arithmetic crawl.
constexpr std::size_t MAX_PARSED_DIGITS = 1000;
constexpr int MAX_PARSED_EXPONENT = 1000;

// n must not be negative: the cast to unsigned would turn it into a huge power. Callers ensure
// this by subtracting the smaller exponent or by checking the sign first.
cpp_int _power_of_ten(int n) {
  return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
}

// Counts digits of the magnitude, as a minus sign in the text would add one; zero counts as one
// digit.
int _digit_count(const cpp_int& value) {
  const cpp_int magnitude = boost::multiprecision::abs(value);
  return magnitude == 0 ? 1 : static_cast<int>(magnitude.str().size());
}

// value / 10^places, rounded half to even (also for negative values).
cpp_int _drop_digits(const cpp_int& value, int places) {
  if (places <= 0) return value;
  const cpp_int divisor = _power_of_ten(places);
  cpp_int quotient = value / divisor;  // truncates toward zero
  const cpp_int twice_rest = boost::multiprecision::abs(value % divisor) * 2;
  // Doubling the rest compares it with one half without fractions. Dropping one digit of -10015
  // gives quotient -1001 and rest 5; 10 equals the divisor and -1001 is odd, so the result is
  // -1002.
  if (twice_rest > divisor || (twice_rest == divisor && quotient % 2 != 0)) {
    // The direction comes from value, because a quotient truncated to 0 has lost the sign: -6 / 10
    // must become -1.
    quotient += value < 0 ? -1 : 1;
  }
  return quotient;
}

}  // namespace

Decimal::Decimal(long long value) : coefficient_(value) {}

Decimal::Decimal(cpp_int coefficient, int exponent)
    : coefficient_(std::move(coefficient)), exponent_(exponent) {}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  // The sign is consumed whether it is '+' or '-'; a second one is no digit, so the text is
  // refused below.
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';

  std::string digits;
  int fraction_digits = 0;
  bool seen_point = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c >= '0' && c <= '9') {
      digits += c;
      // Trailing zeros count too, which is how "10.000" ends up with exponent -3.
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  // Leading zeros count toward the limit, since they are stripped only later.
  if (digits.empty() || digits.size() > MAX_PARSED_DIGITS) return std::nullopt;

  int written_exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exponent_negative = text[pos++] == '-';
    const std::size_t exponent_start = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      written_exponent = written_exponent * 10 + (text[pos] - '0');
      // Checking after each digit keeps the int from overflowing. The limit is twice the final one
      // because up to 1000 fraction digits may bring the exponent back down: "0.0001E+1004" ends
      // at 1000 and is accepted.
      if (written_exponent > 2 * MAX_PARSED_EXPONENT) return std::nullopt;
    }
    if (pos == exponent_start) return std::nullopt;
    if (exponent_negative) written_exponent = -written_exponent;
  }
  // Whatever stopped the loops above, such as a second point, a comma or a blank, is caught here.
  if (pos != text.size()) return std::nullopt;

  const int exponent = written_exponent - fraction_digits;
  if (exponent < -MAX_PARSED_EXPONENT || exponent > MAX_PARSED_EXPONENT) return std::nullopt;
  // A leading zero would make cpp_int read the digits as octal.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // For all-zero text the erase leaves one '0', so there is a digit to read.
  cpp_int coefficient(digits);
  // An integer zero has no sign, so "-0.00" becomes plain 0 with exponent -2.
  if (negative) coefficient = -coefficient;
  return Decimal(std::move(coefficient), exponent);
}

Decimal Decimal::from_text(std::string_view text) {
  auto value = parse(text);
  if (!value) throw DecimalError("invalid decimal text '" + std::string(text) + "'");
  return *std::move(value);
}

Decimal Decimal::operator-() const {
  return Decimal(-coefficient_, exponent_);
}

Decimal Decimal::operator+(const Decimal& other) const {
  const int exponent = std::min(exponent_, other.exponent_);
  // One factor is always 10^0. For 1E+2 plus 1 the common exponent is 0, giving 1 * 100 + 1 = 101.
  return Decimal(coefficient_ * _power_of_ten(exponent_ - exponent) +
                     other.coefficient_ * _power_of_ten(other.exponent_ - exponent),
                 exponent);
}

Decimal Decimal::operator-(const Decimal& other) const {
  return *this + -other;
}

Decimal Decimal::operator*(const Decimal& other) const {
  return Decimal(coefficient_ * other.coefficient_, exponent_ + other.exponent_);
}

Decimal& Decimal::operator+=(const Decimal& other) {
  return *this = *this + other;
}

Decimal& Decimal::operator-=(const Decimal& other) {
  return *this = *this - other;
}

// Follows the General Decimal Arithmetic division: work out one or two digits
// more than needed, mark a non-zero remainder in the last digit so that the
// final half-even rounding cannot mistake an inexact quotient for a tie, and
// give an exact quotient the exponent closest to dividend exp - divisor exp.
Decimal Decimal::divide(const Decimal& divisor) const {
  // Checked before the zero dividend, so 0 / 0 throws as well.
  if (divisor.is_zero()) throw DecimalError("division by zero");
  const int ideal_exponent = exponent_ - divisor.exponent_;
  if (is_zero()) return Decimal(0, ideal_exponent);

  const cpp_int dividend_magnitude = boost::multiprecision::abs(coefficient_);
  const cpp_int divisor_magnitude = boost::multiprecision::abs(divisor.coefficient_);
  // Scales the operands so that the integer quotient has 29 or 30 digits, at least one more than
  // is kept. For 10 / 4 the shift is 1 - 2 + 28 + 1 = 28.
  const int shift = _digit_count(divisor_magnitude) - _digit_count(dividend_magnitude) + DIVISION_DIGITS + 1;
  int exponent = ideal_exponent - shift;
  cpp_int quotient, remainder;
  if (shift >= 0) {
    boost::multiprecision::divide_qr(dividend_magnitude * _power_of_ten(shift), divisor_magnitude, quotient,
                                     remainder);
  } else {
    boost::multiprecision::divide_qr(dividend_magnitude, divisor_magnitude * _power_of_ten(-shift), quotient,
                                     remainder);
  }

  if (remainder != 0) {
    // A last digit of 0 or 5 becomes 1 or 6, without a carry. For 1 / 7 the 29 digits end in 5
    // with a remainder; the 6 makes the rounding go up for certain.
    if (quotient % 5 == 0) quotient += 1;
  } else {
    // 10 / 4 arrives as 25 followed by 27 zeros at exponent -28 and is stripped to 25 at -1.
    while (exponent < ideal_exponent && quotient % 10 == 0) {
      quotient /= 10;
      ++exponent;
    }
  }

  const int excess = _digit_count(quotient) - DIVISION_DIGITS;
  if (excess > 0) {
    quotient = _drop_digits(quotient, excess);
    exponent += excess;
    if (_digit_count(quotient) > DIVISION_DIGITS) {  // rounding carried into a new digit: 99..9 -> 100..0
      quotient /= 10;
      ++exponent;
    }
  }
  // Rounding worked on magnitudes; half-even is symmetric, so the sign can be added last.
  if ((coefficient_ < 0) != (divisor.coefficient_ < 0)) quotient = -quotient;
  return Decimal(std::move(quotient), exponent);
}

Decimal Decimal::quantize(int exponent) const {
  if (exponent <= exponent_) return Decimal(coefficient_ * _power_of_ten(exponent_ - exponent), exponent);
  return Decimal(_drop_digits(coefficient_, exponent - exponent_), exponent);
}

Decimal Decimal::abs() const {
  return Decimal(boost::multiprecision::abs(coefficient_), exponent_);
}

bool Decimal::is_zero() const {
  return coefficient_ == 0;
}

bool Decimal::is_negative() const {
  return coefficient_ < 0;
}

std::strong_ordering Decimal::operator<=>(const Decimal& other) const {
  // With a common exponent the coefficients compare as plain integers.
  const int exponent = std::min(exponent_, other.exponent_);
  const int order = (coefficient_ * _power_of_ten(exponent_ - exponent))
                        .compare(other.coefficient_ * _power_of_ten(other.exponent_ - exponent));
  return order <=> 0;
}

bool Decimal::operator==(const Decimal& other) const {
  return (*this <=> other) == 0;
}

std::string Decimal::to_string() const {
  std::string digits = cpp_int(boost::multiprecision::abs(coefficient_)).str();
  std::string text = coefficient_ < 0 ? "-" : "";
  if (exponent_ >= 0) {
    // Zero gets no padding, so 0E+2 prints "0" and not "000".
    if (coefficient_ != 0) digits.append(static_cast<std::size_t>(exponent_), '0');
    return text + digits;
  }
  const auto places = static_cast<std::size_t>(-exponent_);
  // Pads so that a digit stands before the point: 25 at exponent -4 becomes "00025", then
  // "0.0025".
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, 1, '.');
  return text + digits;
}

double Decimal::to_double() const {
  // from_chars rounds correctly and, unlike strtod, ignores the C locale
  // (a GUI may have switched to one with a decimal comma).
  const std::string text = coefficient_.str() + "e" + std::to_string(exponent_);
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // This error covers both too large and too small. Digits plus exponent above 0 means a
    // magnitude of at least 1, hence overflow: 1E+1000 gives 1001, 1E-1000 gives -999.
    const bool overflow = _digit_count(coefficient_) + exponent_ > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return is_negative() ? -value : value;
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    throw DecimalError("cannot convert decimal " + to_string() + " to a number");
  }
  return value;
}

}  // namespace support
