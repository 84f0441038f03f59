// The JSON encoder behind every answer: compact text (no blanks, no final
// line feed), records through their field tables, and map-built objects whose
// keys always come out in ascending byte order, so that two answers with the
// same keys and values are the same bytes whatever order they were filled in.
//
// Strings are escaped so that the text is safe to embed in HTML: \" \\ \n \r
// \t, other control characters as \u00xx, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part
// of well-formed UTF-8 becomes \ufffd. Everything else is written as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/time.h"
#include "models/field.h"

namespace todo {

void appendJsonString(std::string& out, std::string_view text);
void appendJsonInt(std::string& out, int64_t value);
void appendJsonUint(std::string& out, uint64_t value);
void appendJsonBool(std::string& out, bool value);
// RFC 3339 text as a JSON string.
void appendJsonTime(std::string& out, const Time& value);

// A record as an object: its members in declaration order under their JSON
// keys, leaving out input-only members (a User never carries its password or
// token).
template <class R>
void appendRecord(std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  for (const Field<R>& field : R::kFields) {
    if (field.inputOnly) continue;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, field.jsonKey);
    out.push_back(':');
    visitField(field, record, [&out](const auto& value) {
      using T = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<T, std::string>) {
        appendJsonString(out, value);
      } else if constexpr (std::is_same_v<T, bool>) {
        appendJsonBool(out, value);
      } else if constexpr (std::is_same_v<T, int64_t>) {
        appendJsonInt(out, value);
      } else if constexpr (std::is_same_v<T, uint64_t>) {
        appendJsonUint(out, value);
      } else {
        static_assert(std::is_same_v<T, Time>);
        appendJsonTime(out, value);
      }
    });
  }
  out.push_back('}');
}

template <class R>
void appendList(std::string& out, const std::vector<R>& records) {
  out.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendRecord(out, records[i]);
  }
  out.push_back(']');
}

// A list that was never set (the store could not produce it) is null; an
// empty one is [].
template <class R>
void appendList(std::string& out, const std::optional<std::vector<R>>& records) {
  if (!records) {
    out.append("null");
    return;
  }
  appendList(out, *records);
}

template <class R>
std::string encodeRecord(const R& record) {
  std::string out;
  appendRecord(out, record);
  return out;
}

// A JSON object built from a map of keys to values (the response envelope and
// the plain answers). Setting a key again replaces its value. Values are
// integers, texts, booleans, null, or an already encoded JSON fragment (a
// record or a list, see setRecord and setList).
class JsonObject {
 public:
  JsonObject& setInt(std::string_view key, int64_t value);
  JsonObject& setText(std::string_view key, std::string_view value);
  JsonObject& setBool(std::string_view key, bool value);
  JsonObject& setNull(std::string_view key);
  // `json` must be one complete, valid JSON value; it is copied as it is.
  JsonObject& setFragment(std::string_view key, std::string json);

  template <class R>
  JsonObject& setRecord(std::string_view key, const R& record) {
    std::string json;
    appendRecord(json, record);
    return setFragment(key, std::move(json));
  }
  template <class List>
  JsonObject& setList(std::string_view key, const List& records) {
    std::string json;
    appendList(json, records);
    return setFragment(key, std::move(json));
  }

  bool contains(std::string_view key) const { return members_.find(key) != members_.end(); }
  size_t size() const { return members_.size(); }

  // Keys in ascending byte order.
  void appendTo(std::string& out) const { appendSplit(out, {}, out); }
  std::string encode() const;
  // The encoding without the value of `key` (which must be set): the text
  // before that value and the text after it, for a value too large to be
  // set as a fragment.
  std::pair<std::string, std::string> encodeAround(std::string_view key) const;

 private:
  struct Fragment {
    std::string json;
  };
  using Value = std::variant<std::nullptr_t, int64_t, bool, std::string, Fragment>;

  JsonObject& put(std::string_view key, Value value);
  // Writes the object to `out`, switching to `after` in place of the value
  // of key `hole` (none when empty).
  void appendSplit(std::string& out, std::string_view hole, std::string& after) const;

  // std::less<std::string> compares as unsigned bytes, which is the order
  // the keys must be written in.
  std::map<std::string, Value, std::less<>> members_;
};

}  // namespace todo
