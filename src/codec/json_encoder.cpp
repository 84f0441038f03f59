/*
 * Writes JSON values by appending to a caller's string, so nested output grows in one buffer.
 * JsonObject's setters all store through one map insert, and nothing becomes text until the object
 * is encoded. Both whole and split encoding run the same member loop, which differs only in where
 * it sends its output.
 */
#include "codec/json_encoder.h"

#include "common/json_escape.h"
#include "common/text.h"

namespace todo {

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendJsonEscaped(out, s, JsonEscaping::kHtmlSafe);
  out.push_back('"');
}

void appendJsonInt(std::string& out, int64_t value) { appendDecimal(out, value); }

void appendJsonUint(std::string& out, uint64_t value) { appendDecimal(out, value); }

void appendJsonBool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void appendJsonTime(std::string& out, const Time& value) {
  // RFC 3339 text needs no escaping.
  out.push_back('"');
  out.append(formatRFC3339(value));
  out.push_back('"');
}

JsonObject& JsonObject::put(std::string_view key, Value value) {
  // The lookup takes the view directly, so a std::string key is built only when the key is new.
  auto it = members_.find(key);
  if (it == members_.end()) {
    members_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
  return *this;
}

JsonObject& JsonObject::setInt(std::string_view key, int64_t value) { return put(key, value); }
JsonObject& JsonObject::setText(std::string_view key, std::string_view value) {
  return put(key, std::string(value));
}
JsonObject& JsonObject::setBool(std::string_view key, bool value) { return put(key, value); }
JsonObject& JsonObject::setNull(std::string_view key) { return put(key, nullptr); }
JsonObject& JsonObject::setFragment(std::string_view key, std::string json) {
  return put(key, Fragment{std::move(json)});
}

// With an empty `hole` the target never switches, which is why appendTo may pass the same string
// as `text` and `after`.
void JsonObject::appendSplit(std::string& text, std::string_view hole, std::string& after) const {
  std::string* target = &text;
  target->push_back('{');
  bool first = true;
  for (const auto& [key, value] : members_) {
    std::string& out = *target;
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (!hole.empty() && key == hole) {
      // The key and colon stay in `text`; everything later, from the next comma to the closing
      // brace, goes to `after`. Splitting {"a":1,"b":2,"c":3} at "b" gives {"a":1,"b": and
      // ,"c":3}.
      target = &after;
      continue;
    }
    std::visit(
        [&out](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out.append("null");
          } else if constexpr (std::is_same_v<T, int64_t>) {
            appendJsonInt(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            appendJsonBool(out, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            appendJsonString(out, v);
          } else {
            // Fragments go in unescaped and unchecked, so malformed JSON here would spoil the
            // whole object.
            out.append(v.json);
          }
        },
        value);
  }
  target->push_back('}');
}

std::pair<std::string, std::string> JsonObject::encodeAround(std::string_view key) const {
  std::pair<std::string, std::string> split;
  appendSplit(split.first, key, split.second);
  return split;
}

std::string JsonObject::encode() const {
  std::string out;
  appendTo(out);
  return out;
}

}  // namespace todo
