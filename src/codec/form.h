// Form bodies: application/x-www-form-urlencoded and the text fields of
// multipart/form-data, as name/value pairs in the order they came.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace todo {

struct FormField {
  std::string name;
  std::string value;
};

// Pairs separated by "&", name and value by the first "="; "+" is a blank
// and %XX a byte. A "%" not followed by two hex digits is kept as it is, and
// a pair without "=" has an empty value.
std::vector<FormField> parseUrlEncoded(std::string_view body);

// The fields of a multipart/form-data body that are not files (parts whose
// Content-Disposition names no file name). `contentType` is the request's
// Content-Type as sent, which carries the boundary. Fails when the boundary
// is missing or the body is not well formed.
Result<std::vector<FormField>> parseMultipartFields(std::string_view contentType,
                                                    std::string_view body);

// The value of parameter `name` (letter case ignored) of a header value such
// as `form-data; name="a"`, unquoted; empty when absent.
std::string headerParameter(std::string_view headerValue, std::string_view name);

}  // namespace todo
