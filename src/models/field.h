// One description per record: every walker of a record (JSON encoder, body
// decoders, statement builder, row reader, migration) iterates the record's
// field table instead of listing its members by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/time.h"

namespace todo {

// A field's member pointer; its alternative tells the field's kind.
template <class R>
using MemberPtr = std::variant<uint64_t R::*, int64_t R::*, std::string R::*, bool R::*, Time R::*>;

template <class R>
struct Field {
  std::string_view member;      // the member's name, e.g. "FirstName" (form and XML decoding)
  std::string_view jsonKey;     // e.g. "first_name"
  std::string_view column;      // e.g. "first_name"; empty for records that are not stored
  std::string_view definition;  // e.g. "varchar(255)"; datetime(3) shown as on new servers
  bool inputOnly;               // accepted in bodies, never written to clients nor logged
  MemberPtr<R> ptr;
};

// Calls fn(value&) with a reference to the field's member in `record`.
template <class R, class Fn>
decltype(auto) visitField(const Field<R>& field, R& record, Fn&& fn) {
  return std::visit([&](auto ptr) -> decltype(auto) { return fn(record.*ptr); }, field.ptr);
}
template <class R, class Fn>
decltype(auto) visitField(const Field<R>& field, const R& record, Fn&& fn) {
  return std::visit([&](auto ptr) -> decltype(auto) { return fn(record.*ptr); }, field.ptr);
}

}  // namespace todo
