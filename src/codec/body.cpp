/*
 * Decodes request bodies in JSON, form, multipart or XML, choosing the decoder from the content
 * type. There are two ways in: decodeBodyFields fills a caller's list of field slots, and
 * decodeBody fills an APIRequest. Both first go through prepareBody, which refuses unsupported
 * types, and then read the body into a flat list of form fields or XML elements that is matched by
 * name, while JSON goes to its own decoder. Form names match without regard to case, XML names
 * exactly.
 */
#include "codec/body.h"

#include <optional>
#include <vector>

#include "codec/form.h"
#include "codec/json_decoder.h"
#include "codec/report_request.h"
#include "codec/xml_reader.h"
#include "common/text.h"
#include "common/utf8.h"

namespace todo {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Strips only the four characters XML counts as white space. The result is a view into `s`, so it
// must not outlive that text; all-blank input gives an empty view.
std::string_view trimXmlSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The decoder for the body, and the body.
struct PreparedBody {
  BodyFormat format = BodyFormat::kUnsupported;
  std::string_view text;
};

Status prepareBody(std::string_view contentType, std::string_view body, PreparedBody& prepared) {
  prepared.format = bodyFormatOf(contentType);
  if (prepared.format == BodyFormat::kUnsupported) {
    return Status::Failure("Unprocessable Entity");
  }
  // A view, not a copy: the caller's body must outlive `prepared`.
  prepared.text = body;
  return Status::Ok();
}

// Form fields, or the failure of a malformed body.
Result<std::vector<FormField>> formFields(const PreparedBody& body, std::string_view contentType) {
  if (body.format == BodyFormat::kForm) return parseUrlEncoded(body.text);
  // Needs the original content type, because the normalised one has lost its parameters and with
  // them the multipart boundary. Every format but kForm lands here, so call this for the two form
  // formats only.
  Result<std::vector<FormField>> fields = parseMultipartFields(contentType, body.text);
  if (!fields.ok()) return Status::Failure("failed to decode: " + fields.status().message());
  return fields;
}

FillResult fillFromForm(const std::vector<FormField>& form, std::span<const FieldSlot> fields) {
  FillResult result;
  for (const FieldSlot& slot : fields) {
    const FormField* last = nullptr;
    for (const FormField& field : form) {
      // No break, so the last match wins: with "a=1&A=2" the slot for "a" is set once, from "2". A
      // slot without a match keeps its value.
      if (equalsIgnoreCase(field.name, slot.member)) last = &field;
    }
    if (last == nullptr) continue;
    // The conversion runs in the initialiser, before the test, so later slots are still filled
    // after a failure; only the first failure is kept.
    if (Status set = setFromText(slot, last->value); !set.ok() && result.status.ok()) {
      result.status = Status::Failure("failed to decode: " + set.message());
    }
  }
  return result;
}

FillResult fillFromXml(const std::vector<XmlElement>& elements, std::span<const FieldSlot> fields) {
  FillResult result;
  // Works in document order, so a repeated element overwrites the earlier one. Unlike the form
  // version, each occurrence is converted, and a bad first one is reported even when a later one
  // succeeds.
  for (const XmlElement& element : elements) {
    for (const FieldSlot& slot : fields) {
      if (slot.member != element.name) continue;
      const bool isText = std::holds_alternative<std::string*>(slot.target);
      // White space is part of a text value and is kept, but is trimmed for other targets, so that
      // " 42 " is converted as "42".
      if (Status set = setFromText(slot, isText ? element.text : trimXmlSpace(element.text));
          !set.ok() && result.status.ok()) {
        result.status = Status::Failure("failed to unmarshal: " + set.message());
      }
    }
  }
  return result;
}

}  // namespace

// Lower-cases the type, reduces a structured suffix to its base type and drops the parameters.
// "Application/Problem+JSON; charset=utf-8" becomes "application/json".
std::string prepareContentType(std::string_view contentType) {
  std::string type(contentType);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t semi = type.find(';');
  const size_t plus = type.find('+');
  const size_t slash = type.find('/');
  // The plus must come before the parameters: in "multipart/form-data; boundary=a+b" it belongs to
  // the boundary and is ignored. Without a semicolon `semi` is npos, the largest value, so any
  // plus found passes the comparison.
  if (plus != std::string::npos && plus < semi && slash != std::string::npos) {
    const size_t suffixEnd = semi == std::string::npos ? type.size() : semi;
    type = type.substr(0, slash + 1) + type.substr(plus + 1, suffixEnd - plus - 1);
  }
  return type.substr(0, type.find(';'));
}

BodyFormat bodyFormatOf(std::string_view contentType) {
  const std::string type = prepareContentType(contentType);
  const std::string_view t = type;
  // Tests the ending, so "text/json" and reduced "+json" types count as well.
  if (t.size() >= 4 && t.substr(t.size() - 4) == "json") return BodyFormat::kJson;
  if (startsWith(t, "application/x-www-form-urlencoded")) return BodyFormat::kForm;
  if (startsWith(t, "multipart/form-data")) return BodyFormat::kMultipart;
  if (startsWith(t, "text/xml") || startsWith(t, "application/xml")) return BodyFormat::kXml;
  return BodyFormat::kUnsupported;
}

FillResult decodeBodyFields(std::string_view contentType, std::string_view body,
                            std::span<const FieldSlot> fields) {
  PreparedBody prepared;
  if (Status st = prepareBody(contentType, body, prepared); !st.ok()) {
    return {std::move(st), false};
  }
  switch (prepared.format) {
    case BodyFormat::kJson:
      return decodeJsonFields(prepared.text, fields);
    case BodyFormat::kForm:
    case BodyFormat::kMultipart: {
      Result<std::vector<FormField>> form = formFields(prepared, contentType);
      // A malformed form or XML body returns before any slot has been written, whereas a bad
      // single value is reported after the other slots were filled.
      if (!form.ok()) return {form.status(), false};
      return fillFromForm(*form, fields);
    }
    case BodyFormat::kXml: {
      Result<std::vector<XmlElement>> elements = readXmlChildren(prepared.text);
      if (!elements.ok()) {
        return {Status::Failure("failed to unmarshal: " + elements.status().message()), false};
      }
      return fillFromXml(*elements, fields);
    }
    case BodyFormat::kUnsupported:
      break;
  }
  return {Status::Failure("Unprocessable Entity"), false};
}

// The Headers and FileName fields of a form body, into `decoded`.
Status fillFromForm(const PreparedBody& prepared, std::string_view contentType,
                    APIRequest& decoded) {
  Result<std::vector<FormField>> form = formFields(prepared, contentType);
  if (!form.ok()) return form.status();
  // Collected apart from `decoded` so that the body's headers replace the ones already there
  // instead of being appended, and a body with none leaves them alone. FileName is simply
  // overwritten, so its last occurrence wins.
  std::vector<std::string> headers;
  for (const FormField& field : *form) {
    if (equalsIgnoreCase(field.name, "Headers")) headers.push_back(repairedUtf8(field.value));
    if (equalsIgnoreCase(field.name, "FileName")) decoded.FileName = repairedUtf8(field.value);
  }
  if (!headers.empty()) decoded.Headers = std::move(headers);
  return Status::Ok();
}

// The Headers and FileName elements of an XML body, into `decoded`.
Status fillFromXml(const PreparedBody& prepared, APIRequest& decoded) {
  Result<std::vector<XmlElement>> elements = readXmlChildren(prepared.text);
  if (!elements.ok()) return Status::Failure("failed to unmarshal: " + elements.status().message());
  std::vector<std::string> headers;
  for (XmlElement& element : *elements) {
    // The texts can be moved out because the element list is local and each element is visited
    // once. The names are not moved, so the next comparison still works.
    if (element.name == "Headers") headers.push_back(std::move(element.text));
    if (element.name == "FileName") decoded.FileName = std::move(element.text);
  }
  if (!headers.empty()) decoded.Headers = std::move(headers);
  return Status::Ok();
}

Status decodeBody(std::string_view contentType, std::string_view body, APIRequest& out) {
  PreparedBody prepared;
  if (Status st = prepareBody(contentType, body, prepared); !st.ok()) return st;
  // Decoding works on a copy, so an early return leaves `out` untouched, and fields missing from
  // the body keep the values the caller had put there.
  APIRequest decoded = out;
  FillResult result;
  switch (prepared.format) {
    case BodyFormat::kJson:
      result = decodeJsonApiRequest(prepared.text, decoded);
      break;
    case BodyFormat::kForm:
    case BodyFormat::kMultipart:
      if (Status st = fillFromForm(prepared, contentType, decoded); !st.ok()) return st;
      break;
    case BodyFormat::kXml:
      if (Status st = fillFromXml(prepared, decoded); !st.ok()) return st;
      break;
    case BodyFormat::kUnsupported:
      return Status::Failure("Unprocessable Entity");
  }
  // Whether `out` is replaced depends on `assigned`, not on the status, so a JSON decode can hand
  // over its fields and still report a failure. The status is returned either way.
  if (result.assigned) out = std::move(decoded);
  return std::move(result.status);
}

}  // namespace todo
