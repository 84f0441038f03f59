#include "codec/form.h"

#include "codec/field_slot.h"
#include "common/text.h"

namespace todo {
namespace {

// One pass from left to right, so a decoded byte is not decoded again: "%2541" gives "%41".
std::string unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "a: b" header lines of one part; returns false when a line has no
// colon.
bool contentDisposition(std::string_view headers, std::string& disposition) {
  // `disposition` keeps its old value when no such line is found, and the last one wins when there
  // are several.
  while (!headers.empty()) {
    size_t eol = headers.find('\n');
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (equalsIgnoreCase(trimBlanks(line.substr(0, colon)), "content-disposition")) {
      disposition = std::string(trimBlanks(line.substr(colon + 1)));
    }
  }
  return true;
}

}  // namespace

std::vector<FormField> parseUrlEncoded(std::string_view body) {
  std::vector<FormField> fields;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    // An empty stretch, as in "a=1&&b", makes no field.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    FormField field;
    // Unescaping after the cut lets escaped separators through as data: "a%26b=c" is a field named
    // "a&b".
    field.name = unescapeForm(pair.substr(0, eq));
    if (eq != std::string_view::npos) field.value = unescapeForm(pair.substr(eq + 1));
    fields.push_back(std::move(field));
  }
  return fields;
}

namespace {

// The value of the parameter that starts at value[i] (blanks ahead of it
// skipped): a quoted string, in which a backslash takes the next character
// literally, or the text up to the next ';' with blanks trimmed. Sets
// `next` to that ';' after the value (npos: none).
std::string parameterValue(std::string_view value, size_t i, size_t& next) {
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  if (i < value.size() && value[i] == '"') {
    std::string result;
    for (++i; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      result.push_back(value[i]);
    }
    next = value.find(';', i);
    return result;
  }
  next = value.find(';', i);
  return std::string(
      trimBlanks(value.substr(i, next == std::string_view::npos ? value.npos : next - i)));
}

// Past the rest of a delimiter line at body[pos]: optional blanks, then a
// line break. False when anything else follows the delimiter.
bool skipDelimiterLineEnd(std::string_view body, size_t& pos) {
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  if (body.substr(pos, 2) == "\r\n") {
    pos += 2;
    return true;
  }
  if (body.substr(pos, 1) == "\n") {
    pos += 1;
    return true;
  }
  return false;
}

// A part's headers, from body[headersEnd] on, end at the first empty line
// (read line by line: searching ahead for a blank line could scan the rest
// of the body for each part). Moves headersEnd to that line and sets where
// the content starts; false when the body ends first.
bool findHeadersEnd(std::string_view body, size_t& headersEnd, size_t& contentStart) {
  while (true) {
    const size_t eol = body.find('\n', headersEnd);
    if (eol == std::string_view::npos) return false;
    const std::string_view line = body.substr(headersEnd, eol - headersEnd);
    if (line.empty() || line == "\r") {
      contentStart = eol + 1;
      return true;
    }
    headersEnd = eol + 1;
  }
}

}  // namespace

std::string headerParameter(std::string_view value, std::string_view name) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return {};
    const std::string_view key = trimBlanks(value.substr(pos, eq - pos));
    std::string result = parameterValue(value, eq + 1, pos);
    if (equalsIgnoreCase(key, name)) return result;
  }
  return {};
}

namespace {

// The field of a part whose headers are `headers`, unless the part is a
// file or has no name.
Status addPartField(std::string_view headers, std::string_view content,
                    std::vector<FormField>& out) {
  std::string disposition;
  if (!contentDisposition(headers, disposition)) {
    return Status::Failure("malformed multipart part header");
  }
  if (!headerParameter(disposition, "filename").empty()) return Status::Ok();
  std::string name = headerParameter(disposition, "name");
  if (!name.empty()) out.push_back({std::move(name), std::string(content)});
  return Status::Ok();
}

}  // namespace

Result<std::vector<FormField>> parseMultipartFields(std::string_view contentType,
                                                    std::string_view body) {
  const std::string boundary = headerParameter(contentType, "boundary");
  if (boundary.empty()) return Status::Failure("multipart body without a boundary");
  const std::string delimiter = "--" + boundary;
  // The first delimiter may open the body; later ones follow a line break.
  size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = 0;
  } else {
    pos = body.find("\n" + delimiter);
    if (pos == std::string_view::npos) return Status::Failure("multipart body without parts");
    ++pos;
  }
  std::vector<FormField> out;
  while (true) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return out;  // the closing delimiter
    if (!skipDelimiterLineEnd(body, pos)) {
      return Status::Failure("malformed multipart delimiter line");
    }
    size_t headersEnd = pos;
    size_t contentStart = std::string_view::npos;
    if (!findHeadersEnd(body, headersEnd, contentStart)) {
      return Status::Failure("multipart part without the end of its headers");
    }
    const std::string_view headers = body.substr(pos, headersEnd - pos);
    const size_t next = body.find("\n" + delimiter, contentStart - 1);
    if (next == std::string_view::npos) {
      return Status::Failure("multipart body ends without its closing boundary");
    }
    size_t contentEnd = next;
    if (contentEnd > contentStart && body[contentEnd - 1] == '\r') --contentEnd;
    const std::string_view content =
        body.substr(contentStart, contentEnd > contentStart ? contentEnd - contentStart : 0);
    if (Status st = addPartField(headers, content, out); !st.ok()) return st;
    pos = next + 1;
  }
}

}  // namespace todo
