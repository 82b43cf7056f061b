// The exact decimal type against a slower exact check on rationals: parsing
// and formatting, sums, products, quotients to 28 significant digits and
// rounding half to even.
#include "fuzz_check.h"
#include "support/decimal.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;
using support::Decimal;

cpp_int power_of_ten(int n) {
  return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
}

// The rational 10^exponent.
cpp_rational scale(int exponent) {
  return exponent >= 0 ? cpp_rational(power_of_ten(exponent)) : cpp_rational(cpp_int(1), power_of_ten(-exponent));
}

cpp_rational exact(const Decimal& d) {
  return cpp_rational(d.coefficient()) * scale(d.exponent());
}

// x rounded half to even to a multiple of 10^exponent.
cpp_rational round_half_even(const cpp_rational& x, int exponent) {
  const cpp_rational units = x / scale(exponent);
  cpp_int floor = numerator(units) / denominator(units);
  if (floor * denominator(units) > numerator(units)) floor -= 1;  // toward minus infinity
  const cpp_rational rest = units - cpp_rational(floor);
  const cpp_rational half(1, 2);
  if (rest > half || (rest == half && floor % 2 != 0)) floor += 1;
  return cpp_rational(floor) * scale(exponent);
}

std::size_t digits(cpp_int n) {
  if (n < 0) n = -n;
  std::size_t count = 0;
  while (n != 0) {
    n /= 10;
    ++count;
  }
  return count;
}

std::string show(const Decimal& d) {
  return d.to_string() + " (exponent " + std::to_string(d.exponent()) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the rounding exponent; the rest is two numbers
  // separated by a blank.
  const int places = static_cast<int>(data[0] % 41) - 20;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t blank = text.find(' ');
  const std::optional<Decimal> a = Decimal::parse(text.substr(0, blank));
  if (!a) return 0;

  // Formatting reads back as the same number, unless writing it out in
  // plain notation takes more digits than the parser accepts.
  const std::string written = a->to_string();
  if (std::count_if(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; }) <= 1000) {
    const std::optional<Decimal> again = Decimal::parse(written);
    FUZZ_CHECK(again && *again == *a && exact(*again) == exact(*a), show(*a));
  }
  FUZZ_CHECK(exact(a->quantize(places)) == round_half_even(exact(*a), places),
             show(*a) + " quantized to " + std::to_string(places) + " gives " + show(a->quantize(places)));

  if (blank == std::string_view::npos) return 0;
  const std::optional<Decimal> b = Decimal::parse(text.substr(blank + 1));
  if (!b) return 0;
  FUZZ_CHECK(exact(*a + *b) == exact(*a) + exact(*b), show(*a) + " + " + show(*b));
  FUZZ_CHECK(exact(*a - *b) == exact(*a) - exact(*b), show(*a) + " - " + show(*b));
  FUZZ_CHECK(exact(*a * *b) == exact(*a) * exact(*b), show(*a) + " * " + show(*b));
  const std::strong_ordering order = exact(*a) < exact(*b)   ? std::strong_ordering::less
                                     : exact(*a) > exact(*b) ? std::strong_ordering::greater
                                                             : std::strong_ordering::equal;
  FUZZ_CHECK((*a <=> *b) == order, show(*a) + " <=> " + show(*b));
  if (b->is_zero()) return 0;
  // The quotient has at most 28 significant digits and is the exact quotient
  // rounded half to even at its last place.
  const Decimal quotient = a->divide(*b);
  const cpp_rational exact_quotient = exact(*a) / exact(*b);
  FUZZ_CHECK(digits(quotient.coefficient()) <= Decimal::DIVISION_DIGITS, show(quotient));
  FUZZ_CHECK(exact(quotient) == round_half_even(exact_quotient, quotient.exponent()),
             show(*a) + " / " + show(*b) + " gives " + show(quotient));
  return 0;
}
