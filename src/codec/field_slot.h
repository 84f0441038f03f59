// FieldSlot: one member of one record, with the record's type erased, so that
// the body decoders are written once (not per record type) and driven by the
// record's field table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/status.h"
#include "common/time.h"
#include "models/field.h"

namespace todo {

struct FieldSlot {
  std::string_view member;   // e.g. "FirstName": form names and XML elements
  std::string_view jsonKey;  // e.g. "first_name"
  std::variant<uint64_t*, int64_t*, std::string*, bool*, Time*> target;
};

// Slots for every field of `record` (input-only ones included: bodies may
// carry them), in declaration order. The slots point into `record`.
template <class R>
std::array<FieldSlot, std::tuple_size_v<decltype(R::kFields)>> fieldSlots(R& record) {
  std::array<FieldSlot, std::tuple_size_v<decltype(R::kFields)>> slots{};
  for (size_t i = 0; i < slots.size(); ++i) {
    const Field<R>& field = R::kFields[i];
    slots[i].member = field.member;
    slots[i].jsonKey = field.jsonKey;
    visitField(field, record, [&](auto& value) { slots[i].target = &value; });
  }
  return slots;
}

// What a body decoder did to a record: its status, and whether the record's
// members were assigned. A malformed body assigns nothing; a value of the
// wrong kind still lets the other members be filled, so `assigned` stays true
// although the status is a failure.
struct FillResult {
  Status status;
  bool assigned = true;
};

// A JSON number's literal text as a 64-bit float; nothing when it lies
// outside the float range (numbers too small to represent become zero).
std::optional<double> parseJsonDouble(std::string_view literal);

// The form spellings of a boolean: "on", "1", "t", "T", "true", "TRUE",
// "True" and "0", "f", "F", "false", "FALSE", "False".
std::optional<bool> parseBoolText(std::string_view text);

// Sets a member from the text of a form field or an XML element: empty text
// sets the zero value; integers are decimal, booleans use the spellings
// above, times RFC 3339. On failure the member is left as it was and the
// failure's text says why (without any prefix).
Status setFromText(const FieldSlot& slot, std::string_view text);

}  // namespace todo
