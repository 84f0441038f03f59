// Fuzz target for number formatting. Every finite double (8 input bytes)
// written by formatNumber or formatPlainDecimal reads back through strtod as
// the same double; the plain form never has an exponent; the short form has
// one exactly when the leading digit's exponent is outside [-4, 5] (so
// 0.0001 and 123456 stay plain, 0.00001 and 1234567 do not).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "documents/text_form.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(double d) {
  std::string shortForm = todo::formatNumber(d);
  std::string plain = todo::formatPlainDecimal(d);
  if (!std::isfinite(d)) return;
  check(std::strtod(shortForm.c_str(), nullptr) == d);
  check(std::signbit(std::strtod(shortForm.c_str(), nullptr)) == std::signbit(d));
  check(std::strtod(plain.c_str(), nullptr) == d);
  check(plain.find_first_of("eE") == std::string::npos);
  if (d != 0) {
    // The leading digit's exponent as printed in scientific form.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.16e", std::fabs(d));
    int exponent = std::atoi(std::strchr(buf, 'e') + 1);
    // %.16e may round 9.99..e-5 up to 1e-4; only the clear cases are checked.
    if (exponent >= -3 && exponent <= 4) check(shortForm.find('e') == std::string::npos);
    if (exponent <= -6 || exponent >= 7) check(shortForm.find('e') != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 8 <= size; i += 8) {
    double d;
    std::memcpy(&d, data + i, 8);
    roundTrip(d);
  }
  if (size >= 4) {
    // Also integers and short decimals, which random bit patterns rarely hit.
    int32_t n;
    std::memcpy(&n, data, 4);
    roundTrip(n);
    roundTrip(n / 1000.0);
  }
  return 0;
}
