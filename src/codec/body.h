// Body decoding: fills a record, or the report request, from a request body
// whose content codings, if any, are undone already (the server does that
// before routing); the decoder is chosen by the Content-Type and the caller
// decides what to answer on failure.
//
// Content-Type, once lower-cased, with a "+suffix" type reduced to
// "type/suffix" (application/vnd.api+json counts as application/json) and
// cut at the first ";":
//   ends with "json"                           JSON
//   begins "application/x-www-form-urlencoded" form
//   begins "multipart/form-data"               form, over the text fields
//   begins "text/xml" or "application/xml"     XML
//   anything else, absent included             failure "Unprocessable Entity",
//                                              the body is not read
// JSON: see codec/json_decoder.h. Form: each name fills the member whose member
// name (e.g. "FirstName", not "first_name") equals it ignoring letter case;
// the last of repeated names is used; an empty value sets the zero value;
// failures begin "failed to decode: ". XML: the root's child elements whose
// local names equal member names exactly fill them (surrounding blanks are
// ignored for numbers, booleans and times); failures begin "failed to
// unmarshal: ".
//
// On a malformed body (syntax, compression, multipart framing) the record is
// left untouched. A value that does not convert fails while the other
// members are still filled.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "codec/api_request.h"
#include "codec/field_slot.h"
#include "common/status.h"

namespace todo {

enum class BodyFormat { kJson, kForm, kMultipart, kXml, kUnsupported };

// Lower-cased, "+suffix" reduced and cut at ";" as described above.
std::string prepareContentType(std::string_view contentType);
BodyFormat bodyFormatOf(std::string_view contentType);

// The record-independent part of decodeBody.
FillResult decodeBodyFields(std::string_view contentType, std::string_view body,
                            std::span<const FieldSlot> fields);

// Any record with a field table: ToDo, User, UpdateToDo, UpdateUser,
// LoginRequest.
template <class R>
requires requires { R::kFields; }
Status decodeBody(std::string_view contentType, std::string_view body, R& out) {
  R decoded = out;
  const auto slots = fieldSlots(decoded);
  FillResult result = decodeBodyFields(contentType, body, slots);
  if (result.assigned) out = std::move(decoded);
  return std::move(result.status);
}

// The report request. JSON keys "header", "data" and "fileName" (see
// codec/json_decoder.h). A form or XML body can carry no table rows: there
// "Headers" (repeated, in order) and "FileName" fill those members and
// "Data" stays empty.
Status decodeBody(std::string_view contentType, std::string_view body, APIRequest& out);

}  // namespace todo
