/*
 * Turns decoded JSON values into text by visiting the type each one holds and recursing into lists
 * and objects, with nested values appended to the same caller-owned string. Numbers share one path
 * that extracts the shortest digits and a decimal exponent, then lays them out plainly or with an
 * exponent.
 */
#include "documents/text_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace todo {
namespace {

// Shortest digits of |d| (no leading/trailing zeros) and the decimal
// exponent of the first digit. d must be finite and non-zero.
void shortestDigits(double d, std::string& digits, int& exp10) {
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. 1500 comes out as 1.5e+03, which leaves digits "15" and exp10 3.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
}

// exp10 is the power of ten of the first digit: "15" becomes 0.0015 for -3, 1.5 for 0 and 15000
// for 4.
void appendPlain(std::string& out, const std::string& digits, int exp10) {
  int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out += digits;
    out.append(static_cast<size_t>(exp10 + 1 - n), '0');
  } else {
    // exp10 >= 0 here: the digits before the point.
    const size_t whole = static_cast<size_t>(exp10) + 1;
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
  }
}

void appendNumber(std::string& out, double d, bool plainOnly) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also catches negative zero, which a comparison with 0 would miss, so it prints as
  // "-0". Zero then returns early because shortestDigits needs a non-zero value.
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.push_back('0');
    return;
  }
  std::string digits;
  int exp10 = 0;
  shortestDigits(d, digits, exp10);
  // 123456 has exponent 5 and stays plain, while 1234567 becomes 1.234567e+06.
  if (plainOnly || (exp10 >= -4 && exp10 <= 5)) {
    appendPlain(out, digits, exp10);
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  int a = exp10 < 0 ? -exp10 : exp10;
  // Pads the exponent to at least two digits; 100 stays as e+100.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
}

}  // namespace

std::string formatNumber(double d) {
  std::string out;
  appendNumber(out, d, false);
  return out;
}

std::string formatPlainDecimal(double d) {
  std::string out;
  appendNumber(out, d, true);
  return out;
}

void appendTextForm(std::string& out, const JsonValue& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "<nil>"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(double d) { appendNumber(out, d, false); }
    // Strings go in unquoted, so the text "5" and the number 5 look the same.
    void operator()(const std::string& s) { out += s; }
    void operator()(const JsonValue::Array& a) {
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(' ');
        appendTextForm(out, a[i]);
      }
      out.push_back(']');
    }
    // Members appear in the order the object stores them; nothing is sorted here.
    void operator()(const JsonValue::Object& o) {
      out += "map[";
      for (size_t i = 0; i < o.size(); ++i) {
        if (i) out.push_back(' ');
        out += o[i].first;
        out.push_back(':');
        appendTextForm(out, o[i].second);
      }
      out.push_back(']');
    }
  };
  std::visit(Visitor{out}, value.v);
}

std::string textForm(const JsonValue& value) {
  std::string out;
  appendTextForm(out, value);
  return out;
}

}  // namespace todo
